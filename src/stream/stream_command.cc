#include "stream/stream_command.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "command/fit_even_size.h"
#include "exec/blocking_call.h"
#include "exec/one_shot.h"
#include "exec/priority.h"
#include "exec/serial_queue.h"
#include "stream/capture_output.h"
#include "stream/statistics_reporter.h"
#include "stream/status_line.h"
#include "stream/stop_latch.h"

namespace vesk::stream {

namespace {

using platform::Error;
using ContentResult = platform::Result<std::shared_ptr<const platform::ShareableContent>>;

// The capture limits, whatever the command line asks.
constexpr std::int64_t kMinBoxW = 320, kMaxBoxW = 2560;
constexpr std::int64_t kMinBoxH = 180, kMaxBoxH = 1440;
constexpr std::int64_t kMinFps = 5, kMaxFps = 60;
// How long the end of a stream waits for a packet being written.
constexpr std::chrono::milliseconds kLastPacketGrace{250};

// A window side in points, doubled and truncated toward zero. A side that has
// no signed 64-bit value (not finite, or out of range) counts as 0, which
// fitEvenSize treats as its smallest side; converting it would be undefined.
std::int64_t doubledSide(double points) {
  const double doubled = points * 2.0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(doubled) || doubled >= kLimit || doubled < -kLimit) return 0;
  return static_cast<std::int64_t>(doubled);
}

// A display side in points, doubled; 0 (as above) when the double overflows.
std::int64_t doubledSide(std::int64_t points) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 2;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 2;
  if (points > kMax || points < kMin) return 0;
  return points * 2;
}

// Every failure before the READY line: one line, then the fixed status. The
// caller returns at once afterwards.
void fail(base::ProcessIO& io, const std::string& line, int status) {
  writeStatusLine(io.err, line);
  io.exit(status);
}

void failCapture(base::ProcessIO& io, const Error& error) {
  fail(io, statusLine("capture_error: ", error.localizedDescription), 5);
}

struct Target {
  std::shared_ptr<platform::ContentFilter> filter;
  std::int64_t srcW = 0;
  std::int64_t srcH = 0;
};

// "window" (exactly) picks the first window with that identifier; anything
// else the first display with it, or else the first display. None when there
// is no such window, or no display at all.
std::optional<Target> resolveTarget(platform::CaptureService& capture, const platform::ShareableContent& content,
                                    std::string_view kind, std::uint64_t id) {
  if (kind == "window") {
    for (const auto& window : content.windows) {
      if (!window || std::uint64_t{window->windowID} != id) continue;
      return Target{capture.makeWindowFilter(window), doubledSide(platform::rectGetWidth(window->frame)),
                    doubledSide(platform::rectGetHeight(window->frame))};
    }
    return std::nullopt;
  }
  std::shared_ptr<const platform::Display> chosen;
  for (const auto& display : content.displays) {
    if (!display) continue;
    if (!chosen) chosen = display;
    if (std::uint64_t{display->displayID} == id) {
      chosen = display;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  return Target{capture.makeDisplayFilter(chosen, std::span<const std::shared_ptr<const platform::Window>>{}),
                doubledSide(chosen->width), doubledSide(chosen->height)};
}

void configure(platform::StreamConfiguration& config, const command::EvenSize& size, std::int64_t rate, bool audio) {
  config.setWidth(size.width);
  config.setHeight(size.height);
  config.setMinimumFrameInterval(platform::MediaTime{1, static_cast<std::int32_t>(rate)});
  config.setPixelFormat(platform::kPixelFormat32BGRA);
  config.setShowsCursor(true);
  config.setQueueDepth(3);
  config.setCapturesAudio(audio);
  // Set whether or not audio is captured, so the configuration is the same.
  config.setSampleRate(48000);
  config.setChannelCount(2);
  config.setExcludesCurrentProcessAudio(true);
}

std::string readyLine(const command::EvenSize& size, std::int64_t rate, bool audio) {
  return "READY " + std::to_string(size.width) + "x" + std::to_string(size.height) + "@" + std::to_string(rate) +
         " audio=" + (audio ? "1" : "0") + "\n";
}

// Whether the set-up may begin: the tool's own variables are understood (one
// it cannot follow fails before anything else) and the service grants
// capture. Says why not.
bool mayCapture(const command::CommandEnv& env) {
  if (!env.extensions.error.empty()) {
    fail(env.io, statusLine("capture_error: ", env.extensions.error), 5);
    return false;
  }
  if (!env.capture.preflightScreenCaptureAccess()) {
    fail(env.io, "permission_denied\n", 3);
    return false;
  }
  return true;
}

asio::awaitable<ContentResult> shareableContent(platform::CaptureService& capture) {
  auto getContent = [&capture](exec::OneShot<ContentResult> done) { capture.getShareableContent(false, false, done); };
  co_return co_await exec::awaitCompletion<ContentResult>(getContent);
}

// The frame size and rate: the target's size fitted into the asked box, box
// and rate held to the capture limits.
struct Shape {
  command::EvenSize size;
  std::int64_t rate = 0;
};

Shape shapeFor(const Target& target, std::int64_t maxW, std::int64_t maxH, std::int64_t fps) {
  const std::int64_t boxW = std::clamp(maxW, kMinBoxW, kMaxBoxW);
  const std::int64_t boxH = std::clamp(maxH, kMinBoxH, kMaxBoxH);
  return {command::fitEvenSize(target.srcW, target.srcH, boxW, boxH), std::clamp(fps, kMinFps, kMaxFps)};
}

// The screen output, and with `audio` the audio output, each on a serial
// queue of its own; the first error.
asio::awaitable<std::optional<Error>> addOutputs(const command::CommandEnv& env,
                                                 std::shared_ptr<platform::Stream> stream,
                                                 std::shared_ptr<CaptureOutput> output, bool audio) {
  const auto videoQueue = std::make_shared<exec::SerialQueue>("vesk.capture.video", exec::Priority::userInteractive);
  if (std::optional<Error> error = stream->addStreamOutput(output, platform::StreamOutputType::screen, videoQueue)) {
    co_return error;
  }
  if (!audio) co_return std::nullopt;
  // The stream holds the audio queue from here on. Adding it opens the
  // audio capture, which waits for the audio server: on a blocking thread.
  auto audioQueue = std::make_shared<exec::SerialQueue>("vesk.capture.audio", exec::Priority::userInteractive);
  auto addAudio = [stream, output, audioQueue] {
    return stream->addStreamOutput(output, platform::StreamOutputType::audio, audioQueue);
  };
  co_return co_await exec::callBlocking(env.runtime.blocking(), exec::Priority::defaultPriority, addAudio);
}

// Stops the capture. The stop's error changes nothing: the stream ends
// either way. A stop may wait for the capture's thread to end: it is asked
// for on a blocking thread.
asio::awaitable<void> stopCapture(const command::CommandEnv& env, std::shared_ptr<platform::Stream> stream) {
  auto stop = [&stream, &env](exec::OneShot<std::optional<Error>> done) {
    env.runtime.blocking().submit(exec::Priority::defaultPriority, [stream, done] { stream->stopCapture(done); });
  };
  co_await exec::awaitCompletion<std::optional<Error>>(stop);
}

enum class Started { yes, failed, cancelled };

// Starts the capture; says why not when it fails. A stop asked for while
// the start is pending (the host closed standard input while the system's
// dialog is open) asks the service to give the start up: a start that gave
// up is no failure, and nothing is said. A stop asked for before it lets
// the start complete as usual (READY, then the stop). A start that failed or
// gave up is stopped before the exit: the capture's thread that tried it is
// ended and joined, not left behind.
asio::awaitable<Started> startStream(const command::CommandEnv& env, StopLatch& latch,
                                     std::shared_ptr<platform::Stream> stream) {
  auto cancel = [weak = std::weak_ptr<platform::Stream>(stream)] {
    if (const auto s = weak.lock()) s->cancelStart();
  };
  latch.onStop(cancel);
  auto start = [&stream](exec::OneShot<std::optional<Error>> done) { stream->startCapture(done); };
  const std::optional<Error> startError = co_await exec::awaitCompletion<std::optional<Error>>(start);
  latch.onStop(nullptr);
  if (!startError) co_return Started::yes;
  co_await stopCapture(env, stream);
  if (startError->cancelled) co_return Started::cancelled;
  if (startError->permissionDenied) {
    fail(env.io, "permission_denied\n", 3);
  } else {
    failCapture(env.io, *startError);
  }
  co_return Started::failed;
}

// Stops the capture, then lets a packet being written finish.
asio::awaitable<void> stopStream(const command::CommandEnv& env, std::shared_ptr<platform::Stream> stream,
                                 std::shared_ptr<CaptureOutput> output) {
  co_await stopCapture(env, stream);
  // An output queue may be in the middle of a packet: the process exits
  // right after this, which would cut it short for a host that is still
  // reading. A reader that stopped reading holds the exit up no longer than
  // the grace, which is waited out on a blocking thread.
  auto finish = [output] { return output->finishPackets(kLastPacketGrace); };
  co_await exec::callBlocking(env.runtime.blocking(), exec::Priority::defaultPriority, finish);
}

}  // namespace

asio::awaitable<void> runStream(const command::CommandEnv& env, std::string kind, std::uint64_t id, std::int64_t maxW,
                                std::int64_t maxH, std::int64_t fps, bool audio) {
  base::ProcessIO& io = env.io;
  platform::CaptureService& capture = env.capture;
  if (!mayCapture(env)) co_return;

  const ContentResult content = co_await shareableContent(capture);
  if (!content) {
    failCapture(io, content.error());
    co_return;
  }
  const platform::ShareableContent noContent;
  const platform::ShareableContent& found = *content ? **content : noContent;
  // Displays the service found but cannot capture: a display request fails
  // with the reason, not as a display that is not there.
  if (kind != "window" && found.displays.empty() && !found.displaysWithheld.empty()) {
    failCapture(io, platform::Error{found.displaysWithheld});
    co_return;
  }
  std::optional<Target> target = resolveTarget(capture, found, kind, id);
  if (!target) {
    fail(io, kind == "window" ? "window_not_found\n" : "display_not_found\n", 4);
    co_return;
  }
  const std::shared_ptr<platform::ContentFilter> filter = std::move(target->filter);
  const Shape shape = shapeFor(*target, maxW, maxH, fps);
  target.reset();

  const std::shared_ptr<platform::StreamConfiguration> config = capture.makeStreamConfiguration();
  configure(*config, shape.size, shape.rate, audio);
  if (env.extensions.audio.mode != base::AudioSelection::Mode::system) config->setAudioSelection(env.extensions.audio);

  const auto latch = std::make_shared<StopLatch>();
  const std::function<void()> requestStop = latch->requestStopCallback();
  // From here on, end of file on standard input stops the stream, also while
  // it is still being set up.
  auto watch = [fd = io.stdinFd, requestStop] { watchStandardInput(fd, requestStop); };
  env.runtime.blocking().submit(exec::Priority::utility, watch);

  const auto output = std::make_shared<CaptureOutput>(requestStop, env.codecs, io.err, io.stdoutFd, WriteFunction{},
                                                      env.extensions.timestamps);
  const std::shared_ptr<platform::Stream> stream = capture.makeStream(filter, *config, output);
  if (std::optional<Error> error = co_await addOutputs(env, stream, output, audio)) {
    failCapture(io, *error);
    co_return;
  }
  // A start given up for a stop ends the command as a stop does, with
  // status 0, but without READY: the capture never ran.
  if (co_await startStream(env, *latch, stream) != Started::yes) co_return;
  writeStatusLine(io.err, readyLine(shape.size, shape.rate, audio));
  std::shared_ptr<StatisticsReporter> reporter;
  if (env.extensions.statistics) {
    reporter = std::make_shared<StatisticsReporter>(stream, output, env.extensions.statisticsPeriod);
    env.runtime.blocking().submit(exec::Priority::utility, [reporter] { reporter->run(); });
  }

  co_await latch->waitForStop(env.runtime.blocking());
  if (reporter) reporter->stop();
  co_await stopStream(env, stream, output);
}

}  // namespace vesk::stream
