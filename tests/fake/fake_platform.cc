/*
 * Implements the capture, codec and media-object interfaces in memory, so a test can script
 * inputs, failures and timing and then inspect what was asked for. Sample buffers and images are
 * built with predictable contents, and the codecs turn an image into a tiny record that can be
 * decoded again for checking. The capture service creates filters, configurations and streams; a
 * stream then posts test-supplied buffers onto the queue registered with its output. Completions
 * pass through the service's complete(), which runs them inline or on threads joined in the
 * destructor. Mutexes guard the recorded lists, and the service must outlive its streams because
 * they hold a reference to it.
 */
#include "fake/fake_platform.h"

#include <cstring>

namespace vesk::fake {

using namespace platform;

// ---------------------------------------------------------------------------
// Media objects

FakePixels::FakePixels(std::int32_t width, std::int32_t height, std::uint32_t bgra)
    : width_(width), height_(height), bytes_(static_cast<std::size_t>(width) * height * 4) {
  // Copies the value in native byte order, so on a little-endian machine 0xFF112233 is stored as
  // 33 22 11 FF, blue first. The bound i + 4 <= size makes a zero-area image skip the loop.
  for (std::size_t i = 0; i + 4 <= bytes_.size(); i += 4) std::memcpy(&bytes_[i], &bgra, 4);
}

// The view borrows the vector's storage and is valid only while this object lives. Rows are packed
// without padding, so the stride is width * 4, for example 2560 bytes for a width of 640.
PixelView FakePixels::pixels() const { return {bytes_.data(), width_, height_, static_cast<std::size_t>(width_) * 4}; }

// Null means there is no array at all, which differs from a non-null pointer to an empty array.
// The pointer refers into this buffer's optional, so resetting that member invalidates it.
const AttachmentsArray* FakeSampleBuffer::sampleAttachmentsArray() const {
  return attachments ? &*attachments : nullptr;
}

const FormatDescription* FakeSampleBuffer::formatDescription() const { return format ? &*format : nullptr; }

// A non-negative sizeNeeded overrides the computed size, zero included. fillAudioBufferList()
// ignores the override and checks against the real size, so reporting too small a value here makes
// the following fill return -50 if the caller allocates exactly that much.
std::int64_t FakeSampleBuffer::audioBufferListSizeNeeded() const {
  if (sizeNeeded >= 0) return sizeNeeded;
  return static_cast<std::int64_t>(audio_buffer_list::bytesFor(static_cast<std::uint32_t>(audioBuffers.size())));
}

// Copies the buffer descriptors, not the samples, into the caller's list, so the data pointers
// still refer to memory described by this object. The call count and flags are recorded before any
// failure is considered, which lets a test see failed attempts too.
std::int32_t FakeSampleBuffer::fillAudioBufferList(std::byte* list, std::size_t listSize, std::uint32_t flags,
                                                   RetainedBlock* retainedBlock) const {
  ++fillCalls;
  lastFillFlags = flags;
  // Hands out a dummy allocation whose creation and release move the liveBlocks counter up and
  // down. A test can therefore detect a block kept too long or dropped too early. The deleter
  // captures the counter rather than this, so releasing a block does not go through the sample
  // buffer.
  auto makeBlock = [this] {
    ++*liveBlocks;
    return RetainedBlock(new int(0), [live = liveBlocks](const void* p) {
      --*live;
      delete static_cast<const int*>(p);
    });
  };
  if (fillStatus != 0) {
    // Covers the case where a call reports failure yet still hands over a block, which the caller
    // then has to release. The list itself is left untouched on this path.
    if (fillReturnsBlockOnFailure && retainedBlock) *retainedBlock = makeBlock();
    return fillStatus;
  }
  const auto n = static_cast<std::uint32_t>(audioBuffers.size());
  if (listSize < audio_buffer_list::bytesFor(n)) return -50;  // the caller's block is too small
  audio_buffer_list::setNumberBuffers(list, n);
  for (std::uint32_t i = 0; i < n; ++i) audio_buffer_list::setBuffer(list, i, audioBuffers[i]);
  if (retainedBlock) *retainedBlock = makeBlock();
  return 0;
}

// Builds a one-frame buffer whose attachments and pixels match the requested shape. Shapes other
// than noPixelBuffer keep their pixels, even idle and the malformed ones, so a consumer that skips
// the status check would find an image to use.
std::shared_ptr<FakeSampleBuffer> makeScreenBuffer(ScreenShape shape, std::int32_t width, std::int32_t height,
                                                   std::uint32_t bgra) {
  auto b = std::make_shared<FakeSampleBuffer>();
  b->frames = 1;
  b->pixelBuffer = std::make_shared<FakePixels>(width, height, bgra);
  AttachmentDictionary info;
  switch (shape) {
    case ScreenShape::complete:
    // Shares the status of a complete frame; the only difference is that the pixels are removed at
    // the end. This isolates the missing-image case from the status checks.
    case ScreenShape::noPixelBuffer:
      info[std::string(kFrameInfoStatus)] = std::int64_t{0};
      break;
    case ScreenShape::idle:
      info[std::string(kFrameInfoStatus)] = std::int64_t{1};
      break;
    case ScreenShape::statusMissing:
      // The dictionary is present and not empty but lacks the status key, so a lookup fails rather
      // than the dictionary access.
      info["SCStreamFrameInfoDisplayTime"] = std::int64_t{12345};
      break;
    case ScreenShape::statusNotInteger:
      // Stores a double under the status key. Its value equals the complete status numerically, so
      // only a check of the held type tells the two apart.
      info[std::string(kFrameInfoStatus)] = 0.0;
      break;
    case ScreenShape::noAttachments:
    case ScreenShape::emptyAttachments:
    case ScreenShape::notDictionary:
      break;
  }
  if (shape == ScreenShape::noAttachments) {
    b->attachments.reset();
  } else if (shape == ScreenShape::emptyAttachments) {
    b->attachments = AttachmentsArray{};
  } else if (shape == ScreenShape::notDictionary) {
    // One element that holds no dictionary: the array passes an emptiness check, but its first
    // entry cannot be read as a dictionary.
    b->attachments = AttachmentsArray{std::nullopt};
  } else {
    b->attachments = AttachmentsArray{info};
  }
  if (shape == ScreenShape::noPixelBuffer) b->pixelBuffer.reset();
  return b;
}

// Gives a sample a value that identifies its position: frame 3, channel 2 yields 3.125. Values are
// distinct only for channels 0 to 15, since channel 16 of one frame equals channel 0 of the next.
// The sixteenths are exact in a float for frames below 2^20, so tests can compare with equality.
float sampleValue(std::int64_t frame, std::uint32_t channel) {
  return static_cast<float>(frame) + static_cast<float>(channel) / 16.0f;
}

// Samples are written as 32-bit floats whatever formatFlags and bitsPerChannel say. Those two only
// shape the description, which lets a test present a format that a consumer should refuse.
std::shared_ptr<FakeSampleBuffer> makeAudioBuffer(std::int64_t frames, std::uint32_t channels, bool planar,
                                                  std::uint32_t formatFlags, std::uint32_t bitsPerChannel) {
  auto b = std::make_shared<FakeSampleBuffer>();
  b->frames = frames;
  AudioStreamBasicDescription asbd;
  asbd.sampleRate = 48000;
  asbd.formatFlags = formatFlags | (planar ? kAudioFormatFlagIsNonInterleaved : 0);
  asbd.channelsPerFrame = channels;
  asbd.bitsPerChannel = bitsPerChannel;
  b->format = FormatDescription{asbd};
  // With zero channels the description keeps the 0 but one channel of data is still stored.
  // Likewise a negative frame count stays in b->frames while n becomes 0, giving empty data.
  const std::uint32_t stored = channels == 0 ? 1 : channels;
  const std::size_t n = frames > 0 ? static_cast<std::size_t>(frames) : 0;
  // Writes n frames of chans interleaved channels, numbering them from firstChannel. With two
  // channels, frame 2 channel 1 lands at byte (2 * 2 + 1) * 4 = 20. Planar data reuses this with
  // one channel per vector, so a sample has the same value in either layout.
  auto fill = [&](std::vector<std::uint8_t>& bytes, std::uint32_t chans, std::uint32_t firstChannel) {
    bytes.resize(n * chans * sizeof(float));
    for (std::size_t f = 0; f < n; ++f) {
      for (std::uint32_t c = 0; c < chans; ++c) {
        const float v = sampleValue(static_cast<std::int64_t>(f), firstChannel + c);
        std::memcpy(&bytes[(f * chans + c) * sizeof(float)], &v, sizeof v);
      }
    }
  };
  if (planar) {
    b->audioData.resize(stored);
    for (std::uint32_t c = 0; c < stored; ++c) fill(b->audioData[c], 1, c);
  } else {
    b->audioData.resize(1);
    fill(b->audioData[0], stored, 0);
  }
  // Runs only after all vectors have their final size, because the descriptors keep raw pointers
  // into them. Resizing audioData afterwards would leave those pointers dangling. Empty data is
  // described by a null pointer and size 0.
  for (auto& d : b->audioData) {
    b->audioBuffers.push_back(
        AudioBuffer{planar ? 1u : stored, static_cast<std::uint32_t>(d.size()), d.empty() ? nullptr : d.data()});
  }
  return b;
}

// ---------------------------------------------------------------------------
// Codecs

namespace {

void putLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Widens the bytes before shifting, so a top byte of 0x80 or more is not shifted into the sign bit
// of an int.
std::uint32_t getLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

class FakeColorSpace : public ColorSpace {};

// Encodes single frames under the failure switches of the codecs object, which it refers to and
// must not outlive.
class FakeImageContext : public ImageContext {
 public:
  explicit FakeImageContext(FakeMediaCodecs& codecs) : codecs_(codecs) {}
  std::optional<base::ByteBuffer> jpegRepresentation(const PixelBuffer& image, const ColorSpace&,
                                                     double quality) override {
    // The attempt and its quality are recorded before the failure checks, so failed encodes count
    // as well.
    ++codecs_.frameEncodes;
    {
      std::lock_guard lock(codecs_.mutex);
      codecs_.frameQualities.push_back(quality);
    }
    // Called without the mutex held, so the hook may block or read the guarded lists without
    // deadlocking this call.
    if (codecs_.onFrameEncode) codecs_.onFrameEncode();
    if (codecs_.failFrameEncode) return std::nullopt;
    // Fails a limited number of encodes: with the counter at 2, the next two calls return nothing
    // and the third succeeds. The permanent switch above is tested first and does not use up this
    // counter.
    if (codecs_.failNextFrameEncodes.load() > 0) {
      --codecs_.failNextFrameEncodes;
      return std::nullopt;
    }
    return base::ByteBuffer(encodeFakeJpeg(image.pixels(), quality));
  }

 private:
  FakeMediaCodecs& codecs_;
};

// Encodes in addImage() but writes to the caller's vector only in finalize(), so a failed finalize
// leaves that vector unchanged. It holds a reference to the vector, which must stay alive until
// finalizing is done.
class FakeImageDestination : public ImageDestination {
 public:
  FakeImageDestination(FakeMediaCodecs& codecs, std::vector<std::uint8_t>& data) : codecs_(codecs), data_(data) {}
  void addImage(const Image& image, double quality) override {
    {
      std::lock_guard lock(codecs_.mutex);
      codecs_.stillQualities.push_back(quality);
    }
    pending_ = encodeFakeJpeg(image.pixels(), quality);
  }
  bool finalize() override {
    // Finalizing without a prior addImage() fails too, since there is nothing pending.
    if (codecs_.failFinalize || !pending_) return false;
    data_.insert(data_.end(), pending_->begin(), pending_->end());
    return true;
  }

 private:
  FakeMediaCodecs& codecs_;
  std::vector<std::uint8_t>& data_;
  std::optional<std::vector<std::uint8_t>> pending_;
};

}  // namespace

// Produces a 20-byte record: a two-byte start marker, four little-endian words for width, height,
// quality and first pixel, and a two-byte end marker. Only the first pixel represents the image
// content, so images differing elsewhere encode alike.
std::vector<std::uint8_t> encodeFakeJpeg(const PixelView& pixels, double quality) {
  std::vector<std::uint8_t> out{0xFF, 0xD8};
  putLE32(out, static_cast<std::uint32_t>(pixels.width));
  putLE32(out, static_cast<std::uint32_t>(pixels.height));
  // Stores quality in thousandths, with 0.5 added so that truncation rounds to nearest. A quality
  // of 0.8 becomes 800 and decodes to 0.8 again; finer differences than a thousandth are lost.
  putLE32(out, static_cast<std::uint32_t>(quality * 1000.0 + 0.5));
  std::uint32_t first = 0;
  // An empty view has no pixel to read, so the word stays 0.
  if (pixels.data && pixels.width > 0 && pixels.height > 0) std::memcpy(&first, pixels.data, 4);
  putLE32(out, first);
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// Reverses encodeFakeJpeg() and must change with it, as offsets 2, 6, 10 and 14 mirror the write
// order. The size is tested first, so the marker reads cannot run past the data; anything else
// than this exact record yields nothing.
std::optional<FakeJpeg> decodeFakeJpeg(const std::uint8_t* data, std::size_t size) {
  if (size != 20 || data[0] != 0xFF || data[1] != 0xD8 || data[18] != 0xFF || data[19] != 0xD9) return std::nullopt;
  FakeJpeg j;
  j.width = static_cast<std::int32_t>(getLE32(data + 2));
  j.height = static_cast<std::int32_t>(getLE32(data + 6));
  j.quality = getLE32(data + 10) / 1000.0;
  j.firstPixel = getLE32(data + 14);
  return j;
}

std::unique_ptr<ImageContext> FakeMediaCodecs::makeImageContext(const ImageContextOptions& options) {
  ++imageContextsMade;
  {
    std::lock_guard lock(mutex);
    contextOptions.push_back(options);
  }
  return std::make_unique<FakeImageContext>(*this);
}

std::shared_ptr<const ColorSpace> FakeMediaCodecs::makeDeviceRGBColorSpace() {
  ++colorSpacesMade;
  return std::make_shared<FakeColorSpace>();
}

std::unique_ptr<ImageDestination> FakeMediaCodecs::makeImageDestination(std::vector<std::uint8_t>& data,
                                                                        std::string_view typeIdentifier,
                                                                        std::size_t count) {
  {
    std::lock_guard lock(mutex);
    // Recorded before the checks below, so a request with a wrong type still shows up.
    destinationTypes.emplace_back(typeIdentifier);
  }
  // A destination is given only for one JPEG image, which is why it needs to keep just one pending
  // encoding.
  if (failDestinationCreate || typeIdentifier != kJpegTypeIdentifier || count != 1) return nullptr;
  return std::make_unique<FakeImageDestination>(*this, data);
}

// ---------------------------------------------------------------------------
// Capture service

std::shared_ptr<FakeDisplay> makeDisplay(std::uint32_t id, std::int64_t width, std::int64_t height) {
  auto d = std::make_shared<FakeDisplay>();
  d->displayID = id;
  d->width = width;
  d->height = height;
  return d;
}

std::shared_ptr<FakeWindow> makeWindow(std::uint32_t id, std::optional<std::string> title, double width, double height,
                                       std::optional<RunningApplication> app, std::int64_t layer, bool onScreen) {
  auto w = std::make_shared<FakeWindow>();
  w->windowID = id;
  w->title = std::move(title);
  // The origin is fixed away from zero, so code that mixes up position and size, or assumes a
  // window sits at the corner, gives visibly different results.
  w->frame = Rect{10, 20, width, height};
  w->owningApplication = std::move(app);
  w->windowLayer = layer;
  w->isOnScreen = onScreen;
  return w;
}

// The setters below share one pattern: log the name, then forward to the base class. The log shows
// which properties were set explicitly and in what order, while settings() still carries the
// values.
void FakeStreamConfiguration::setWidth(std::int64_t v) {
  calls.push_back("setWidth");
  StreamConfiguration::setWidth(v);
}
void FakeStreamConfiguration::setHeight(std::int64_t v) {
  calls.push_back("setHeight");
  StreamConfiguration::setHeight(v);
}
void FakeStreamConfiguration::setMinimumFrameInterval(MediaTime v) {
  calls.push_back("setMinimumFrameInterval");
  StreamConfiguration::setMinimumFrameInterval(v);
}
void FakeStreamConfiguration::setPixelFormat(std::uint32_t v) {
  calls.push_back("setPixelFormat");
  StreamConfiguration::setPixelFormat(v);
}
void FakeStreamConfiguration::setShowsCursor(bool v) {
  calls.push_back("setShowsCursor");
  StreamConfiguration::setShowsCursor(v);
}
void FakeStreamConfiguration::setQueueDepth(std::int64_t v) {
  calls.push_back("setQueueDepth");
  StreamConfiguration::setQueueDepth(v);
}
void FakeStreamConfiguration::setCapturesAudio(bool v) {
  calls.push_back("setCapturesAudio");
  StreamConfiguration::setCapturesAudio(v);
}
void FakeStreamConfiguration::setSampleRate(std::int64_t v) {
  calls.push_back("setSampleRate");
  StreamConfiguration::setSampleRate(v);
}
void FakeStreamConfiguration::setChannelCount(std::int64_t v) {
  calls.push_back("setChannelCount");
  StreamConfiguration::setChannelCount(v);
}
void FakeStreamConfiguration::setExcludesCurrentProcessAudio(bool v) {
  calls.push_back("setExcludesCurrentProcessAudio");
  StreamConfiguration::setExcludesCurrentProcessAudio(v);
}

FakeStream::FakeStream(FakeCaptureService& service, std::shared_ptr<ContentFilter> f, StreamConfiguration::Settings s,
                       std::shared_ptr<StreamDelegate> d)
    : filter(std::move(f)), settings(s), delegate(std::move(d)), service_(service) {}

std::optional<Error> FakeStream::addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                                 std::shared_ptr<exec::SerialQueue> queue) {
  // Runs before the error checks and outside the lock, so the hook sees refused attempts and can
  // set the error that this same call then returns. A refused output is not stored, so deliver()
  // will not find it.
  if (service_.onAddStreamOutput) service_.onAddStreamOutput(type);
  if (type == StreamOutputType::screen && service_.addScreenOutputError) return service_.addScreenOutputError;
  if (type == StreamOutputType::audio && service_.addAudioOutputError) return service_.addAudioOutputError;
  std::lock_guard lock(mutex_);
  outputs_.push_back({std::move(output), type, std::move(queue)});
  return std::nullopt;
}

// Returns a copy, so deliverAs() and drain() can post and wait without holding the mutex.
std::vector<FakeStream::AddedOutput> FakeStream::outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

void FakeStream::startCapture(CompletionWithError completion) {
  // Parks the completion instead of calling it. The start then stays unresolved until
  // cancelStart() takes the completion out.
  if (service_.startWaitsForCancel) {
    std::lock_guard lock(mutex_);
    pendingStart_ = std::move(completion);
    return;
  }
  // The error is copied now, so changing startError later does not affect this start even when the
  // completion runs on another thread.
  auto error = service_.startError;
  if (!error) started_ = true;
  // The captured self keeps the stream alive until the completion has run. On success the hook
  // runs first, then waiters are woken, and only then does the caller learn of the start.
  service_.complete([this, self = shared_from_this(), error, completion = std::move(completion)] {
    if (!error) {
      if (service_.onStreamStarted) service_.onStreamStarted(*this);
      // Taking the mutex orders this wake-up after a waiter's check of started().
      { std::lock_guard lock(service_.mutex_); }
      service_.changed_.notify_all();
    }
    completion(error);
  });
}

void FakeStream::cancelStart() {
  ++cancelStartCalls_;
  CompletionWithError pending;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock empties the slot, so a second cancel finds nothing and the
    // completion is called once per parked start. It is invoked after unlocking, because
    // complete() may run it inline and it may call back into this stream.
    pending.swap(pendingStart_);
  }
  if (!pending) return;
  service_.complete([pending = std::move(pending)] { pending(Error{"given up", false, true}); });
}

bool FakeStream::startPending() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(pendingStart_);
}

void FakeStream::stopCapture(CompletionWithError completion) {
  // The hook runs before the counter and flag change, so a hook that blocks holds the stream in
  // its not-yet-stopped state. Afterwards stopped_ is set even if stopError makes the completion
  // report failure.
  if (service_.onStopCapture) service_.onStopCapture();
  ++stopCalls_;
  stopped_ = true;
  auto error = service_.stopError;
  service_.complete([completion = std::move(completion), error] { completion(error); });
}

platform::StreamStatistics FakeStream::statistics() const {
  ++statisticsCalls_;
  std::lock_guard lock(mutex_);
  return statistics_;
}

void FakeStream::setStatistics(const platform::StreamStatistics& counts) {
  std::lock_guard lock(mutex_);
  statistics_ = counts;
}

bool FakeStream::deliver(StreamOutputType type, std::shared_ptr<SampleBuffer> buffer) {
  return deliverAs(type, type, std::move(buffer));
}

// Keeps the type used to pick the output apart from the type told to the handler, so a test can
// send a mismatched report. Only the first output of outputType receives the buffer. True means
// the delivery was queued, not that it has been handled; use drain() to wait for that.
bool FakeStream::deliverAs(StreamOutputType outputType, StreamOutputType reportedType,
                           std::shared_ptr<SampleBuffer> buffer) {
  for (const auto& o : outputs()) {
    if (o.type != outputType) continue;
    o.queue->post([self = shared_from_this(), out = o.output, reportedType, buffer] {
      out->didOutputSampleBuffer(*self, buffer, reportedType);
    });
    return true;
  }
  return false;
}

// Posts a marker to each output's queue and waits for it, so deliveries queued earlier on that
// serial queue are finished by then. Calling this from one of those queues would deadlock, as the
// marker would sit behind the caller.
void FakeStream::drain() {
  for (const auto& o : outputs()) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    o.queue->post([&] {
      // Notifies while holding the lock: the waiter cannot return and destroy m and cv, which live
      // on its stack, before this task is finished with cv.
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
}

void FakeStream::stopWithError(const std::string& description) {
  service_.complete([self = shared_from_this(), description] {
    if (self->delegate) self->delegate->didStopWithError(*self, Error{description});
  });
}

FakeCaptureService::FakeCaptureService() = default;

FakeCaptureService::~FakeCaptureService() {
  // Loops because a completion being joined may itself call complete() and add another thread. The
  // list is swapped out so that joining happens without the mutex, which those completions may
  // need.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
}

// In the inline mode fn runs on the caller's stack, so callers must not hold a mutex that fn might
// take. The other mode starts one thread per completion, so completions may overlap or finish out
// of order.
void FakeCaptureService::complete(std::function<void()> fn) {
  if (!completeOnForeignThread) {
    fn();
    return;
  }
  std::lock_guard lock(mutex_);
  threads_.emplace_back(std::move(fn));
}

std::vector<FakeCaptureService::ContentRequest> FakeCaptureService::contentRequests() const {
  std::lock_guard lock(mutex_);
  return contentRequests_;
}

std::vector<FakeCaptureService::StillImageRequest> FakeCaptureService::stillImageRequests() const {
  std::lock_guard lock(mutex_);
  return stillImageRequests_;
}

std::vector<std::shared_ptr<FakeStream>> FakeCaptureService::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::vector<std::shared_ptr<FakeStreamConfiguration>> FakeCaptureService::configurations() const {
  std::lock_guard lock(mutex_);
  return configurations_;
}

// Returns at once if a stream has already started, and null if none does within the timeout. When
// several have started, the last one created wins, because the loop keeps overwriting found.
std::shared_ptr<FakeStream> FakeCaptureService::waitForStartedStream(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::shared_ptr<FakeStream> found;
  changed_.wait_for(lock, timeout, [&] {
    for (auto& s : streams_) {
      if (s->started()) found = s;
    }
    return found != nullptr;
  });
  return found;
}

bool FakeCaptureService::preflightScreenCaptureAccess() {
  ++preflightCalls;
  return permission;
}

bool FakeCaptureService::requestScreenCaptureAccess() {
  ++requestCalls;
  return permission;
}

void FakeCaptureService::getShareableContent(
    bool excludingDesktopWindows, bool onScreenWindowsOnly,
    std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) {
  {
    std::lock_guard lock(mutex_);
    contentRequests_.push_back({excludingDesktopWindows, onScreenWindowsOnly});
  }
  // Error and content are captured at the time of the request, so a test can change both members
  // for the next request without altering one in flight. An error takes precedence over content.
  auto error = contentError;
  std::shared_ptr<const ShareableContent> c = content;
  complete([completion = std::move(completion), error, c] {
    if (error) {
      completion(base::unexpected(*error));
    } else {
      completion(c);
    }
  });
}

std::shared_ptr<ContentFilter> FakeCaptureService::makeDisplayFilter(
    const std::shared_ptr<const Display>& display, std::span<const std::shared_ptr<const Window>> excludingWindows) {
  auto f = std::make_shared<FakeContentFilter>();
  f->display = display;
  // Keeps only the number of excluded windows, not which ones they were.
  f->excludedWindows = excludingWindows.size();
  return f;
}

std::shared_ptr<ContentFilter> FakeCaptureService::makeWindowFilter(const std::shared_ptr<const Window>& window) {
  auto f = std::make_shared<FakeContentFilter>();
  f->window = window;
  return f;
}

std::shared_ptr<StreamConfiguration> FakeCaptureService::makeStreamConfiguration() {
  auto c = std::make_shared<FakeStreamConfiguration>();
  std::lock_guard lock(mutex_);
  // Keeps a shared reference, so a test sees later setter calls on the same object.
  configurations_.push_back(c);
  return c;
}

std::shared_ptr<Stream> FakeCaptureService::makeStream(std::shared_ptr<ContentFilter> filter,
                                                       const StreamConfiguration& configuration,
                                                       std::shared_ptr<StreamDelegate> delegate) {
  // The stream stores its own copy of the settings, so changing the configuration after this has
  // no effect on it.
  auto s = std::make_shared<FakeStream>(*this, std::move(filter), configuration.settings(), std::move(delegate));
  std::lock_guard lock(mutex_);
  streams_.push_back(s);
  return s;
}

void FakeCaptureService::captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                      std::function<void(Result<std::shared_ptr<const Image>>)> completion) {
  // The cast is unchecked, so the filter must come from makeDisplayFilter() or makeWindowFilter()
  // of this class.
  auto f = std::static_pointer_cast<const FakeContentFilter>(filter);
  const auto settings = configuration.settings();
  {
    std::lock_guard lock(mutex_);
    stillImageRequests_.push_back({f, settings});
  }
  // Both callbacks run on the calling thread and decide per filter, so one window can fail or be
  // slow while another succeeds.
  std::optional<Error> error = stillImageError ? stillImageError(*f) : std::nullopt;
  auto delay = stillImageDelay ? stillImageDelay(*f) : std::chrono::milliseconds(0);
  complete([completion = std::move(completion), error, delay, settings] {
    // The wait happens wherever the completion runs: inline mode blocks the caller of
    // captureImage(), while separate threads let requests with different delays finish in a
    // different order. A failure is delayed too.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (error) {
      completion(base::unexpected(*error));
      return;
    }
    // The image takes its size from the copied settings, so a test can confirm the requested
    // dimensions in the encoded result.
    completion(std::shared_ptr<const Image>(std::make_shared<FakePixels>(static_cast<std::int32_t>(settings.width),
                                                                         static_cast<std::int32_t>(settings.height))));
  });
}

}  // namespace vesk::fake
