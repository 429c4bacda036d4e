#pragma once

// Media objects and codecs as the system calls them: sample buffers (validity,
// attachments, pixel buffer, audio format, frame count, audio buffer list),
// still images, and JPEG encoding of pixel buffers and still images. Every
// backend implements this header.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/byte_buffer.h"

namespace vesk::platform {

// A view of 32-bit BGRA pixels: rows of width × 4 bytes, bytesPerRow apart.
// The fourth byte is alpha where the source has it; a source without alpha
// (an X server of depth 24) may leave any value there, so consumers take it
// as padding (the JPEG encoder reads BGRX).
struct PixelView {
  const std::uint8_t* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytesPerRow = 0;
};

// The image of one video frame, valid while its sample buffer lives.
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  virtual PixelView pixels() const = 0;
};

// One still image (from a screenshot), held by reference counting.
class Image {
 public:
  virtual ~Image() = default;
  virtual PixelView pixels() const = 0;
};

// The frame information key that holds a screen frame's status.
inline constexpr std::string_view kFrameInfoStatus = "SCStreamFrameInfoStatus";

// Frame statuses of screen buffers; only complete frames carry a new image.
enum class FrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

// An attachment value as the service hands it over. Frame information holds
// integers, but the reader must not rely on that.
using AttachmentValue = std::variant<std::int64_t, double, std::string>;
using AttachmentDictionary = std::map<std::string, AttachmentValue, std::less<>>;
// The attachments array: one entry per sample; an entry that is not a
// dictionary is none.
using AttachmentsArray = std::vector<std::optional<AttachmentDictionary>>;

// Audio format flag bits that matter to the system.
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 0x1;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;

struct AudioStreamBasicDescription {
  double sampleRate = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
};

struct FormatDescription {
  // None for a format that is not audio.
  std::optional<AudioStreamBasicDescription> streamBasicDescription;
};

// One buffer of an audio buffer list.
struct AudioBuffer {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;  // bytes at data
  void* data = nullptr;
};

// The memory layout of an audio buffer list in the block that the caller
// allocates: a count, then that many AudioBuffer records. Records are read
// and written by copy, so the block needs no particular alignment.
namespace audio_buffer_list {
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t bytesFor(std::uint32_t numberBuffers) {
  return kHeaderSize + std::size_t{numberBuffers} * sizeof(AudioBuffer);
}
std::uint32_t numberBuffers(const std::byte* list);
void setNumberBuffers(std::byte* list, std::uint32_t n);
AudioBuffer buffer(const std::byte* list, std::uint32_t index);
void setBuffer(std::byte* list, std::uint32_t index, const AudioBuffer& b);
}  // namespace audio_buffer_list

inline constexpr std::uint32_t kAudioBufferListAssure16ByteAlignment = 1;

// What keeps the data of a filled audio buffer list valid; releasing the last
// reference releases the data.
using RetainedBlock = std::shared_ptr<const void>;

// One buffer of media delivered by a stream: a screen frame or a block of
// audio. Held by reference counting; a backend may recycle its storage once
// the last holder lets go.
class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;

  // False for a buffer that must be dropped.
  virtual bool isValid() const = 0;

  // The attachments array, or null when the buffer has none (never created).
  // Valid while the buffer lives.
  virtual const AttachmentsArray* sampleAttachmentsArray() const = 0;

  // The frame's pixel buffer (BGRA, at the configured size), or null.
  virtual const PixelBuffer* imageBuffer() const = 0;

  // The format description, or null.
  virtual const FormatDescription* formatDescription() const = 0;

  // The number of frames (audio) or samples in the buffer.
  virtual std::int64_t numSamples() const = 0;

  // When the content was captured, in microseconds of the monotonic clock
  // (CLOCK_MONOTONIC), the one clock of video and audio: a frame at the
  // moment of its grab, audio at its first sample as it was played (the
  // audio server's latency taken into account). None when the backend cannot
  // tell.
  virtual std::optional<std::int64_t> presentationTimeMicros() const { return std::nullopt; }

  // First step of getting the audio buffer list: the size in bytes that the
  // list needs (0 or less when there is none).
  virtual std::int64_t audioBufferListSizeNeeded() const = 0;

  // Second step: fills `list` (listSize bytes, at least the size needed) and
  // hands back in `retainedBlock` what keeps the buffers' data valid. Returns
  // 0 on success, another status on failure (retainedBlock may still be set
  // and is then to be released). flags: kAudioBufferListAssure16ByteAlignment.
  virtual std::int32_t fillAudioBufferList(std::byte* list, std::size_t listSize, std::uint32_t flags,
                                           RetainedBlock* retainedBlock) const = 0;
};

// A colour space for JPEG encoding.
class ColorSpace {
 public:
  virtual ~ColorSpace() = default;
};

struct ImageContextOptions {
  bool useSoftwareRenderer = false;
  bool cacheIntermediates = false;
};

// Encodes video frames; one per capture output, reused for every frame. Used
// from one thread at a time.
class ImageContext {
 public:
  virtual ~ImageContext() = default;
  // The bytes of one complete JPEG file of the pixel buffer at its own size,
  // at the given lossy quality (0 to 1), or none when encoding fails.
  virtual std::optional<base::ByteBuffer> jpegRepresentation(const PixelBuffer& image, const ColorSpace& colorSpace,
                                                             double lossyCompressionQuality) = 0;
};

inline constexpr std::string_view kJpegTypeIdentifier = "public.jpeg";

// Writes images of one type into a byte buffer.
class ImageDestination {
 public:
  virtual ~ImageDestination() = default;
  // Queues the image at the given lossy quality (0 to 1).
  virtual void addImage(const Image& image, double lossyCompressionQuality) = 0;
  // Writes the file into the buffer given at creation; true once it is complete.
  virtual bool finalize() = 0;
};

class MediaCodecs {
 public:
  virtual ~MediaCodecs() = default;

  virtual std::unique_ptr<ImageContext> makeImageContext(const ImageContextOptions& options) = 0;

  virtual std::shared_ptr<const ColorSpace> makeDeviceRGBColorSpace() = 0;

  // A destination writing `count` images of the given type into `data`, which
  // must outlive it; none when the type or count cannot be written.
  virtual std::unique_ptr<ImageDestination> makeImageDestination(std::vector<std::uint8_t>& data,
                                                                 std::string_view typeIdentifier,
                                                                 std::size_t count) = 0;
};

}  // namespace vesk::platform
