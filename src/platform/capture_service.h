#pragma once

// The screen-capture service as the system calls it: permission, shareable
// content (displays, windows, owning applications), content filters, stream
// configurations, capture streams with their output and delegate callbacks,
// and still images. Every backend implements this header; the core reaches the
// capture service through nothing else.
//
// Threading: an operation that takes a completion calls it exactly once, on
// any thread (often one of the backend's own), with a result or an error. The
// caller must not assume the calling thread and must not block in the
// completion. Objects the service hands out are shared handles: every holder
// keeps them alive, from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/audio_selection.h"
#include "base/expected.h"
#include "platform/media_codecs.h"

namespace vesk::exec {
class SerialQueue;
}

namespace vesk::platform {

// A failure reported by the service, with its human-readable description.
struct Error {
  std::string localizedDescription;
  // The user refused the capture when the service asked (a system dialog
  // dismissed): a stream that cannot start for this reason reports a missing
  // permission, not a capture error.
  bool permissionDenied = false;
  // A start that gave up because Stream::cancelStart asked it to: nothing
  // failed, the stream never ran and there is nothing to report.
  bool cancelled = false;
};

template <class T>
using Result = base::Expected<T, Error>;

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The frame's width and height as double-precision numbers (a rectangle with
// a negative side counts by its magnitude).
double rectGetWidth(const Rect& r);
double rectGetHeight(const Rect& r);

struct RunningApplication {
  std::string bundleIdentifier;  // a stable identifier of the application
  std::string applicationName;   // shown to people
};

// One display. A backend may derive from it to keep what it needs to capture.
struct Display {
  virtual ~Display() = default;
  std::uint32_t displayID = 0;  // unsigned 32-bit; a later process resolves it to the same display
  std::int64_t width = 0;       // size in points
  std::int64_t height = 0;
};

// One window. A backend may derive from it to keep what it needs to capture.
struct Window {
  virtual ~Window() = default;
  std::uint32_t windowID = 0;
  std::int64_t windowLayer = 0;  // 0 for ordinary application windows
  bool isOnScreen = false;
  Rect frame;  // in points
  std::optional<RunningApplication> owningApplication;
  std::optional<std::string> title;  // valid UTF-8 when present
};

// What can be captured, in the service's order. Held by reference counting.
struct ShareableContent {
  virtual ~ShareableContent() = default;
  std::vector<std::shared_ptr<const Display>> displays;
  std::vector<std::shared_ptr<const Window>> windows;
  // Empty, or why the service left out displays it found but cannot capture
  // (an Xwayland server's screen, which shows none of the Wayland desktop):
  // a display request then fails with this reason instead of capturing black.
  std::string displaysWithheld;
};

// What a stream or a still image captures: a whole display or one window.
// Opaque to the core; made by the service.
class ContentFilter {
 public:
  virtual ~ContentFilter() = default;
};

// Media time: value / timescale seconds.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
};

inline constexpr std::uint32_t kPixelFormat32BGRA = 0x42475241;  // 'BGRA'

// The settings of a stream or a still image. A new configuration carries the
// service's defaults; setters change one setting each. Setters are virtual so
// that a test double can observe their order.
class StreamConfiguration {
 public:
  struct Settings {
    std::int64_t width = 1920;  // pixels of the delivered images
    std::int64_t height = 1080;
    MediaTime minimumFrameInterval{0, 0};  // 0: as fast as the source changes
    std::uint32_t pixelFormat = kPixelFormat32BGRA;
    bool showsCursor = true;
    std::int64_t queueDepth = 3;  // buffers the output may hold at once
    bool capturesAudio = false;
    std::int64_t sampleRate = 48000;
    std::int64_t channelCount = 2;
    bool excludesCurrentProcessAudio = false;
    base::AudioSelection audioSelection;  // which of the user's audio; system: all of it
  };

  virtual ~StreamConfiguration() = default;
  virtual void setWidth(std::int64_t v) { s_.width = v; }
  virtual void setHeight(std::int64_t v) { s_.height = v; }
  virtual void setMinimumFrameInterval(MediaTime v) { s_.minimumFrameInterval = v; }
  virtual void setPixelFormat(std::uint32_t v) { s_.pixelFormat = v; }
  virtual void setShowsCursor(bool v) { s_.showsCursor = v; }
  virtual void setQueueDepth(std::int64_t v) { s_.queueDepth = v; }
  virtual void setCapturesAudio(bool v) { s_.capturesAudio = v; }
  virtual void setSampleRate(std::int64_t v) { s_.sampleRate = v; }
  virtual void setChannelCount(std::int64_t v) { s_.channelCount = v; }
  virtual void setExcludesCurrentProcessAudio(bool v) { s_.excludesCurrentProcessAudio = v; }
  virtual void setAudioSelection(base::AudioSelection v) { s_.audioSelection = std::move(v); }

  const Settings& settings() const { return s_; }

 private:
  Settings s_;
};

class Stream;

// The kind of buffers an output receives. The service passes its own values
// through, so a callback may see values other than these two.
enum class StreamOutputType : std::int64_t { screen = 0, audio = 1 };

// Receives the sample buffers of a stream, on the serial queue given when the
// output was added, one buffer at a time per queue.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void didOutputSampleBuffer(Stream& stream, const std::shared_ptr<SampleBuffer>& buffer,
                                     StreamOutputType type) = 0;
};

// Learns that the service ended a running stream by itself, with the error
// that ended it; called once at most, on a thread of the service's choosing.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void didStopWithError(Stream& stream, const Error& error) = 0;
};

using CompletionWithError = std::function<void(std::optional<Error>)>;

// What a stream's capture let go instead of handing it to its outputs,
// counted from the stream's start. Every count only grows.
struct StreamStatistics {
  // Frames not captured because the screen output still held earlier ones
  // (a reader or an encoder that does not keep up): the time frame times
  // were put off for that, in whole frame intervals.
  std::uint64_t framesSkipped = 0;
  // Audio blocks dropped because too much audio already waited for the
  // audio output (a reader that does not keep up).
  std::uint64_t audioBlocksDropped = 0;
  // Audio blocks dropped because they came faster than audio plays (a
  // backlog arriving at once, after the process was stopped).
  std::uint64_t audioBlocksDroppedAhead = 0;
  // The sample frames (one sample per channel) of both kinds of dropped blocks.
  std::uint64_t audioFramesDropped = 0;

  bool operator==(const StreamStatistics&) const = default;
};

// One capture stream. Made by the service from a filter, a configuration
// (copied: later changes to it have no effect) and a delegate, which the stream
// holds until it is destroyed.
class Stream {
 public:
  virtual ~Stream() = default;

  // Adds an output for buffers of one type, delivered on `queue` (held by the
  // stream from now on). Returns an error when the output cannot be added (for
  // audio: no reachable audio source); nothing is delivered before start.
  virtual std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                               std::shared_ptr<exec::SerialQueue> queue) = 0;

  // Starts the capture. The completion gets no error once buffers will flow,
  // else the error; buffers may arrive before the completion runs.
  virtual void startCapture(CompletionWithError completion) = 0;

  // Asks a start that is still pending to give up; any thread, never
  // blocks. A start that is waiting for a person (a system dialog nobody has
  // answered yet) then completes promptly with an error that has `cancelled`
  // set, having closed what it had opened. A cancel that comes before the
  // start waits for anyone, or once the start has completed, changes
  // nothing: the start completes as usual, and stopCapture stops a running
  // capture. The default does nothing, for a service whose starts never
  // wait for anyone.
  virtual void cancelStart() {}

  // Stops the capture: once the completion has run, no further buffer is
  // handed to an output and the delegate is not called any more. A buffer
  // whose callback already runs on an output queue may still finish. The
  // completion's error (if any) is informational.
  virtual void stopCapture(CompletionWithError completion) = 0;

  // The counts so far: all zero before the start, and no longer growing once
  // a stop has completed. Any thread, at any time, also from inside an
  // output's callback; returns at once (never waits for the capture).
  virtual StreamStatistics statistics() const = 0;
};

class CaptureService {
 public:
  virtual ~CaptureService() = default;

  // True when the process may capture the screen. Never prompts; returns at once.
  virtual bool preflightScreenCaptureAccess() = 0;

  // Asks the system to prompt for the permission; does not wait for the answer.
  virtual bool requestScreenCaptureAccess() = 0;

  // The displays and windows that can be captured. excludingDesktopWindows:
  // leave out desktop windows; onScreenWindowsOnly: leave out windows that are
  // not on screen. The completion runs once, on any thread.
  virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                   std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) = 0;

  // A filter for the whole display, less the given windows. `display` comes
  // from content of this service.
  virtual std::shared_ptr<ContentFilter> makeDisplayFilter(
      const std::shared_ptr<const Display>& display,
      std::span<const std::shared_ptr<const Window>> excludingWindows) = 0;

  // A filter for one window alone, independent of the desktop around it.
  virtual std::shared_ptr<ContentFilter> makeWindowFilter(const std::shared_ptr<const Window>& window) = 0;

  // A configuration with the service's defaults.
  virtual std::shared_ptr<StreamConfiguration> makeStreamConfiguration() = 0;

  // A stream over the filter with the configuration; the delegate (held by the
  // stream) hears of a stop the service makes itself.
  virtual std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter> filter,
                                             const StreamConfiguration& configuration,
                                             std::shared_ptr<StreamDelegate> delegate) = 0;

  // Whether this service can take still images (captureImage). Callers that
  // need thumbnails ask first; without it they do without.
  virtual bool supportsStillImages() = 0;

  // One still image of the filter's content at the configured width and
  // height, with the cursor as configured. The completion runs once, on any
  // thread, with the image or an error. Several may run at once.
  virtual void captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                            std::function<void(Result<std::shared_ptr<const Image>>)> completion) = 0;
};

}  // namespace vesk::platform
