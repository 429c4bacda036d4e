#include "stream/capture_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/monotonic_clock.h"
#include "fake/fake_platform.h"
#include "stream_test_support.h"

namespace vesk::stream {
namespace {

using namespace std::chrono_literals;
using fake::ScreenShape;
using platform::StreamOutputType;
using testing::Packet;

// The handler never looks at the stream that calls it.
class UnusedStream : public platform::Stream {
 public:
  std::optional<platform::Error> addStreamOutput(std::shared_ptr<platform::StreamOutput>, StreamOutputType,
                                                 std::shared_ptr<exec::SerialQueue>) override {
    return std::nullopt;
  }
  void startCapture(platform::CompletionWithError completion) override { completion(std::nullopt); }
  void stopCapture(platform::CompletionWithError completion) override { completion(std::nullopt); }
  platform::StreamStatistics statistics() const override { return {}; }
};

// Runs fn on a thread of its own and waits for it; a deadlock ends the test
// binary with a message instead of hanging until the test runner's timeout.
void runOrAbort(const char* what, std::function<void()> fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread t([&] {
    fn();
    done.set_value();
  });
  if (finished.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::abort();
  }
  t.join();
}

class CaptureOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a closed pipe must fail rather than end the test binary
    // (the stream command does the same for the product).
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_GE(pipe_.read.get(), 0);
    ASSERT_NE(err_, nullptr);
  }

  // onStop counts its calls and then runs `alsoOnStop` (if set).
  void makeOutput(WriteFunction write = {}, bool timestamps = false) {
    output_ = std::make_unique<CaptureOutput>(
        [this] {
          ++stops_;
          if (alsoOnStop_) alsoOnStop_();
        },
        codecs_, err_.get(), pipe_.write.get(), std::move(write), timestamps);
  }

  void deliver(std::shared_ptr<platform::SampleBuffer> buffer, StreamOutputType type) {
    output_->didOutputSampleBuffer(stream_, buffer, type);
  }
  void deliverVideo(std::shared_ptr<platform::SampleBuffer> buffer) {
    deliver(std::move(buffer), StreamOutputType::screen);
  }
  void deliverAudio(std::shared_ptr<platform::SampleBuffer> buffer) {
    deliver(std::move(buffer), StreamOutputType::audio);
  }

  // Every packet written so far; ends the output's stream first.
  std::vector<Packet> packets() {
    pipe_.write.close();
    auto split = testing::splitPackets(testing::readToEnd(pipe_.read.get()));
    EXPECT_TRUE(split.has_value()) << "the stream does not end on a packet boundary";
    return split.value_or(std::vector<Packet>{});
  }

  static fake::FakeJpeg jpegOf(const Packet& p) {
    auto j = fake::decodeFakeJpeg(p.payload.data(), p.payload.size());
    EXPECT_TRUE(j.has_value()) << "payload is not one complete (fake) JPEG";
    return j.value_or(fake::FakeJpeg{});
  }

  fake::FakeMediaCodecs codecs_;
  UnusedStream stream_;
  testing::Pipe pipe_ = testing::makePipe();
  testing::File err_{std::tmpfile()};
  std::atomic<int> stops_{0};
  std::function<void()> alsoOnStop_;
  std::unique_ptr<CaptureOutput> output_;
};

TEST_F(CaptureOutputTest, CompleteFramesBecomeVideoPacketsAtTheirOwnSizeAndQuality) {
  makeOutput();
  deliverVideo(fake::makeScreenBuffer(ScreenShape::complete, 64, 36, 0xFF102030));
  deliverVideo(fake::makeScreenBuffer(ScreenShape::complete, 1280, 720, 0xFF405060));

  auto p = packets();
  ASSERT_EQ(p.size(), 2u);
  const std::pair<std::int32_t, std::int32_t> sizes[] = {{64, 36}, {1280, 720}};
  const std::uint32_t colours[] = {0xFF102030, 0xFF405060};
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].kind, 1);
    const fake::FakeJpeg j = jpegOf(p[i]);
    EXPECT_EQ(j.width, sizes[i].first);
    EXPECT_EQ(j.height, sizes[i].second);
    EXPECT_DOUBLE_EQ(j.quality, 0.72);
    EXPECT_EQ(j.firstPixel, colours[i]);
  }
  // One image context (hardware renderer, no intermediate cache) and one
  // colour space, reused for every frame.
  EXPECT_EQ(codecs_.imageContextsMade.load(), 1);
  EXPECT_EQ(codecs_.colorSpacesMade.load(), 1);
  ASSERT_EQ(codecs_.contextOptions.size(), 1u);
  EXPECT_FALSE(codecs_.contextOptions[0].useSoftwareRenderer);
  EXPECT_FALSE(codecs_.contextOptions[0].cacheIntermediates);
  EXPECT_EQ(stops_.load(), 0);
}

TEST_F(CaptureOutputTest, UnusableBuffersAreIgnoredWithoutAWord) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<platform::SampleBuffer>()> make;
    StreamOutputType type;
  };
  auto reported = [](std::int64_t v) { return static_cast<StreamOutputType>(v); };
  const Case cases[] = {
      {"status 1 (idle)", [] { return fake::makeScreenBuffer(ScreenShape::idle); }, StreamOutputType::screen},
      {"status not an integer", [] { return fake::makeScreenBuffer(ScreenShape::statusNotInteger); },
       StreamOutputType::screen},
      {"status missing", [] { return fake::makeScreenBuffer(ScreenShape::statusMissing); }, StreamOutputType::screen},
      {"status as text",
       [] {
         auto b = fake::makeScreenBuffer(ScreenShape::complete);
         (*b->attachments->front())[std::string(platform::kFrameInfoStatus)] = std::string("0");
         return b;
       },
       StreamOutputType::screen},
      {"no attachments", [] { return fake::makeScreenBuffer(ScreenShape::noAttachments); }, StreamOutputType::screen},
      {"empty attachments", [] { return fake::makeScreenBuffer(ScreenShape::emptyAttachments); },
       StreamOutputType::screen},
      {"first entry not a dictionary", [] { return fake::makeScreenBuffer(ScreenShape::notDictionary); },
       StreamOutputType::screen},
      {"a later entry not a dictionary",
       [] {
         auto b = fake::makeScreenBuffer(ScreenShape::complete);
         b->attachments->push_back(std::nullopt);
         return b;
       },
       StreamOutputType::screen},
      {"no pixel buffer", [] { return fake::makeScreenBuffer(ScreenShape::noPixelBuffer); }, StreamOutputType::screen},
      {"invalid screen buffer",
       [] {
         auto b = fake::makeScreenBuffer(ScreenShape::complete);
         b->valid = false;
         return b;
       },
       StreamOutputType::screen},
      {"invalid audio buffer",
       [] {
         auto b = fake::makeAudioBuffer(480, 2, false);
         b->valid = false;
         return b;
       },
       StreamOutputType::audio},
      {"16-bit integer audio", [] { return fake::makeAudioBuffer(480, 2, false, 0, 16); }, StreamOutputType::audio},
      {"screen buffer on the audio path", [] { return fake::makeScreenBuffer(ScreenShape::complete); },
       StreamOutputType::audio},
      {"complete frame of type 2", [] { return fake::makeScreenBuffer(ScreenShape::complete); }, reported(2)},
      {"audio of type 2", [] { return fake::makeAudioBuffer(480, 2, false); }, reported(2)},
      {"complete frame of type -1", [] { return fake::makeScreenBuffer(ScreenShape::complete); }, reported(-1)},
      {"null buffer", [] { return std::shared_ptr<platform::SampleBuffer>(); }, StreamOutputType::screen},
  };
  makeOutput();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(c.make(), c.type);
  }
  EXPECT_TRUE(packets().empty());
  EXPECT_EQ(codecs_.frameEncodes.load(), 0);
  EXPECT_EQ(stops_.load(), 0);
  EXPECT_EQ(testing::fileText(err_.get()), "");
}

TEST_F(CaptureOutputTest, FailedEncodeWritesNothingAndTheNextFrameIsEncoded) {
  makeOutput();
  codecs_.failNextFrameEncodes = 1;
  deliverVideo(fake::makeScreenBuffer(ScreenShape::complete, 64, 36));
  deliverVideo(fake::makeScreenBuffer(ScreenShape::complete, 32, 18));

  auto p = packets();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(jpegOf(p[0]).width, 32);
  EXPECT_EQ(codecs_.frameEncodes.load(), 2);
  EXPECT_EQ(stops_.load(), 0);
}

// Holds the first frame encode open until released.
struct EncodeGate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};

  std::function<void()> hook() {
    return [this] {
      if (calls++ != 0) return;
      entered.set_value();
      released.wait();
    };
  }
};

TEST_F(CaptureOutputTest, FrameArrivingWhileAnotherIsEncodedIsDroppedButAudioFlows) {
  EncodeGate gate;
  codecs_.onFrameEncode = gate.hook();
  makeOutput();
  auto entered = gate.entered.get_future();
  std::thread first([&] { deliverVideo(fake::makeScreenBuffer(ScreenShape::complete, 64, 36)); });
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);

  // Delivered from another thread while the first encode is open: dropped at
  // once, not queued behind it.
  deliverVideo(fake::makeScreenBuffer(ScreenShape::complete, 32, 18));
  EXPECT_EQ(codecs_.frameEncodes.load(), 1);

  // The encode holds no lock, so an audio packet goes out meanwhile.
  deliverAudio(fake::makeAudioBuffer(480, 2, false));
  auto audio = testing::readPacket(pipe_.read.get());
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->kind, 2);

  gate.release.set_value();
  first.join();
  // The flag is cleared after the encode: the next frame is encoded again.
  deliverVideo(fake::makeScreenBuffer(ScreenShape::complete, 48, 28));

  auto p = packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(jpegOf(p[0]).width, 64);
  EXPECT_EQ(jpegOf(p[1]).width, 48);
  EXPECT_EQ(codecs_.frameEncodes.load(), 2);
}

std::uint64_t stampOf(const Packet& p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < p.payload.size(); ++i) v |= std::uint64_t{p.payload[i]} << (8 * i);
  return v;
}

// With timestamps, a buffer's capture time is its stamp, 0 (the clock's
// very start) included; a buffer without one (none, or before the clock's
// start) is stamped as it arrives: for a frame before its encode, which
// here takes a few milliseconds.
TEST_F(CaptureOutputTest, EachPacketIsStampedWithItsCaptureTimeOrItsArrival) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> captured;
    std::optional<std::uint64_t> stamp;  // none: the arrival
  };
  // In the order of one stream's times: its audio times never go back.
  const Case cases[] = {
      {"the clock's start", 0, 0u},
      {"a microsecond after it", 1, 1u},
      {"no capture time", std::nullopt, std::nullopt},
      {"a time before the clock's start", -1, std::nullopt},
      {"a capture time", 1234567890123, 1234567890123u},
  };
  std::atomic<std::int64_t> encodeBegan{0};
  codecs_.onFrameEncode = [&] {
    const std::int64_t began = base::monotonicMicros();
    encodeBegan = began;
    while (base::monotonicMicros() < began + 3000) std::this_thread::yield();
  };
  makeOutput({}, true);
  struct Sent {
    std::int64_t before, after, encodeBegan;
  };
  std::vector<Sent> sent;
  for (const Case& c : cases) {
    for (const bool video : {true, false}) {
      auto buffer =
          video ? fake::makeScreenBuffer(ScreenShape::complete, 64, 36) : fake::makeAudioBuffer(480, 2, false);
      buffer->presentationTime = c.captured;
      encodeBegan = -1;
      const std::int64_t before = base::monotonicMicros();
      video ? deliverVideo(buffer) : deliverAudio(buffer);
      sent.push_back({before, base::monotonicMicros(), encodeBegan.load()});
    }
  }
  const auto p = packets();
  ASSERT_EQ(p.size(), 4 * std::size(cases));
  for (std::size_t i = 0; i < 2 * std::size(cases); ++i) {
    const Case& c = cases[i / 2];
    const bool video = i % 2 == 0;
    SCOPED_TRACE(std::string(c.what) + (video ? ", a frame" : ", audio"));
    ASSERT_EQ(p[2 * i].kind, 3);
    ASSERT_EQ(p[2 * i].payload.size(), 8u);
    EXPECT_EQ(p[2 * i + 1].kind, video ? 1 : 2);
    const std::uint64_t stamp = stampOf(p[2 * i]);
    if (c.stamp) {
      EXPECT_EQ(stamp, *c.stamp);
      continue;
    }
    EXPECT_GE(stamp, static_cast<std::uint64_t>(sent[i].before));
    EXPECT_LE(stamp, static_cast<std::uint64_t>(sent[i].after));
    if (video) {
      ASSERT_GE(sent[i].encodeBegan, 0) << "not encoded";
      EXPECT_LE(stamp, static_cast<std::uint64_t>(sent[i].encodeBegan)) << "stamped after its encode";
    }
  }
}

TEST_F(CaptureOutputTest, StereoFloatAudioBecomesOneAudioPacket) {
  makeOutput();
  deliverAudio(fake::makeAudioBuffer(480, 2, false));
  deliverAudio(fake::makeAudioBuffer(480, 2, true));

  auto p = packets();
  ASSERT_EQ(p.size(), 2u);
  for (const Packet& packet : p) {
    EXPECT_EQ(packet.kind, 2);
    ASSERT_EQ(packet.payload.size(), 3840u);
    float last[2];
    std::memcpy(last, packet.payload.data() + 479 * 8, sizeof last);
    EXPECT_EQ(last[0], fake::sampleValue(479, 0));
    EXPECT_EQ(last[1], fake::sampleValue(479, 1));
  }
  EXPECT_EQ(codecs_.frameEncodes.load(), 0);
}

TEST_F(CaptureOutputTest, EachAudioPacketCarriesOnlyItsOwnBlock) {
  // The output makes every payload in one buffer it keeps: a longer block
  // before a shorter one must not lengthen the shorter one's packet or lend
  // it samples, and a refused block in between sends nothing.
  // (Small enough that three packets of the longest block still fit in the
  // pipe, so that an output that got it wrong fails instead of blocking.)
  auto marked = fake::makeAudioBuffer(2000, 2, true);
  for (auto& d : marked->audioData) std::fill(d.begin(), d.end(), std::uint8_t{0xA5});
  const std::int64_t framesOfPackets[] = {2000, 480, 1};
  makeOutput();
  deliverAudio(marked);
  deliverAudio(fake::makeAudioBuffer(480, 2, false));
  deliverAudio(fake::makeAudioBuffer(2000, 2, false, 0, 16));
  deliverAudio(fake::makeAudioBuffer(1, 1, false));

  auto p = packets();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].payload, std::vector<std::uint8_t>(2000 * 8, 0xA5));
  for (std::size_t k = 1; k < p.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(p[k].kind, 2);
    ASSERT_EQ(p[k].payload.size(), static_cast<std::size_t>(framesOfPackets[k]) * 8);
    const std::uint32_t rightChannel = k == 1 ? 1 : 0;
    for (std::int64_t i = 0; i < framesOfPackets[k]; ++i) {
      float frame[2];
      std::memcpy(frame, p[k].payload.data() + i * 8, sizeof frame);
      ASSERT_EQ(frame[0], fake::sampleValue(i, 0)) << "frame " << i;
      ASSERT_EQ(frame[1], fake::sampleValue(i, rightChannel)) << "frame " << i;
    }
  }
}

TEST_F(CaptureOutputTest, AudioTimesNeverGoBack) {
  // The backends' times for blocks in a row: one a new timing snapshot puts
  // before the block sent just before, one without a time (stamped at its
  // arrival) and one timed as played after it, which lies earlier.
  const std::optional<std::int64_t> times[] = {5000, 4800, 9000, std::nullopt, 20000};
  output_ = std::make_unique<CaptureOutput>([] {}, codecs_, err_.get(), pipe_.write.get(), WriteFunction{}, true);
  const std::uint64_t before = static_cast<std::uint64_t>(base::monotonicMicros());
  for (const auto& t : times) {
    auto b = fake::makeAudioBuffer(48, 2, false);
    b->presentationTime = t;
    deliverAudio(b);
  }
  const auto p = packets();
  ASSERT_EQ(p.size(), 2 * std::size(times));
  std::vector<std::uint64_t> stamps;
  for (std::size_t i = 0; i < p.size(); i += 2) {
    ASSERT_EQ(p[i].kind, 3);
    ASSERT_EQ(p[i].payload.size(), 8u);
    EXPECT_EQ(p[i + 1].kind, 2);
    std::uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | p[i].payload[static_cast<std::size_t>(k)];
    stamps.push_back(v);
  }
  EXPECT_EQ(stamps[0], 5000u);
  EXPECT_EQ(stamps[1], 5000u);
  EXPECT_EQ(stamps[2], 9000u);
  EXPECT_GE(stamps[3], before);
  EXPECT_EQ(stamps[4], stamps[3]);
}

TEST_F(CaptureOutputTest, AfterTheReaderGoesAwayEveryPacketAsksToStopAndWritesNothing) {
  std::atomic<int> writeCalls{0};
  makeOutput([&](int fd, const void* bytes, std::size_t count) {
    ++writeCalls;
    return ::write(fd, bytes, count);
  });
  deliverVideo(fake::makeScreenBuffer(ScreenShape::complete));
  ASSERT_TRUE(testing::readPacket(pipe_.read.get()).has_value());
  EXPECT_EQ(stops_.load(), 0);

  pipe_.read.close();
  deliverVideo(fake::makeScreenBuffer(ScreenShape::complete));
  EXPECT_EQ(stops_.load(), 1);
  const int callsWhenBroken = writeCalls.load();

  struct Step {
    const char* name;
    std::function<void()> deliver;
    int stopsAfter;
  };
  const Step steps[] = {
      {"audio", [&] { deliverAudio(fake::makeAudioBuffer(480, 2, false)); }, 2},
      {"idle frame: no packet, no stop", [&] { deliverVideo(fake::makeScreenBuffer(ScreenShape::idle)); }, 2},
      {"16-bit audio: no packet, no stop", [&] { deliverAudio(fake::makeAudioBuffer(480, 2, false, 0, 16)); }, 2},
      {"complete frame", [&] { deliverVideo(fake::makeScreenBuffer(ScreenShape::complete)); }, 3},
      {"audio again", [&] { deliverAudio(fake::makeAudioBuffer(10, 1, true)); }, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.deliver();
    EXPECT_EQ(stops_.load(), s.stopsAfter);
    EXPECT_EQ(writeCalls.load(), callsWhenBroken);
  }
  // Frames are still encoded once the output is broken; only the writes stop.
  EXPECT_EQ(codecs_.frameEncodes.load(), 3);
}

TEST_F(CaptureOutputTest, StopFromTheServiceWritesOneLineBeforeAskingToStop) {
  struct Case {
    std::string description;
    std::string line;
  };
  const Case cases[] = {
      {"The display was disconnected", "vesk-capture stopped: The display was disconnected\n"},
      {"", "vesk-capture stopped: \n"},
      // A description must not break the one-line-per-status rule of the
      // error stream, nor end the line early.
      {"lost\nREADY 1280x720@30 audio=0", "vesk-capture stopped: lost READY 1280x720@30 audio=0\n"},
      {"a\r\nb", "vesk-capture stopped: a  b\n"},
      {std::string("nul\0byte", 8), "vesk-capture stopped: nul byte\n"},
  };
  std::string written;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string seenAtStop;
    alsoOnStop_ = [&] { seenAtStop = testing::fileText(err_.get()); };
    makeOutput();
    const int stopsBefore = stops_.load();
    output_->didStopWithError(stream_, platform::Error{c.description});
    written += c.line;
    EXPECT_EQ(stops_.load(), stopsBefore + 1);
    EXPECT_EQ(seenAtStop, written);
  }
  EXPECT_TRUE(packets().empty());
}

TEST_F(CaptureOutputTest, OnStopRunsWithNoLockHeldSoItMayCallBackIn) {
  // An onStop that hands the output more buffers: had the handler or its
  // writer kept a lock across the call, these would deadlock.
  std::atomic<int> depth{0};
  alsoOnStop_ = [&] {
    if (depth++ != 0) return;
    deliverVideo(fake::makeScreenBuffer(ScreenShape::complete));
    deliverAudio(fake::makeAudioBuffer(480, 2, false));
    output_->didStopWithError(stream_, platform::Error{"nested"});
  };
  makeOutput();
  pipe_.read.close();

  runOrAbort("onStop from the video path", [&] { deliverVideo(fake::makeScreenBuffer(ScreenShape::complete)); });
  // The outer failed write, the nested audio write and the nested service stop.
  EXPECT_EQ(stops_.load(), 3);
  // The nested frame came while the outer one was still being handled.
  EXPECT_EQ(codecs_.frameEncodes.load(), 1);

  depth = 0;
  runOrAbort("onStop from the audio path", [&] { deliverAudio(fake::makeAudioBuffer(480, 2, false)); });
  EXPECT_EQ(stops_.load(), 7);
  EXPECT_EQ(codecs_.frameEncodes.load(), 2);

  depth = 0;
  runOrAbort("onStop from the service stop", [&] { output_->didStopWithError(stream_, platform::Error{"outer"}); });
  EXPECT_EQ(stops_.load(), 11);
}

TEST_F(CaptureOutputTest, ReaderThatStopsReadingHoldsBackTheCallersInsteadOfQueueing) {
  makeOutput();
  EncodeGate gate;  // only to learn when the frame has reached its encode
  gate.release.set_value();
  codecs_.onFrameEncode = gate.hook();

  // An audio block far larger than the pipe: the writer holds its lock from
  // the first byte of the packet until the last, which cannot go before the
  // reader reads.
  ASSERT_GT(::fcntl(pipe_.read.get(), F_SETPIPE_SZ, 4096), 0);
  std::atomic<bool> audioDone{false}, videoDone{false};
  std::thread audio([&] {
    deliverAudio(fake::makeAudioBuffer(48000, 2, false));
    audioDone = true;
  });
  while (testing::pendingBytes(pipe_.read.get()) == 0) std::this_thread::yield();

  // A frame from the video queue: encoded, then held at the writer.
  auto entered = gate.entered.get_future();
  std::thread video([&] {
    deliverVideo(fake::makeScreenBuffer(ScreenShape::complete, 64, 36));
    videoDone = true;
  });
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);

  // While that frame waits, newer frames are dropped at once: nothing piles
  // up in memory behind a slow reader.
  for (int i = 0; i < 5; ++i) deliverVideo(fake::makeScreenBuffer(ScreenShape::complete, 32, 18));
  EXPECT_EQ(codecs_.frameEncodes.load(), 1);
  EXPECT_FALSE(audioDone.load());
  EXPECT_FALSE(videoDone.load());

  std::vector<std::uint8_t> bytes;
  std::thread reader([&] { bytes = testing::readToEnd(pipe_.read.get()); });
  audio.join();
  video.join();
  pipe_.write.close();
  reader.join();

  auto p = testing::splitPackets(bytes);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].kind, 2);
  EXPECT_EQ((*p)[0].payload.size(), 48000u * 8);
  EXPECT_EQ((*p)[1].kind, 1);
  EXPECT_EQ(jpegOf((*p)[1]).width, 64);
  EXPECT_EQ(stops_.load(), 0);
}

}  // namespace
}  // namespace vesk::stream
