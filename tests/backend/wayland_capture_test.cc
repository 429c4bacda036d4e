// The Wayland capture engine against a private headless sway (run as user
// 65534, which sway needs when started by root): the connection's view of
// the output, still images, and streams that send one complete frame of a
// static screen, then only idle ones, never more than queueDepth at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exec/serial_queue.h"
#include "platform/pulse/pulse_audio_source.h"
#include "platform/wayland/wayland_capture_service.h"
#include "platform/wayland/wayland_stream.h"
#include "platform/wayland/wayland_types.h"
#include "platform/wayland_client/unix_socket.h"
#include "platform/wayland_client/wayland_connection.h"

namespace vesk::platform::wayland {
namespace {

using wayland_client::connectUnixSocket;
using wayland_client::displayIdForOutputName;
using wayland_client::HandedSocket;

using namespace std::chrono_literals;

// With only a display given, the runtime directory is empty and there is no handed socket, so the
// connection is made by display alone.
CompositorAddress addressOf(std::string display, std::string runtimeDirectory = {},
                            std::shared_ptr<HandedSocket> handed = nullptr) {
  CompositorAddress a;
  a.display = std::move(display);
  a.runtimeDirectory = std::move(runtimeDirectory);
  a.handedSocket = std::move(handed);
  return a;
}

// Takes one pixel in blue, green, red, alpha order, so #306090 is compared as 90, 60, 30. Each
// colour may be off by up to 7, which leaves room for rounding in scaling; alpha must be exactly
// 0xff.
bool isBackground(const std::uint8_t* bgra) {
  return std::abs(bgra[0] - 0x90) < 8 && std::abs(bgra[1] - 0x60) < 8 && std::abs(bgra[2] - 0x30) < 8 &&
         bgra[3] == 0xff;
}

// sway on a 1280x720 headless output painted #306090, in a runtime
// directory of its own that is removed afterwards.
class HeadlessSway {
 public:
  // Returns once the background can be captured, or quietly when a step fails or the wait runs
  // out. Nothing is reported here: the tests notice when their own connection fails, and print
  // log().
  HeadlessSway() {
    char tmpl[] = "/tmp/vesk-wl-backend.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    // mkdtemp makes a directory only its owner may enter, so it has to belong to the user sway
    // runs as, who creates the socket in it.
    if (::chown(dir_.c_str(), 65534, 65534) != 0) return;
    // The stream is a temporary, closed at the end of the statement, so the config is complete on
    // disk before sway starts.
    std::ofstream(dir_ + "/config") << "output HEADLESS-1 resolution 1280x720 position 0,0 bg #306090 solid_color\n"
                                       "xwayland disable\n";
    // This is the whole environment of the child; nothing is inherited, so the display variables
    // of the session running the tests can't reach sway.
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                    "XDG_RUNTIME_DIR=" + dir_,
                                    "HOME=" + dir_,
                                    "WLR_BACKENDS=headless",
                                    "WLR_RENDERER=pixman",
                                    "WLR_LIBINPUT_NO_DEVICES=1"};
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sway",
                                     "-c",      dir_ + "/config"};
    // These pointers lead into the strings of argv and env, which must stay unchanged until the
    // spawn has returned. Both arrays end with a null pointer, as exec requires.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added: stdout is opened on the log first, then
    // stderr is duplicated from it, so log() returns both.
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/sway.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // sway runs as another user, who may not enter the build tree.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    // setpriv replaces itself with sway, so pid_ is sway's own pid and the destructor's signal
    // reaches it. On failure pid_ is set to -1, which skips both the wait below and the kill.
    if (posix_spawnp(&pid_, "setpriv", &actions, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // At most 200 rounds with 20 ms of sleep each, so about 4 s plus the time spent connecting and
    // capturing.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (std::filesystem::exists(dir_ + "/wayland-1")) {
        // Up once swaybg (a client of sway's) has painted the background.
        auto c = Connection::open(address(), 2000ms);
        // An output is usable only once its name is known, because the filter below picks it by
        // name.
        if (c && !(*c)->outputs().empty() && !(*c)->outputs().front()->name.empty()) {
          OutputSnapshots snapshots(**c);
          StreamConfiguration::Settings s;
          s.width = 64;
          s.height = 36;
          WaylandContentFilter f;
          f.display.name = (*c)->outputs().front()->name;
          const auto image = snapshots.capture(f, s);
          // Row 18, pixel 32 is the middle of the 64x36 image, at 4 bytes per pixel.
          if (image && isBackground((*image)->pixels().data + (*image)->pixels().bytesPerRow * 18 + 4 * 32)) return;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;
  ~HeadlessSway() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // sway is reaped before its directory is removed, so it can't write there any more during
      // the removal.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // An absolute socket path, which libwayland takes as it is.
  std::string socket() const { return dir_ + "/wayland-1"; }
  CompositorAddress address() const { return addressOf(socket()); }
  std::string log() const {
    std::ifstream f(dir_ + "/sway.log");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// Keeps every screen buffer it gets (until released) and their statuses.
class HoldingOutput final : public StreamOutput {
 public:
  // Runs on the stream's output queue while the test thread reads the same fields, so the results
  // are stored under the mutex. The pixels are examined before it is taken.
  void didOutputSampleBuffer(Stream&, const std::shared_ptr<SampleBuffer>& buffer, StreamOutputType type) override {
    if (type != StreamOutputType::screen) return;
    const auto* attachments = buffer->sampleAttachmentsArray();
    // Stays -1 if the buffer carries no status, which matches neither complete (0) nor idle (1)
    // and so upsets the counts in the tests.
    std::int64_t status = -1;
    if (attachments != nullptr && !attachments->empty() && attachments->front()) {
      const auto it = attachments->front()->find(kFrameInfoStatus);
      if (it != attachments->front()->end()) status = std::get<std::int64_t>(it->second);
    }
    bool background = false;
    if (const auto* image = buffer->imageBuffer()) {
      const PixelView v = image->pixels();
      // The size is compared first, so the middle pixel (320, 180) is read only from an image that
      // contains it.
      background = v.width == 640 && v.height == 360 && isBackground(v.data + v.bytesPerRow * 180 + 4 * 320);
    }
    const std::lock_guard lock(mutex);
    statuses.push_back(status);
    if (status == 0) completeShowedBackground.push_back(background);
    // A kept reference prevents the buffer from going back to the stream, which is how a test uses
    // up the queue depth.
    if (hold) held.push_back(buffer);
    changed.notify_all();
  }
  // Guards the fields below once a stream runs; hold may be set without it before the capture
  // starts.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int64_t> statuses;
  std::vector<bool> completeShowedBackground;
  std::vector<std::shared_ptr<SampleBuffer>> held;
  bool hold = false;
};

// Ignores a stop with an error; the tests judge a stream by its completions and the frames it
// delivers.
class NoDelegate final : public StreamDelegate {
 public:
  void didStopWithError(Stream&, const Error&) override {}
};

std::shared_ptr<const WaylandContentFilter> displayFilter() {
  auto f = std::make_shared<WaylandContentFilter>();
  f->display.name = "HEADLESS-1";
  f->display.displayID = displayIdForOutputName("HEADLESS-1");
  return f;
}

StreamConfiguration::Settings settings(int w, int h, int depth) {
  StreamConfiguration::Settings s;
  s.width = w;
  s.height = h;
  s.queueDepth = depth;
  // One thirtieth of a second between frames, so at most about 30 a second; the waits in the tests
  // are reckoned from this.
  s.minimumFrameInterval = MediaTime{1, 30};
  return s;
}

// Turns an asynchronous start or stop into a blocking call. An empty result means success, hence
// the ASSERT_FALSE around it; a completion that does not come within 10 s is returned as an error,
// so a hang becomes a failed test.
std::optional<Error> run(const std::function<void(CompletionWithError)>& op) {
  std::promise<std::optional<Error>> p;
  auto f = p.get_future();
  op([&p](std::optional<Error> e) { p.set_value(std::move(e)); });
  if (f.wait_for(10s) != std::future_status::ready) return Error{"no completion"};
  return f.get();
}

TEST(WaylandCaptureTest, TheConnectionDescribesTheOutput) {
  HeadlessSway sway;
  auto c = Connection::open(sway.address(), 3000ms);
  ASSERT_TRUE(c.has_value()) << c.error().localizedDescription << sway.log();
  ASSERT_NE((*c)->screencopy(), nullptr);
  ASSERT_EQ((*c)->outputs().size(), 1U);
  const Output& o = *(*c)->outputs().front();
  EXPECT_EQ(o.name, "HEADLESS-1");
  EXPECT_EQ(o.x, 0);
  EXPECT_EQ(o.y, 0);
  EXPECT_EQ(o.pointWidth(), 1280);
  EXPECT_EQ(o.pointHeight(), 720);
  // The lookup must return the very object in the list, not an equal copy, and null for an unknown
  // name.
  EXPECT_EQ((*c)->findOutput("HEADLESS-1"), &o);
  EXPECT_EQ((*c)->findOutput("HEADLESS-2"), nullptr);
}

// A descriptor handed over ($WAYLAND_SOCKET) serves the first connection
// only, as libwayland would take it once: later ones, also of a copy of the
// address, connect by name. A value that names no open descriptor fails
// every time, saying why.
TEST(WaylandCaptureTest, AHandedSocketServesTheFirstConnectionOnly) {
  HeadlessSway sway;
  auto handed = connectUnixSocket(sway.socket(), std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(handed.has_value()) << handed.error().localizedDescription << sway.log();
  // Neither the display name nor the directory exists, so only the handed descriptor can make a
  // connection succeed. Its number is passed as decimal text, the form it has in the environment
  // variable.
  const CompositorAddress address = addressOf("wayland-vesk-absent", "/nonexistent-vesk-runtime",
                                              std::make_shared<HandedSocket>(std::to_string(handed->release())));
  auto first = Connection::open(address, 3000ms);
  ASSERT_TRUE(first.has_value()) << first.error().localizedDescription << sway.log();
  EXPECT_NE((*first)->screencopy(), nullptr);
  EXPECT_EQ((*first)->outputs().size(), 1U);
  // The copy shares the HandedSocket through its shared pointer, so the descriptor is spent for
  // both. The second open falls back to the name, and its error must mention it.
  const CompositorAddress copy = address;
  const auto second = Connection::open(copy, 500ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().localizedDescription.find("wayland-vesk-absent"), std::string::npos)
      << second.error().localizedDescription;

  struct Case {
    const char* value;
    const char* reason;
  };
  for (const Case& c : {Case{"", "WAYLAND_SOCKET is not usable"}, Case{"7x", "WAYLAND_SOCKET is not usable"},
                        Case{"99999", "Bad file descriptor"}}) {
    // The display is sway's working socket, so an open that fell back to it would succeed; the
    // failure shows that an unusable value is not skipped.
    const CompositorAddress bad = addressOf(sway.socket(), "", std::make_shared<HandedSocket>(c.value));
    // The second attempt shows that a failure does not use the value up, which would let the next
    // open connect by name.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto r = Connection::open(bad, 500ms);
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_NE(r.error().localizedDescription.find(c.reason), std::string::npos)
          << c.value << ": " << r.error().localizedDescription;
    }
  }
}

TEST(WaylandCaptureTest, AStillImageIsTheOutputAtTheAskedSize) {
  HeadlessSway sway;
  auto c = Connection::open(sway.address(), 3000ms);
  ASSERT_TRUE(c.has_value()) << c.error().localizedDescription << sway.log();
  OutputSnapshots snapshots(**c);
  const auto image = snapshots.capture(*displayFilter(), settings(320, 180, 1));
  ASSERT_TRUE(image.has_value()) << image.error().localizedDescription;
  const PixelView v = (*image)->pixels();
  ASSERT_EQ(v.width, 320);
  ASSERT_EQ(v.height, 180);
  // The first pixel, the last one and the middle: a wrong row stride or an image filled only in
  // part would show at one of them.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{319, 179}, std::pair{160, 90}}) {
    EXPECT_TRUE(isBackground(v.data + v.bytesPerRow * y + 4 * x)) << x << "," << y;
  }
  // Only the name changes while the displayID still belongs to HEADLESS-1, so the name decides
  // which output is captured.
  WaylandContentFilter gone = *displayFilter();
  gone.display.name = "HEADLESS-9";
  const auto missing = snapshots.capture(gone, settings(320, 180, 1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().localizedDescription, "display HEADLESS-9 is no longer available");
}

TEST(WaylandCaptureTest, AStaticScreenGivesOneCompleteFrameThenIdleOnes) {
  HeadlessSway sway;
  auto stream = makeWaylandStream(sway.address(), displayFilter(), settings(640, 360, 3),
                                  std::make_shared<NoDelegate>(), std::make_shared<pulse::PulseAudioSource>());
  auto output = std::make_shared<HoldingOutput>();
  auto queue = std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);
  ASSERT_FALSE(stream->addStreamOutput(output, StreamOutputType::screen, queue));
  ASSERT_FALSE(run([&](CompletionWithError done) { stream->startCapture(std::move(done)); }));
  {
    std::unique_lock lock(output->mutex);
    // Ten frames take about a third of a second at 30 a second, so 5 s leaves ample room for a
    // slow machine. The wait gives up the lock while it sleeps, or no frame could be recorded.
    ASSERT_TRUE(output->changed.wait_for(lock, 5s, [&] { return output->statuses.size() >= 10; }))
        << output->statuses.size() << " frames";
  }
  ASSERT_FALSE(run([&](CompletionWithError done) { stream->stopCapture(std::move(done)); }));
  const std::lock_guard lock(output->mutex);
  EXPECT_EQ(output->statuses.front(), 0) << "the first frame is complete";
  EXPECT_EQ(std::count(output->statuses.begin(), output->statuses.end(), 0), 1) << "nothing changed after it";
  // With the count above, every status is accounted for: of 10 frames, one is 0 and nine are 1, so
  // a missing or different status fails here.
  EXPECT_EQ(std::count(output->statuses.begin(), output->statuses.end(), 1),
            static_cast<long>(output->statuses.size()) - 1);
  ASSERT_EQ(output->completeShowedBackground.size(), 1U);
  EXPECT_TRUE(output->completeShowedBackground.front());
}

TEST(WaylandCaptureTest, NoMoreThanQueueDepthBuffersAreOut) {
  HeadlessSway sway;
  auto stream = makeWaylandStream(sway.address(), displayFilter(), settings(640, 360, 2),
                                  std::make_shared<NoDelegate>(), std::make_shared<pulse::PulseAudioSource>());
  auto output = std::make_shared<HoldingOutput>();
  // Set before the capture starts, so that even the first buffer is kept.
  output->hold = true;
  auto queue = std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);
  ASSERT_FALSE(stream->addStreamOutput(output, StreamOutputType::screen, queue));
  ASSERT_FALSE(run([&](CompletionWithError done) { stream->startCapture(std::move(done)); }));
  std::this_thread::sleep_for(600ms);  // about 18 frame times
  {
    const std::lock_guard lock(output->mutex);
    // Exactly the queue depth of 2: both buffers went out, and in some 16 further frame times no
    // third one did.
    EXPECT_EQ(output->statuses.size(), 2U) << "every buffer is held: no frame can go out";
    // Dropping the references returns both buffers, and with hold off later ones are let go as
    // soon as they are recorded.
    output->held.clear();  // two buffers back: frames flow again
    output->hold = false;
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(run([&](CompletionWithError done) { stream->stopCapture(std::move(done)); }));
  const std::lock_guard lock(output->mutex);
  // Two frames came before the release, so at least three more must have arrived in the 300 ms
  // since, which is about 9 frame times.
  EXPECT_GT(output->statuses.size(), 4U);
}

TEST(WaylandCaptureTest, AStreamOfAnOutputThatIsNotThereDoesNotStart) {
  HeadlessSway sway;
  // displayFilter() returns a filter that can't be changed, so a copy is made to rename the
  // display.
  auto filter = std::make_shared<WaylandContentFilter>(*displayFilter());
  filter->display.name = "HEADLESS-9";
  auto stream = makeWaylandStream(sway.address(), filter, settings(640, 360, 3), std::make_shared<NoDelegate>(),
                                  std::make_shared<pulse::PulseAudioSource>());
  // Creating the stream for an absent output does not fail; the error arrives through the
  // completion of startCapture, with the same words as for a still image.
  const auto error = run([&](CompletionWithError done) { stream->startCapture(std::move(done)); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->localizedDescription, "display HEADLESS-9 is no longer available");
}

}  // namespace
}  // namespace vesk::platform::wayland
