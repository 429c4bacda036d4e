#include "platform/jpeg/turbojpeg_codecs.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <utility>

#include "platform/jpeg/band_compressor.h"

namespace vesk::platform::jpeg {

namespace {

// Four buffers cover the frames a capture output can hold at once (its queue
// depth is 3) plus the one being encoded.
constexpr std::size_t kPooledBuffers = 4;

struct CompressorDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
// tjhandle is a void*; this owns one.
using Compressor = std::unique_ptr<void, CompressorDeleter>;

// One tjAlloc'd output buffer. Move-only.
class TjBuffer {
 public:
  TjBuffer() = default;
  // A buffer of `capacity` bytes, or an empty one when tjAlloc fails.
  static TjBuffer allocate(unsigned long capacity) {
    TjBuffer b;
    if (capacity <= static_cast<unsigned long>(INT_MAX)) {
      b.data_ = tjAlloc(static_cast<int>(capacity));
      if (b.data_ != nullptr) b.capacity_ = capacity;
    }
    return b;
  }
  TjBuffer(TjBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
  TjBuffer& operator=(TjBuffer&& o) noexcept {
    if (this != &o) {
      tjFree(data_);
      data_ = std::exchange(o.data_, nullptr);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  TjBuffer(const TjBuffer&) = delete;
  TjBuffer& operator=(const TjBuffer&) = delete;
  ~TjBuffer() { tjFree(data_); }

  unsigned char* data() const { return data_; }
  unsigned long capacity() const { return capacity_; }

 private:
  unsigned char* data_ = nullptr;
  unsigned long capacity_ = 0;
};

// Output buffers waiting for their next frame. Buffers come back from
// whichever thread releases the last copy of the bytes, hence the lock.
class BufferPool {
 public:
  // A buffer of at least `needed` bytes (empty when allocation fails).
  TjBuffer take(unsigned long needed) {
    TjBuffer b;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        b = std::move(free_.back());
        free_.pop_back();
      }
    }
    // Frames keep their size while a capture runs, so growing is rare.
    if (b.capacity() < needed) b = TjBuffer::allocate(needed);
    return b;
  }

  void give(TjBuffer b) {
    std::lock_guard lock(mutex_);
    if (free_.size() < kPooledBuffers) free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<TjBuffer> free_;
};

// Hands a buffer back to its pool when the last holder of its bytes lets go,
// or frees it when the pool (its encoder) is gone.
struct ReturnToPool {
  std::weak_ptr<BufferPool> pool;
  void operator()(TjBuffer* b) const {
    if (auto p = pool.lock()) p->give(std::move(*b));
    delete b;
  }
};

bool wellFormed(const PixelView& v) {
  return v.data != nullptr && v.width > 0 && v.height > 0 && v.bytesPerRow >= static_cast<std::size_t>(v.width) * 4 &&
         v.bytesPerRow <= static_cast<std::size_t>(INT_MAX);
}

struct DeviceRgbColorSpace final : ColorSpace {};

class TurboJpegContext final : public ImageContext {
 public:
  std::optional<base::ByteBuffer> jpegRepresentation(const PixelBuffer& image, const ColorSpace&,
                                                     double lossyCompressionQuality) override {
    if (!encoder_) encoder_ = JpegEncoder::create(kBandsFrom);
    if (!encoder_) return std::nullopt;
    return encoder_->encode(image.pixels(), lossyCompressionQuality);
  }

 private:
  // Where the bands pay for a frame's whole step (codec_bench: 0.89-0.94 x
  // TurboJPEG's scale and encode from 1280x720 to 2560x1440, 0.01-0.03 dB
  // lost); below it the encode's gain is lost among the scale's cost.
  static constexpr std::int64_t kBandsFrom = 1280 * 720;
  std::optional<JpegEncoder> encoder_ = JpegEncoder::create(kBandsFrom);
};

// Encodes on addImage (the image is only borrowed for that call) and writes
// on finalize, so a failed or missing image leaves `data` untouched.
class TurboJpegDestination final : public ImageDestination {
 public:
  explicit TurboJpegDestination(std::vector<std::uint8_t>& data) : data_(data) {}

  void addImage(const Image& image, double lossyCompressionQuality) override {
    ++added_;
    if (added_ > 1) return;  // room for one only; finalize then fails
    if (auto encoder = JpegEncoder::create()) jpeg_ = encoder->encode(image.pixels(), lossyCompressionQuality);
  }

  bool finalize() override {
    if (finalized_) return false;
    finalized_ = true;
    if (added_ != 1 || !jpeg_) return false;
    data_.insert(data_.end(), jpeg_->data(), jpeg_->data() + jpeg_->size());
    jpeg_.reset();
    return true;
  }

 private:
  std::vector<std::uint8_t>& data_;
  int added_ = 0;
  bool finalized_ = false;
  std::optional<base::ByteBuffer> jpeg_;
};

}  // namespace

std::optional<int> turboJpegQuality(double q) {
  if (std::isnan(q)) return std::nullopt;
  const double clamped = std::clamp(q, 0.0, 1.0);
  return std::max(1, static_cast<int>(std::lround(clamped * 100.0)));
}

struct JpegEncoder::State {
  Compressor compressor;
  std::int64_t bandsFrom = kNoBands;
  std::unique_ptr<BandCompressor> bands;
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
};

JpegEncoder::JpegEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
JpegEncoder::JpegEncoder(JpegEncoder&&) noexcept = default;
JpegEncoder& JpegEncoder::operator=(JpegEncoder&&) noexcept = default;
JpegEncoder::~JpegEncoder() = default;

std::optional<JpegEncoder> JpegEncoder::create(std::int64_t bandsFrom) {
  auto state = std::make_unique<State>();
  state->bandsFrom = bandsFrom;
  if (bandsFrom != kNoBands) state->bands = BandCompressor::create();
  // TurboJPEG's compressor only where it will be needed: a stream of large
  // frames never touches it (its memory and the library's pages).
  if (!state->bands) {
    state->compressor.reset(tjInitCompress());
    if (!state->compressor) return std::nullopt;
  }
  return JpegEncoder(std::move(state));
}

std::optional<base::ByteBuffer> JpegEncoder::encode(const PixelView& pixels, double lossyCompressionQuality) {
  if (!state_ || !wellFormed(pixels)) return std::nullopt;
  const std::optional<int> quality = turboJpegQuality(lossyCompressionQuality);
  if (!quality) return std::nullopt;

  const unsigned long bound = tjBufSize(pixels.width, pixels.height, TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) return std::nullopt;
  TjBuffer out = state_->pool->take(bound);
  if (out.data() == nullptr) return std::nullopt;

  unsigned long size = 0;
  const std::int64_t area = static_cast<std::int64_t>(pixels.width) * pixels.height;
  const bool banded = state_->bands && area >= state_->bandsFrom;
  if (!banded && !state_->compressor) state_->compressor.reset(tjInitCompress());
  if (banded) {
    // The same tables and markers as TurboJPEG's, so its bound holds.
    size = state_->bands->compress(pixels, *quality, out.data(), out.capacity());
  } else if (state_->compressor) {
    // NOREALLOC: TurboJPEG writes into our buffer (sized by tjBufSize, which
    // bounds any JPEG of this size) and never swaps it for another.
    unsigned char* dst = out.data();
    size = out.capacity();
    if (tjCompress2(state_->compressor.get(), pixels.data, pixels.width, static_cast<int>(pixels.bytesPerRow),
                    pixels.height, TJPF_BGRX, &dst, &size, TJSAMP_420, *quality,
                    TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0 ||
        dst != out.data()) {
      size = 0;
    }
  }
  if (size == 0 || size > out.capacity()) {
    state_->pool->give(std::move(out));
    return std::nullopt;
  }

  auto* held = new TjBuffer(std::move(out));
  std::shared_ptr<const void> owner(held, ReturnToPool{state_->pool});
  return base::ByteBuffer(held->data(), static_cast<std::size_t>(size), std::move(owner));
}

std::unique_ptr<ImageContext> TurboJpegCodecs::makeImageContext(const ImageContextOptions&) {
  return std::make_unique<TurboJpegContext>();
}

std::shared_ptr<const ColorSpace> TurboJpegCodecs::makeDeviceRGBColorSpace() {
  return std::make_shared<DeviceRgbColorSpace>();
}

std::unique_ptr<ImageDestination> TurboJpegCodecs::makeImageDestination(std::vector<std::uint8_t>& data,
                                                                        std::string_view typeIdentifier,
                                                                        std::size_t count) {
  if (typeIdentifier != kJpegTypeIdentifier || count != 1) return nullptr;
  return std::make_unique<TurboJpegDestination>(data);
}

}  // namespace vesk::platform::jpeg
