/*
 * Checks two parts of the PulseAudio backend: the mixer that sums several inputs into one
 * interleaved stereo block, and the process tree lookup that decides whether a pid belongs to
 * given root processes. The mixer tests drive add() and mix() by hand with no sound server, so
 * each expected block follows from the frames queued before it. The tree tests first walk a
 * made-up parent map, then the text of stat entries, and also the live process table with a forked
 * child.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/pulse/process_tree.h"
#include "platform/pulse/stream_mix.h"

namespace vesk::platform::pulse {
namespace {

// The -99 fill makes a sample that mix() leaves unwritten fail the comparison, so silence has to
// be written as zeros.
std::vector<float> mixed(StreamMix& m, std::size_t frames) {
  std::vector<float> out(frames * 2, -99.0f);
  m.mix(out.data(), frames);
  return out;
}

std::vector<float> constant(std::size_t frames, float v) { return std::vector<float>(frames * 2, v); }

TEST(StreamMix, SumsInputsOnceEachHasItsPrimeQueued) {
  // The prime is 4 frames and the maximum 100: an input stays out of the mix until 4 frames are
  // queued.
  StreamMix m(2, 4, 100);
  EXPECT_EQ(mixed(m, 3), constant(3, 0.0f)) << "no input: silence";

  const auto a = constant(3, 0.25f);
  m.add(1, a.data(), 3);
  EXPECT_EQ(mixed(m, 3), constant(3, 0.0f)) << "3 frames queued, 4 needed to play";
  EXPECT_EQ(m.queued(1), 3u) << "an input that waits keeps what it has";
  m.add(1, a.data(), 3);
  const auto b = constant(4, 0.5f);
  m.add(2, b.data(), 4);
  // Input 1 now has 6 frames and input 2 has 4, so both play: 0.25 + 0.5 = 0.75. The block takes 4
  // from each and leaves 2 and 0.
  EXPECT_EQ(mixed(m, 4), constant(4, 0.75f));
  EXPECT_EQ(m.queued(1), 2u);
  EXPECT_EQ(m.queued(2), 0u);

  // Input 2 ran dry exactly; asked for more, it gives nothing and waits for
  // its prime again, while input 1 plays out what it has and runs dry.
  std::vector<float> expected = constant(3, 0.0f);
  for (std::size_t i = 0; i < 4; ++i) expected[i] = 0.25f;  // input 1's last 2 frames
  EXPECT_EQ(mixed(m, 3), expected);
  m.add(2, b.data(), 3);
  EXPECT_EQ(mixed(m, 2), constant(2, 0.0f)) << "below the prime after running dry";
  m.add(2, nullptr, 1);  // a hole is silence, and counts
  EXPECT_EQ(m.queued(2), 4u);
  expected = constant(4, 0.5f);
  // Samples 6 and 7 are the two channels of the fourth frame, the hole added through the null
  // pointer.
  expected[6] = expected[7] = 0.0f;
  EXPECT_EQ(mixed(m, 4), expected);
}

TEST(StreamMix, InterleavedSamplesKeepTheirChannelsAndOrder) {
  StreamMix m(2, 2, 100);
  const std::vector<float> x{1, -1, 2, -2, 3, -3};
  m.add(7, x.data(), 3);
  EXPECT_EQ(mixed(m, 2), (std::vector<float>{1, -1, 2, -2}));
  m.add(7, x.data(), 2);
  // One frame (3, -3) was left over, so the input never ran dry; it comes first, followed by the
  // two new frames.
  EXPECT_EQ(mixed(m, 3), (std::vector<float>{3, -3, 1, -1, 2, -2}));
}

TEST(StreamMix, ABurstBeyondTheMaximumKeepsOnlyTheNewestPrime) {
  StreamMix m(2, 2, 5);
  std::vector<float> ramp;
  // Frame i holds the value i in both channels, so the output shows which frames survived.
  for (int i = 0; i < 6; ++i) ramp.insert(ramp.end(), {float(i), float(i)});
  m.add(1, ramp.data(), 6);
  // Six frames exceed the maximum of 5, and the queue falls back to the prime of 2, not to 5;
  // frames 4 and 5 remain.
  EXPECT_EQ(m.queued(1), 2u);
  EXPECT_EQ(mixed(m, 2), (std::vector<float>{4, 4, 5, 5}));
}

TEST(StreamMix, ReportsHowFarTheMixedAudioLeadsThePace) {
  StreamMix m(2, 2, 100);
  std::vector<float> out(2 * 4);
  EXPECT_EQ(m.mix(out.data(), 4), 0u) << "nothing played";
  const auto a = constant(10, 0.25f), b = constant(6, 0.5f);
  m.add(1, a.data(), 10);
  m.add(2, b.data(), 6);
  // After a block of 4, input 1 keeps 10 - 4 = 6 frames and input 2 keeps 6 - 4 = 2, so the mean
  // is 4.
  EXPECT_EQ(m.mix(out.data(), 4), (6u + 2u) / 2) << "the mean of what each had beyond the block";
  m.add(1, a.data(), 1);  // input 1: 7 queued; input 2: 2, runs dry in the next mix
  // Input 2 still counts in the divisor for the block in which it runs dry; integer division makes
  // 3 / 2 equal 1.
  EXPECT_EQ(m.mix(out.data(), 4), (3u + 0u) / 2);
  EXPECT_EQ(m.mix(out.data(), 4), 0u) << "input 1 ran dry, input 2 waits for its prime";
}

TEST(StreamMix, RemovingAnInputLeavesTheOthersAsTheyWere) {
  StreamMix m(2, 1, 100);
  const auto a = constant(4, 0.25f), b = constant(4, 0.5f);
  m.add(1, a.data(), 4);
  m.add(2, b.data(), 4);
  EXPECT_EQ(mixed(m, 2), constant(2, 0.75f));
  m.remove(2);
  EXPECT_EQ(m.inputs(), 1u);
  EXPECT_EQ(m.queued(2), 0u);
  // Input 1 had 2 of its 4 frames left and plays them alone, neither dropped nor primed again.
  EXPECT_EQ(mixed(m, 2), constant(2, 0.25f));
}

TEST(ProcessTree, DescendantsOfTheNamedProcesses) {
  // 1 ← 10 ← 20 ← 30; 1 ← 11; 40 is gone (no parent known); 50 ↔ 51 loop.
  const std::map<std::int64_t, std::int64_t> parents{{10, 1}, {20, 10}, {30, 20}, {11, 1}, {50, 51}, {51, 50}};
  const ParentOf parentOf = [&](std::int64_t pid) -> std::optional<std::int64_t> {
    const auto it = parents.find(pid);
    // A pid without an entry has no known parent, which ends the walk upwards.
    if (it == parents.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::int64_t pid;
    std::vector<std::int64_t> roots;
    bool expected;
  };
  // A process counts as under itself, even 40, whose parent is unknown. The walk from 50 towards
  // 10 must end although 50 and 51 name each other as parent, and an empty root list matches
  // nothing.
  const Case cases[] = {
      {30, {20}, true},  {30, {10}, true},     {30, {30}, true},  {20, {30}, false},
      {11, {10}, false}, {30, {11, 10}, true}, {40, {10}, false}, {40, {40}, true},
      {50, {10}, false}, {50, {51}, true},     {30, {1}, true},   {11, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pid << " under " << testing::PrintToString(c.roots));
    EXPECT_EQ(descendsFromAny(c.pid, c.roots, parentOf), c.expected);
  }
}

TEST(ProcessTree, ParentsFromTheProcessTable) {
  EXPECT_EQ(parentProcess(::getpid()), std::optional<std::int64_t>(::getppid()));
  EXPECT_EQ(parentProcess(1), std::optional<std::int64_t>(0));
  EXPECT_EQ(parentProcess(0), std::nullopt);
  EXPECT_EQ(parentProcess(-3), std::nullopt);
  // The largest 32-bit pid lies above the highest pid Linux hands out, so no process can have it.
  EXPECT_EQ(parentProcess(2147483647), std::nullopt);
  // This process under its parent, through the real table.
  const std::int64_t self = ::getpid();
  EXPECT_TRUE(descendsFromAny(self, std::vector<std::int64_t>{::getppid()}, &parentProcess));
}

// The parent comes after the last ')' of the entry: a process may name
// itself anything up to 15 bytes, parentheses and numbers included.
TEST(ProcessTree, TheParentAfterTheProcessNameWhateverTheNameHolds) {
  struct Case {
    std::string_view stat;
    std::optional<std::int64_t> parent;
  };
  // In the third entry the name is "a) S 1 (b": stopping at the first ')' would give parent 1
  // instead of 4321. Ten digits still parse, eleven do not.
  const Case cases[] = {
      {"1234 (bash) S 1000 1234 1234 34816 1234 4194560 2065", 1000},
      {"1234 (Web Content) R 77 1234 0", 77},
      {"1234 (a) S 1 (b) S 4321 4321 0 0", 4321},
      {"1234 ()) S 99 0", 99},
      {"1234 (() S 98 0", 98},
      {"1234 (x) Z 0 0", 0},
      {"1234 (x) S 4294967295 0", 4294967295},
      {"1234 (x) S 12345678901 0", std::nullopt},  // more digits than any pid
      {"1234 (x) S -5 0", std::nullopt},
      {"1234 (x) S abc", std::nullopt},
      {"1234 (x)S 12 0", std::nullopt},
      {"1234 (x) S", std::nullopt},
      {"1234 (x)", std::nullopt},
      {"1234 x S 12 0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(parentInStat(c.stat), c.parent);
  }
}

// A child that names itself like the start of a stat entry is still this
// process's child in the real table.
TEST(ProcessTree, AChildWhoseNameLooksLikeAStatEntryIsStillAChild) {
  // The child reports through ready that its name is set, and stays alive until the parent closes
  // its end of hold.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    ::prctl(PR_SET_NAME, "a) S 1 (b");
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    // Blocks until the last write end of hold is closed; the child closed its own copy above, or
    // it would never see the end.
    while (::read(hold[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char c = 0;
  // Waits for the renamed child, so the table is not read while the old name is still there.
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(parentProcess(child), std::optional<std::int64_t>(::getpid()));
  EXPECT_TRUE(descendsFromAny(child, std::vector<std::int64_t>{::getpid()}, &parentProcess));
  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  // Must come after hold[1] is closed, since the child exits only then and this wait would
  // otherwise never return.
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
}  // namespace vesk::platform::pulse
