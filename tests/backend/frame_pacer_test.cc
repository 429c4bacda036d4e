// The capture threads' pacing: frame times at the interval, an isolated
// change taken at once, never two images closer than the interval, and a
// busy output costing a delay rather than a frame.

#include "platform/capture_core/frame_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace vesk::platform::capture_core {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;
using Ms = std::chrono::duration<double, std::milli>;

// A capture loop over a source that changes at the given times (ms from the
// start), run for `length`: the times (ms) of the frames it took with an
// image. Frame times with nothing new are idle. The loop wakes at the
// pacer's wake-up time or at the next change, whichever comes first, as a
// thread waiting on its events with that deadline does. The output is busy
// for `busyMs` after each image (it encodes it); a frame time meanwhile finds
// it busy. `looks`, when given, counts the frame times.
std::vector<double> imagesTaken(std::chrono::nanoseconds interval, const std::vector<double>& changesMs,
                                double lengthMs, double busyMs = 0, int* looks = nullptr) {
  const Clock::time_point t0{};
  auto at = [&](double ms) { return t0 + std::chrono::duration_cast<Clock::duration>(Ms(ms)); };
  FramePacer pacer(interval, t0);
  std::vector<double> images;
  std::size_t nextChange = 0;
  bool changed = true;  // the first frame always has an image
  Clock::time_point now = t0;
  Clock::time_point outputFree = t0;
  while (now <= at(lengthMs)) {
    while (nextChange < changesMs.size() && at(changesMs[nextChange]) <= now) {
      changed = true;
      ++nextChange;
    }
    if (pacer.due(now, changed)) {
      if (looks != nullptr) ++*looks;
      if (now < outputFree) {
        pacer.busy(now);
        continue;
      }
      pacer.took(now, changed, !changed);
      if (changed) {
        images.push_back(Ms(now - t0).count());
        outputFree = at(Ms(now - t0).count() + busyMs);
      }
      changed = false;
      continue;
    }
    Clock::time_point wake = pacer.wakeAt(now, changed);
    if (nextChange < changesMs.size()) wake = std::min(wake, at(changesMs[nextChange]));
    if (wake <= now) wake = now + 1us;  // a caller's clock always moves on
    now = wake;
  }
  return images;
}

double smallestGap(const std::vector<double>& v) {
  double gap = 1e9;
  for (std::size_t i = 1; i < v.size(); ++i) gap = std::min(gap, v[i] - v[i - 1]);
  return gap;
}

TEST(FramePacer, TakesIsolatedChangesAtOnceAndNeverTwoImagesCloserThanTheInterval) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds interval;
    std::vector<double> changes;
    std::vector<double> expected;  // image times, ms
  };
  std::vector<double> everyMs;
  for (int i = 1; i <= 200; ++i) everyMs.push_back(i);
  std::vector<double> everyThirtyThird;  // at 30 fps: one image per frame time, as before
  for (auto t = 0ns; t <= 200ms; t += 33'333'333ns) everyThirtyThird.push_back(Ms(t).count());
  const Case cases[] = {
      {"an isolated change after a quiet spell is taken when it happens", 33'333'333ns, {100.5}, {0, 100.5}},
      {"two isolated changes", 16'666'667ns, {50, 130.25}, {0, 50, 130.25}},
      {"a change during the first interval waits for the frame time", 33'333'333ns, {10}, {0, 33.333333}},
      {"a change right after an early image waits out the interval", 33'333'333ns, {100, 110}, {0, 100, 133.333333}},
      {"a continuously changing source keeps the frame times", 33'333'333ns, everyMs, everyThirtyThird},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto images = imagesTaken(c.interval, c.changes, 200);
    ASSERT_EQ(images.size(), c.expected.size());
    for (std::size_t i = 0; i < images.size(); ++i) EXPECT_NEAR(images[i], c.expected[i], 0.001) << "image " << i;
    EXPECT_GE(smallestGap(images), Ms(c.interval).count() - 0.001);
  }
}

TEST(FramePacer, ChangesAtRandomNeverBreakTheRateCap) {
  std::vector<double> changes;
  unsigned x = 12345;
  double t = 0;
  for (int i = 0; i < 400; ++i) {
    x = x * 1103515245u + 12345u;
    t += static_cast<double>((x >> 16) % 60);  // 0-59 ms apart: bursts and quiet spells
    changes.push_back(t);
  }
  for (const auto interval : {16'666'667ns, 33'333'333ns, 200'000'000ns}) {
    const auto images = imagesTaken(interval, changes, t + 500);
    EXPECT_GE(smallestGap(images), Ms(interval).count() - 0.001);
    EXPECT_GT(images.size(), 2u);
  }
}

TEST(FramePacer, ABusyOutputDelaysTheNextImageInsteadOfLosingIt) {
  std::vector<double> everyMs;
  for (int i = 1; i <= 1000; ++i) everyMs.push_back(i);
  // An encode a third of a millisecond longer than the 60 fps interval: each
  // frame time finds the output busy and the image follows a millisecond
  // later (a lost frame time would make the gap 33.3 ms).
  const auto images = imagesTaken(16'666'667ns, everyMs, 1000, 17.0);
  ASSERT_GT(images.size(), 50u);
  EXPECT_GE(smallestGap(images), 16.666667 - 0.001);
  for (std::size_t i = 1; i < images.size(); ++i) EXPECT_NEAR(images[i] - images[i - 1], 17.666667, 0.001) << i;
  // An output that is quick again gets the frame times of the interval.
  const auto quick = imagesTaken(16'666'667ns, everyMs, 1000, 5.0);
  for (std::size_t i = 1; i < quick.size(); ++i) EXPECT_NEAR(quick[i] - quick[i - 1], 16.666667, 0.001) << i;
}

TEST(FramePacer, AnOutputThatNeverMovesOnIsLookedAtAboutOnceAFrameTime) {
  int looks = 0;
  const auto images = imagesTaken(16'666'667ns, {}, 1000, 1e9, &looks);
  EXPECT_EQ(images.size(), 1u);
  // Retries after 1, 2, 4, 8 ms, then one a frame time: 60 frame times in a
  // second and the four early ones.
  EXPECT_GE(looks, 55);
  EXPECT_LE(looks, 66);
}

TEST(FramePacer, StreamingIsWhetherTheLastFrameTimeHadAnImageOrABusyOutput) {
  const Clock::time_point t0{};
  FramePacer pacer(16ms, t0);
  EXPECT_FALSE(pacer.streaming());
  pacer.took(t0, true, false);
  EXPECT_TRUE(pacer.streaming());
  pacer.took(t0 + 16ms, false, true);  // idle
  EXPECT_FALSE(pacer.streaming());
  pacer.busy(t0 + 32ms);
  EXPECT_TRUE(pacer.streaming());
  pacer.took(t0 + 48ms, false, false);  // skipped, nothing to see
  EXPECT_FALSE(pacer.streaming());
}

TEST(WakeLead, LearnsHowLateTimersAreWithinItsBound) {
  struct Case {
    std::string name;
    std::vector<std::chrono::microseconds> lateness;  // of successive wake-ups
    std::chrono::microseconds low, high;              // where the lead ends up
  };
  const std::vector<std::chrono::microseconds> steady(60, 150us);
  std::vector<std::chrono::microseconds> thenPunctual = steady;
  thenPunctual.insert(thenPunctual.end(), 60, 0us);
  const Case cases[] = {
      {"timers 150 us late: the lead becomes 150 us", steady, 145us, 150us},
      {"one very late wake-up moves it by an eighth of the bound at most", {20000us}, 62us, 63us},
      {"wake-ups far later than the bound: the bound", std::vector<std::chrono::microseconds>(80, 20000us), 495us,
       500us},
      {"punctual timers again: the lead goes back to nothing", thenPunctual, 0us, 1us},
      {"a sleep ended early by the clock counts as punctual", {-300us, -300us}, 0us, 0us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WakeLead lead;
    Clock::time_point deadline{};
    for (const auto late : c.lateness) {
      deadline += 16ms;
      lead.woke(deadline, deadline + late);
    }
    EXPECT_GE(lead.lead(), c.low);
    EXPECT_LE(lead.lead(), c.high);
  }
}

}  // namespace
}  // namespace vesk::platform::capture_core
