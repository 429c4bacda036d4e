#pragma once

// A scriptable, in-memory implementation of both platform services, for unit
// tests. Tests script the content, the failures and the buffers, then look at
// what the code under test asked for. Completions run on threads of the fake's
// own (as a real service's would) unless a test asks for them inline.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exec/serial_queue.h"
#include "platform/capture_service.h"
#include "platform/media_codecs.h"

namespace vesk::fake {

using platform::Error;

// ---------------------------------------------------------------------------
// Media objects

// Owned BGRA pixels.
class FakePixels : public platform::PixelBuffer, public platform::Image {
 public:
  // Every pixel gets the colour (B, G, R, A in memory).
  FakePixels(std::int32_t width, std::int32_t height, std::uint32_t bgra = 0xFF202020);
  platform::PixelView pixels() const override;
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::int32_t width_, height_;
  std::vector<std::uint8_t> bytes_;
};

// A sample buffer whose every answer is scripted.
class FakeSampleBuffer : public platform::SampleBuffer {
 public:
  bool valid = true;
  std::optional<platform::AttachmentsArray> attachments;
  std::shared_ptr<FakePixels> pixelBuffer;
  std::optional<platform::FormatDescription> format;
  std::int64_t frames = 0;
  // The audio buffers a fill hands out (their data pointers point into
  // `audioData` unless a test sets them itself).
  std::vector<platform::AudioBuffer> audioBuffers;
  std::vector<std::vector<std::uint8_t>> audioData;
  // Scripted answers of the two-step buffer-list access; sizeNeeded < 0 means
  // "the size the buffers need".
  std::int64_t sizeNeeded = -1;
  std::int32_t fillStatus = 0;
  bool fillReturnsBlockOnFailure = false;
  // The capture time the buffer reports (none: it cannot tell).
  std::optional<std::int64_t> presentationTime;

  // Counters that show what the code under test did and released.
  mutable std::atomic<int> fillCalls{0};
  mutable std::atomic<std::uint32_t> lastFillFlags{0};
  std::shared_ptr<std::atomic<int>> liveBlocks = std::make_shared<std::atomic<int>>(0);

  bool isValid() const override { return valid; }
  const platform::AttachmentsArray* sampleAttachmentsArray() const override;
  const platform::PixelBuffer* imageBuffer() const override { return pixelBuffer.get(); }
  const platform::FormatDescription* formatDescription() const override;
  std::int64_t numSamples() const override { return frames; }
  std::optional<std::int64_t> presentationTimeMicros() const override { return presentationTime; }
  std::int64_t audioBufferListSizeNeeded() const override;
  std::int32_t fillAudioBufferList(std::byte* list, std::size_t listSize, std::uint32_t flags,
                                   platform::RetainedBlock* retainedBlock) const override;
};

// Screen buffers in every shape the capture output must handle.
enum class ScreenShape {
  complete,          // status 0 and a pixel buffer
  idle,              // status 1
  statusMissing,     // first dictionary without a status
  statusNotInteger,  // status is a double
  noAttachments,     // no attachments array
  emptyAttachments,  // an empty array
  notDictionary,     // the first entry is not a dictionary
  noPixelBuffer,     // complete, but no pixel buffer
};
std::shared_ptr<FakeSampleBuffer> makeScreenBuffer(ScreenShape shape, std::int32_t width = 64, std::int32_t height = 36,
                                                   std::uint32_t bgra = 0xFF3060C0);

// An audio buffer of `frames` frames whose sample n of channel c is
// sampleValue(n, c). planar: one buffer per channel; else one interleaved
// buffer of `channels` channels.
float sampleValue(std::int64_t frame, std::uint32_t channel);
std::shared_ptr<FakeSampleBuffer> makeAudioBuffer(std::int64_t frames, std::uint32_t channels, bool planar,
                                                  std::uint32_t formatFlags = platform::kAudioFormatFlagIsFloat,
                                                  std::uint32_t bitsPerChannel = 32);

// ---------------------------------------------------------------------------
// Codecs

// The "JPEG" of the fake encoder: FF D8, then width, height (32-bit LE) and
// quality × 1000 (32-bit LE), then the first pixel's four bytes, then FF D9.
struct FakeJpeg {
  std::int32_t width = 0;
  std::int32_t height = 0;
  double quality = 0;
  std::uint32_t firstPixel = 0;
};
std::vector<std::uint8_t> encodeFakeJpeg(const platform::PixelView& pixels, double quality);
std::optional<FakeJpeg> decodeFakeJpeg(const std::uint8_t* data, std::size_t size);

class FakeMediaCodecs : public platform::MediaCodecs {
 public:
  // Scripted failures.
  std::atomic<bool> failFrameEncode{false};        // jpegRepresentation yields none
  std::atomic<int> failNextFrameEncodes{0};        // ... for this many calls
  std::atomic<bool> failDestinationCreate{false};  // makeImageDestination yields none
  std::atomic<bool> failFinalize{false};
  // Called inside every frame encode (tests use it to hold an encode open).
  std::function<void()> onFrameEncode;

  // What was asked for.
  std::atomic<int> imageContextsMade{0};
  std::atomic<int> colorSpacesMade{0};
  std::atomic<int> frameEncodes{0};
  std::mutex mutex;
  std::vector<platform::ImageContextOptions> contextOptions;
  std::vector<double> frameQualities;
  std::vector<double> stillQualities;
  std::vector<std::string> destinationTypes;

  std::unique_ptr<platform::ImageContext> makeImageContext(const platform::ImageContextOptions& options) override;
  std::shared_ptr<const platform::ColorSpace> makeDeviceRGBColorSpace() override;
  std::unique_ptr<platform::ImageDestination> makeImageDestination(std::vector<std::uint8_t>& data,
                                                                   std::string_view typeIdentifier,
                                                                   std::size_t count) override;
};

// ---------------------------------------------------------------------------
// Capture service

// A display or window with a name the tests can recognise in filters.
struct FakeDisplay : platform::Display {};
struct FakeWindow : platform::Window {};

std::shared_ptr<FakeDisplay> makeDisplay(std::uint32_t id, std::int64_t width, std::int64_t height);
std::shared_ptr<FakeWindow> makeWindow(std::uint32_t id, std::optional<std::string> title, double width, double height,
                                       std::optional<platform::RunningApplication> app = {}, std::int64_t layer = 0,
                                       bool onScreen = true);

struct FakeContentFilter : platform::ContentFilter {
  std::shared_ptr<const platform::Display> display;  // set for a display filter
  std::shared_ptr<const platform::Window> window;    // set for a window filter
  std::size_t excludedWindows = 0;
};

// Records every setter call by name, in order.
class FakeStreamConfiguration : public platform::StreamConfiguration {
 public:
  std::vector<std::string> calls;
  void setWidth(std::int64_t v) override;
  void setHeight(std::int64_t v) override;
  void setMinimumFrameInterval(platform::MediaTime v) override;
  void setPixelFormat(std::uint32_t v) override;
  void setShowsCursor(bool v) override;
  void setQueueDepth(std::int64_t v) override;
  void setCapturesAudio(bool v) override;
  void setSampleRate(std::int64_t v) override;
  void setChannelCount(std::int64_t v) override;
  void setExcludesCurrentProcessAudio(bool v) override;
};

class FakeCaptureService;

class FakeStream : public platform::Stream, public std::enable_shared_from_this<FakeStream> {
 public:
  FakeStream(FakeCaptureService& service, std::shared_ptr<platform::ContentFilter> filter,
             platform::StreamConfiguration::Settings settings, std::shared_ptr<platform::StreamDelegate> delegate);

  std::optional<Error> addStreamOutput(std::shared_ptr<platform::StreamOutput> output, platform::StreamOutputType type,
                                       std::shared_ptr<exec::SerialQueue> queue) override;
  void startCapture(platform::CompletionWithError completion) override;
  void stopCapture(platform::CompletionWithError completion) override;
  // What setStatistics last scripted (all zero until then).
  platform::StreamStatistics statistics() const override;

  // Scripts the counts statistics() reports from now on.
  void setStatistics(const platform::StreamStatistics& counts);
  // How often statistics() was asked.
  int statisticsCalls() const { return statisticsCalls_; }
  // With the service's startWaitsForCancel, completes the pending start as
  // given up (an error with `cancelled` set).
  void cancelStart() override;

  // What the stream was made with.
  std::shared_ptr<platform::ContentFilter> filter;
  platform::StreamConfiguration::Settings settings;
  std::shared_ptr<platform::StreamDelegate> delegate;

  struct AddedOutput {
    std::shared_ptr<platform::StreamOutput> output;
    platform::StreamOutputType type;
    std::shared_ptr<exec::SerialQueue> queue;
  };
  std::vector<AddedOutput> outputs() const;

  // Delivers a buffer to the output of `type` on that output's queue; false
  // when no output of that type was added. Pass any type value, also 2.
  bool deliver(platform::StreamOutputType type, std::shared_ptr<platform::SampleBuffer> buffer);
  // Delivers to the output added for `outputType`, but tells the callback
  // `reportedType` (for testing types the handler must ignore).
  bool deliverAs(platform::StreamOutputType outputType, platform::StreamOutputType reportedType,
                 std::shared_ptr<platform::SampleBuffer> buffer);
  // Waits until every buffer delivered so far has been handled.
  void drain();
  // The service ends the stream by itself: calls the delegate on a foreign thread.
  void stopWithError(const std::string& description);

  bool started() const { return started_; }
  bool stopped() const { return stopped_; }
  int stopCalls() const { return stopCalls_; }
  int cancelStartCalls() const { return cancelStartCalls_; }
  // Whether a start waits for its cancel (startWaitsForCancel).
  bool startPending() const;

 private:
  FakeCaptureService& service_;
  mutable std::mutex mutex_;
  std::vector<AddedOutput> outputs_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int> stopCalls_{0};
  platform::StreamStatistics statistics_;  // guarded by mutex_
  mutable std::atomic<int> statisticsCalls_{0};
  std::atomic<int> cancelStartCalls_{0};
  platform::CompletionWithError pendingStart_;  // guarded by mutex_
};

class FakeCaptureService : public platform::CaptureService {
 public:
  FakeCaptureService();
  ~FakeCaptureService() override;

  // Script.
  std::atomic<bool> permission{true};
  std::shared_ptr<platform::ShareableContent> content = std::make_shared<platform::ShareableContent>();
  std::optional<Error> contentError;
  std::optional<Error> addScreenOutputError;
  std::optional<Error> addAudioOutputError;
  std::optional<Error> startError;
  // The start waits, as for a dialog nobody answers, until cancelStart.
  bool startWaitsForCancel = false;
  std::optional<Error> stopError;
  bool stillImages = true;
  // Per still-image request (in request order): an error instead of an image,
  // and how long to wait before completing.
  std::function<std::optional<Error>(const FakeContentFilter&)> stillImageError;
  std::function<std::chrono::milliseconds(const FakeContentFilter&)> stillImageDelay;
  // false: completions run inline on the calling thread.
  bool completeOnForeignThread = true;
  // Called when a stream starts (on the thread that completes the start).
  std::function<void(FakeStream&)> onStreamStarted;
  // Called on the calling thread when an output is added, before anything
  // else, and when a stop is asked for.
  std::function<void(platform::StreamOutputType)> onAddStreamOutput;
  std::function<void()> onStopCapture;

  // Record.
  std::atomic<int> preflightCalls{0};
  std::atomic<int> requestCalls{0};
  struct ContentRequest {
    bool excludingDesktopWindows;
    bool onScreenWindowsOnly;
  };
  struct StillImageRequest {
    std::shared_ptr<const FakeContentFilter> filter;
    platform::StreamConfiguration::Settings settings;
  };
  std::vector<ContentRequest> contentRequests() const;
  std::vector<StillImageRequest> stillImageRequests() const;
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  std::vector<std::shared_ptr<FakeStreamConfiguration>> configurations() const;
  // Waits (up to the timeout) for a stream to have started; null if none did.
  std::shared_ptr<FakeStream> waitForStartedStream(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // CaptureService.
  bool preflightScreenCaptureAccess() override;
  bool requestScreenCaptureAccess() override;
  void getShareableContent(
      bool excludingDesktopWindows, bool onScreenWindowsOnly,
      std::function<void(platform::Result<std::shared_ptr<const platform::ShareableContent>>)> completion) override;
  std::shared_ptr<platform::ContentFilter> makeDisplayFilter(
      const std::shared_ptr<const platform::Display>& display,
      std::span<const std::shared_ptr<const platform::Window>> excludingWindows) override;
  std::shared_ptr<platform::ContentFilter> makeWindowFilter(
      const std::shared_ptr<const platform::Window>& window) override;
  std::shared_ptr<platform::StreamConfiguration> makeStreamConfiguration() override;
  std::shared_ptr<platform::Stream> makeStream(std::shared_ptr<platform::ContentFilter> filter,
                                               const platform::StreamConfiguration& configuration,
                                               std::shared_ptr<platform::StreamDelegate> delegate) override;
  bool supportsStillImages() override { return stillImages; }
  void captureImage(std::shared_ptr<platform::ContentFilter> filter, const platform::StreamConfiguration& configuration,
                    std::function<void(platform::Result<std::shared_ptr<const platform::Image>>)> completion) override;

  // Runs fn on a thread of the fake's own (or inline, see above). The fake
  // joins its threads when destroyed.
  void complete(std::function<void()> fn);

 private:
  friend class FakeStream;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ContentRequest> contentRequests_;
  std::vector<StillImageRequest> stillImageRequests_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::vector<std::shared_ptr<FakeStreamConfiguration>> configurations_;
  std::vector<std::thread> threads_;
};

}  // namespace vesk::fake
