// The tool's own environment variables on a private desktop: a host that sets
// none (or sets them to their defaults) sees exactly what it always saw; a
// bad one fails clearly; the list options and timestamps do what they say.

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "media.h"
#include "services.h"

namespace vesk::e2e {
namespace {

constexpr std::uint8_t kTimestampPacket = 3;

// The defaults, spelled out, and the clients' own variable.
Env withDefaultsSpelledOut(Env env) {
  return env.set("VESK_CAPTURE_TIMESTAMPS", "0")
      .set("VESK_CAPTURE_STATS", "0")
      .set("VESK_CAPTURE_THUMBNAILS", "1")
      .set("VESK_CAPTURE_THUMBNAIL_SIZE", "320x180")
      .set("VESK_CAPTURE_AUDIO", "system")
      .set("VESK_CAPTURE_PATH", VESK_CAPTURE_PATH);
}

std::uint64_t monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::uint64_t littleEndian64(const Bytes& b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < b.size(); ++i) v |= std::uint64_t{b[i]} << (8 * i);
  return v;
}

std::vector<std::string> displayStream(bool audio) {
  return {"stream", "display", "0", "640", "360", "30", audio ? "1" : "0"};
}

// The READY line, the first frame, and the kinds of every packet of a short
// stream with the tone playing.
struct Recorded {
  std::vector<std::string> errLines;
  Bytes firstFrame;
  std::vector<std::uint8_t> kinds;
  std::optional<ExitStatus> status;
};

Recorded record(const Env& env) {
  Recorded r;
  CaptureStream s(displayStream(true), env);
  EXPECT_TRUE(s.pumpUntil([&] { return s.frameCount() >= 1 && s.audioFrameCount() >= 9600; }, Millis(12000)))
      << s.frameCount() << " frames, " << s.audioFrameCount() << " audio frames; " << s.errText();
  s.closeStdin();
  r.status = s.waitExit(Millis(3000));
  r.errLines = s.errLines();
  for (const Packet& p : s.packets()) r.kinds.push_back(p.kind);
  if (const auto frames = s.frames(); !frames.empty()) r.firstFrame = frames.front()->payload;
  EXPECT_EQ(s.pendingBytes(), 0u);
  return r;
}

TEST(Extensions, TheDefaultsSpelledOutChangeNothingOfListOrStream) {
  Desktop d({.tone = true});
  d.addWindow({.title = "Still", .rgb = 0x20a040, .width = 500, .height = 300, .x = 100, .y = 100});

  const auto plain = runCapture({"list"}, d.env());
  const auto spelled = runCapture({"list"}, withDefaultsSpelledOut(d.env()));
  ASSERT_TRUE(plain.status && plain.status->isExit(0));
  ASSERT_TRUE(spelled.status && spelled.status->isExit(0));
  EXPECT_EQ(spelled.out, plain.out);
  EXPECT_EQ(spelled.err, plain.err);
  EXPECT_NE(plain.out.find("data:image/jpeg;base64,"), std::string::npos);

  const Recorded a = record(d.env());
  const Recorded b = record(withDefaultsSpelledOut(d.env()));
  for (const Recorded* r : {&a, &b}) {
    ASSERT_TRUE(r->status && r->status->isExit(0));
    EXPECT_EQ(r->errLines, std::vector<std::string>{"READY 640x360@30 audio=1"});
    for (const std::uint8_t kind : r->kinds) EXPECT_TRUE(kind == kVideoPacket || kind == kAudioPacket) << int{kind};
  }
  // Nothing on the screen moves: the same first frame, byte for byte.
  EXPECT_FALSE(a.firstFrame.empty());
  EXPECT_EQ(b.firstFrame, a.firstFrame);
}

TEST(Extensions, AVariableTheToolCannotFollowFailsClearly) {
  Desktop d;
  Env env = d.env();
  env.set("VESK_CAPTURE_THUMBNAIL_SIZE", "huge");
  const auto list = runCapture({"list"}, env);
  ASSERT_TRUE(list.status && list.status->isExit(0));
  EXPECT_EQ(list.out, R"({"ok":false,"permissionDenied":false,"error":"VESK_CAPTURE_THUMBNAIL_SIZE: \"huge\" is not )"
                      R"(<width>x<height> in pixels","sources":[]})"
                      "\n");
  EXPECT_EQ(list.err, "");

  env.unset("VESK_CAPTURE_THUMBNAIL_SIZE").set("VESK_CAPTURE_AUDIO_LATENCY", "1");
  const auto stream = runCapture(displayStream(false), env);
  ASSERT_TRUE(stream.status);
  EXPECT_TRUE(stream.status->isExit(5)) << stream.status->describe();
  EXPECT_EQ(stream.err, "capture_error: VESK_CAPTURE_AUDIO_LATENCY: not a variable vesk-capture knows\n");
  EXPECT_EQ(stream.out, "");

  // Any other command line still prints the usage line.
  const auto usage = runCapture({"lists"}, env);
  ASSERT_TRUE(usage.status && usage.status->isExit(2));
  EXPECT_EQ(usage.err.rfind("usage: vesk-capture list", 0), 0u) << usage.err;
}

// list has no audio, but still refuses an audio selection it cannot read;
// a good one changes nothing of its line.
TEST(Extensions, TheAudioSelectionIsCheckedByBothCommands) {
  Desktop d;
  Env env = d.env();
  const auto plain = runCapture({"list"}, env);
  ASSERT_TRUE(plain.status && plain.status->isExit(0));
  env.set("VESK_CAPTURE_AUDIO", "exclude:1," + std::to_string(::getpid()));
  const auto good = runCapture({"list"}, env);
  ASSERT_TRUE(good.status && good.status->isExit(0));
  EXPECT_EQ(good.out.substr(0, 12), R"({"ok":true,")") << good.out.substr(0, 200);
  EXPECT_EQ(nlohmann::json::parse(good.out)["sources"].size(), nlohmann::json::parse(plain.out)["sources"].size());
  EXPECT_EQ(good.err, "");

  env.set("VESK_CAPTURE_AUDIO", "exclude:me");
  const std::string why =
      R"(VESK_CAPTURE_AUDIO: "exclude:me" has a process id that is not a number from 1 to 2147483647 (entry 1))";
  const auto list = runCapture({"list"}, env);
  ASSERT_TRUE(list.status && list.status->isExit(0));
  EXPECT_EQ(nlohmann::json::parse(list.out)["error"], why);
  for (const bool audio : {false, true}) {
    const auto stream = runCapture(displayStream(audio), env);
    ASSERT_TRUE(stream.status);
    EXPECT_TRUE(stream.status->isExit(5)) << stream.status->describe();
    EXPECT_EQ(stream.err, "capture_error: " + why + "\n");
    EXPECT_EQ(stream.out, "");
  }
}

TEST(Extensions, ListWithoutThumbnailsOrInALargerBox) {
  Desktop d;
  const TestWindow& w = d.addWindow({.title = "Wide", .width = 1000, .height = 500, .x = 20, .y = 20});
  auto listWith = [&](const std::string& name, const std::string& value) {
    Env env = d.env();
    env.set(name, value);
    const auto r = runCapture({"list"}, env);
    EXPECT_TRUE(r.status && r.status->isExit(0));
    return nlohmann::json::parse(r.out);
  };

  const auto none = listWith("VESK_CAPTURE_THUMBNAILS", "0");
  ASSERT_TRUE(none.at("ok").get<bool>()) << none.dump();
  ASSERT_GE(none.at("sources").size(), 2u);
  for (const auto& s : none.at("sources")) EXPECT_EQ(s.at("thumb"), "") << s.dump();

  const auto large = listWith("VESK_CAPTURE_THUMBNAIL_SIZE", "641x641");  // 640x640, sides even
  ASSERT_TRUE(large.at("ok").get<bool>()) << large.dump();
  bool sawWindow = false;
  for (const auto& s : large.at("sources")) {
    const std::string thumb = s.at("thumb").get<std::string>();
    const auto bytes = decodeBase64(std::string_view(thumb).substr(std::string("data:image/jpeg;base64,").size()));
    ASSERT_TRUE(bytes) << s.dump().substr(0, 200);
    const auto size = jpegFrameSize(*bytes);
    ASSERT_TRUE(size);
    if (s.at("kind") == "display") {
      EXPECT_EQ(*size, (Size{640, 360}));  // the 1280x720 screen
    }
    if (s.at("kind") == "window" && s.at("id") == w.id()) {
      sawWindow = true;
      EXPECT_EQ(*size, (Size{640, 320}));
    }
  }
  EXPECT_TRUE(sawWindow);
}

// Every packet of a stream with timestamps comes right after a timestamp
// packet: 8 bytes of monotonic microseconds, between the start and the end
// of the run and never going back within one kind.
TEST(Extensions, TimestampsPrecedeEveryPacket) {
  Desktop d({.tone = true});
  d.addWindow({.width = 400, .height = 300, .animate = true});
  Env env = d.env();
  env.set("VESK_CAPTURE_TIMESTAMPS", "1");
  const std::uint64_t started = monotonicMicros();
  CaptureStream s(displayStream(true), env);
  ASSERT_TRUE(s.pumpUntil([&] { return s.frameCount() >= 10 && s.audioFrameCount() >= 48000; }, Millis(12000)))
      << s.frameCount() << " frames, " << s.audioFrameCount() << " audio frames; " << s.errText();
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  const std::uint64_t ended = monotonicMicros();
  ASSERT_TRUE(st && st->isExit(0));
  EXPECT_EQ(s.errLines(), std::vector<std::string>{"READY 640x360@30 audio=1"});

  const auto& packets = s.packets();
  ASSERT_EQ(packets.size() % 2, 0u);
  std::uint64_t last[3] = {0, 0, 0};
  for (std::size_t i = 0; i + 1 < packets.size(); i += 2) {
    ASSERT_EQ(packets[i].kind, kTimestampPacket) << "packet " << i;
    ASSERT_EQ(packets[i].payload.size(), 8u);
    const std::uint8_t kind = packets[i + 1].kind;
    ASSERT_TRUE(kind == kVideoPacket || kind == kAudioPacket) << "packet " << i + 1 << " kind " << int{kind};
    const std::uint64_t t = littleEndian64(packets[i].payload);
    // Audio is timed at its first sample as played: what was played before
    // the recording began, or what a monitor records ahead of its playing,
    // lies a little outside the run.
    EXPECT_GE(t + 1000000, started);
    EXPECT_LE(t, ended + 500000);
    EXPECT_GE(t, last[kind]) << "packet " << i << " goes back in time";
    last[kind] = t;
  }
}

constexpr std::uint8_t kStatisticsPacket = 4;

std::uint32_t littleEndian32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && at + i < b.size(); ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}

// A reader that takes 16 KiB every 200 ms through a 4 KiB pipe from a busy
// screen with the tone playing: the statistics packets say what that cost,
// frames not captured and audio blocks dropped behind the output, and what
// was sent matches what arrived.
TEST(Extensions, StatisticsShowWhatASlowReaderCosts) {
  Desktop d({.tone = true});
  d.addWindow({.width = 1200, .height = 660, .x = 20, .y = 20, .animate = true});
  Env env = d.env();
  env.set("VESK_CAPTURE_STATS", "1");
  CaptureStream s(streamCommand("display", 0, 1280, 720, 60, true), env, {.stdoutPipeSize = 4096});
  ASSERT_TRUE(announces(s, "READY 1280x720@60 audio=1"));
  const auto start = Clock::now();
  for (int tick = 0; tick < 15; ++tick) {
    std::this_thread::sleep_until(start + Millis(200) * tick);
    s.readAtMost(16384, Millis(50));
  }
  // Then at full speed, until two more statistics packets have come.
  const auto statistics = [&s] {
    std::size_t n = 0;
    for (const Packet& p : s.packets()) n += p.kind == kStatisticsPacket ? 1 : 0;
    return n;
  };
  const std::size_t slow = statistics();
  ASSERT_TRUE(s.pumpUntil([&] { return statistics() >= slow + 2; }, Millis(5000))) << s.errText();
  s.closeStdin();
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st && st->isExit(0)) << s.errText();
  EXPECT_EQ(s.errLines(), std::vector<std::string>{"READY 1280x720@60 audio=1"});

  std::uint64_t sums[8] = {};
  std::size_t frames = 0, blocks = 0, framesAtLast = 0, blocksAtLast = 0;
  for (const Packet& p : s.packets()) {
    if (p.kind == kVideoPacket) ++frames;
    if (p.kind == kAudioPacket) ++blocks;
    if (p.kind != kStatisticsPacket) continue;
    ASSERT_EQ(p.payload.size(), 32u);
    for (std::size_t i = 0; i < 8; ++i) sums[i] += littleEndian32(p.payload, 4 * i);
    framesAtLast = frames;
    blocksAtLast = blocks;
  }
  std::printf(
      "[  FIGURE  ] statistics: %zu packets over %llu ms; frames sent %llu, skipped %llu, dropped %llu; "
      "audio blocks sent %llu, dropped %llu, ahead %llu (%llu sample frames)\n",
      statistics(), static_cast<unsigned long long>(sums[0]), static_cast<unsigned long long>(sums[1]),
      static_cast<unsigned long long>(sums[2]), static_cast<unsigned long long>(sums[3]),
      static_cast<unsigned long long>(sums[4]), static_cast<unsigned long long>(sums[5]),
      static_cast<unsigned long long>(sums[6]), static_cast<unsigned long long>(sums[7]));
  // While the reader crawls, a statistics packet waits behind the frame
  // being written like any other packet, so how many come then depends on
  // the machine; the two read at full speed carry what the crawl cost.
  EXPECT_GE(statistics(), 2u);
  EXPECT_GT(sums[2], 0u) << "no frame counted as skipped behind the slow reader";
  EXPECT_GT(sums[5], 0u) << "no audio block counted as dropped behind the slow reader";
  EXPECT_GE(sums[7], sums[5] * 100) << "dropped blocks of fewer than 100 sample frames each";
  // What the counts say was sent is what arrived before the last statistics
  // packet, but for a packet or two written while its counts were taken.
  EXPECT_LE(sums[1], framesAtLast);
  EXPECT_GE(sums[1] + 2, framesAtLast);
  EXPECT_LE(sums[4], blocksAtLast);
  EXPECT_GE(sums[4] + 2, blocksAtLast);
  EXPECT_LE(sums[0],
            static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(Clock::now() - start).count()) + 1000u);
}

}  // namespace
}  // namespace vesk::e2e
