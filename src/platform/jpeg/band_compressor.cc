#include "platform/jpeg/band_compressor.h"

// jpeglib.h uses FILE and size_t without including their headers.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <libyuv.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vesk::platform::jpeg {

namespace {

// One band: the rows of one row of MCUs at 4:2:0 (two luma blocks high).
constexpr int kBandRows = 16;
constexpr int kChromaRows = kBandRows / 2;

// libjpeg reports errors through error_exit, which must not return; ours
// jumps back to guarded() below.
struct ErrorExit {
  jpeg_error_mgr manager;  // first, so libjpeg's pointer to it is one to this
  std::jmp_buf jump;
};

[[noreturn]] void onError(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorExit*>(c->err)->jump, 1); }

// Warnings would go to standard error, which belongs to the host.
void onMessage(j_common_ptr) {}

void onInitDestination(j_compress_ptr) {}
void onTermDestination(j_compress_ptr) {}
// The caller's buffer is all there is: a file that does not fit fails.
boolean onBufferFull(j_compress_ptr c) {
  ERREXIT(c, JERR_BUFFER_SIZE);
  return FALSE;
}

}  // namespace

struct BandCompressor::State {
  ErrorExit errors{};
  jpeg_destination_mgr destination{};
  jpeg_compress_struct cinfo{};
  // One band of planes, rows padded to whole blocks, and the rows handed to
  // libjpeg for it.
  std::vector<std::uint8_t> y, cb, cr;
  int yStride = 0;
  int chromaStride = 0;
  JSAMPROW yRows[kBandRows] = {};
  JSAMPROW cbRows[kChromaRows] = {};
  JSAMPROW crRows[kChromaRows] = {};
  JSAMPARRAY planes[3] = {yRows, cbRows, crRows};

  State() {
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = onError;
    errors.manager.output_message = onMessage;
    destination.init_destination = onInitDestination;
    destination.empty_output_buffer = onBufferFull;
    destination.term_destination = onTermDestination;
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Safe on a struct that jpeg_create_compress never finished: it frees
  // only what the memory manager holds.
  ~State() { jpeg_destroy_compress(&cinfo); }
};

namespace {

using State = BandCompressor::State;

struct Job {
  PixelView pixels;
  int quality = 0;
  unsigned char* out = nullptr;
  std::size_t capacity = 0;
};

// Runs `step` with libjpeg's error exit pointing here: an error in libjpeg
// jumps back and this returns false. Between here and the jump there are only
// libjpeg's C frames and the step's, whose locals are all trivially
// destructible, so the jump skips no destructor.
bool guarded(State* s, void (*step)(State*, const Job*), const Job* job) {
  if (setjmp(s->errors.jump) != 0) return false;
  step(s, job);
  return true;
}

void createStep(State* s, const Job*) {
  jpeg_create_compress(&s->cinfo);
  s->cinfo.dest = &s->destination;
}

// Each row's samples past the image repeat its last one, and the rows past
// the image's bottom repeat its last row, as libjpeg pads the edge blocks
// when it converts pixels itself.
void padBand(State* s, int width, int rows) {
  const int chromaWidth = (width + 1) / 2;
  const int chromaRows = (rows + 1) / 2;
  for (int r = 0; r < kBandRows; ++r) {
    std::uint8_t* row = s->y.data() + static_cast<std::size_t>(std::min(r, rows - 1)) * s->yStride;
    if (r < rows) std::memset(row + width, row[width - 1], static_cast<std::size_t>(s->yStride - width));
    s->yRows[r] = row;
  }
  for (int r = 0; r < kChromaRows; ++r) {
    const std::size_t at = static_cast<std::size_t>(std::min(r, chromaRows - 1)) * s->chromaStride;
    std::uint8_t* cb = s->cb.data() + at;
    std::uint8_t* cr = s->cr.data() + at;
    if (r < chromaRows) {
      const auto pad = static_cast<std::size_t>(s->chromaStride - chromaWidth);
      std::memset(cb + chromaWidth, cb[chromaWidth - 1], pad);
      std::memset(cr + chromaWidth, cr[chromaWidth - 1], pad);
    }
    s->cbRows[r] = cb;
    s->crRows[r] = cr;
  }
}

void compressStep(State* s, const Job* job) {
  const PixelView& px = job->pixels;
  jpeg_compress_struct* c = &s->cinfo;
  c->image_width = static_cast<JDIMENSION>(px.width);
  c->image_height = static_cast<JDIMENSION>(px.height);
  c->input_components = 3;
  c->in_color_space = JCS_YCbCr;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, job->quality, TRUE);
  // TurboJPEG's choice for its fast-DCT flag: the accurate DCT from quality
  // 96 on, where the fast one's error would show.
  c->dct_method = job->quality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
  c->raw_data_in = TRUE;
  c->comp_info[0].h_samp_factor = 2;
  c->comp_info[0].v_samp_factor = 2;
  for (int i = 1; i < 3; ++i) {
    c->comp_info[i].h_samp_factor = 1;
    c->comp_info[i].v_samp_factor = 1;
  }
  s->destination.next_output_byte = job->out;
  s->destination.free_in_buffer = job->capacity;
  jpeg_start_compress(c, TRUE);

  for (int y0 = 0; y0 < px.height; y0 += kBandRows) {
    const int rows = std::min(kBandRows, px.height - y0);
    libyuv::ARGBToJ420(px.data + static_cast<std::size_t>(y0) * px.bytesPerRow, static_cast<int>(px.bytesPerRow),
                       s->y.data(), s->yStride, s->cb.data(), s->chromaStride, s->cr.data(), s->chromaStride, px.width,
                       rows);
    padBand(s, px.width, rows);
    jpeg_write_raw_data(c, s->planes, kBandRows);
  }
  jpeg_finish_compress(c);
}

}  // namespace

BandCompressor::BandCompressor(std::unique_ptr<State> state) : state_(std::move(state)) {}
BandCompressor::~BandCompressor() = default;

std::unique_ptr<BandCompressor> BandCompressor::create() {
  auto state = std::make_unique<State>();
  if (!guarded(state.get(), createStep, nullptr)) return nullptr;
  return std::unique_ptr<BandCompressor>(new BandCompressor(std::move(state)));
}

std::size_t BandCompressor::compress(const PixelView& pixels, int quality, unsigned char* out, std::size_t capacity) {
  if (pixels.data == nullptr || pixels.width <= 0 || pixels.height <= 0 ||
      pixels.bytesPerRow < static_cast<std::size_t>(pixels.width) * 4 ||
      pixels.bytesPerRow > static_cast<std::size_t>(INT_MAX) || quality < 1 || quality > 100 || out == nullptr ||
      capacity == 0 || pixels.width > INT_MAX - kBandRows) {
    return 0;
  }
  State* s = state_.get();
  // Whole blocks of 16 luma samples (8 of chroma) a row.
  s->yStride = (pixels.width + kBandRows - 1) / kBandRows * kBandRows;
  s->chromaStride = s->yStride / 2;
  const std::size_t lumaBytes = static_cast<std::size_t>(s->yStride) * kBandRows;
  const std::size_t chromaBytes = static_cast<std::size_t>(s->chromaStride) * kChromaRows;
  if (s->y.size() < lumaBytes) s->y.resize(lumaBytes);
  if (s->cb.size() < chromaBytes) {
    s->cb.resize(chromaBytes);
    s->cr.resize(chromaBytes);
  }

  const Job job{pixels, quality, out, capacity};
  if (!guarded(s, compressStep, &job)) {
    // Back to the idle state, ready for the next image.
    jpeg_abort_compress(&s->cinfo);
    return 0;
  }
  return capacity - s->destination.free_in_buffer;
}

}  // namespace vesk::platform::jpeg
