// What the rate cap costs on this machine's timers: 60 frame times at 60 Hz
// taken by the capture threads' pacer (each frame time one interval after the
// one before began, so that images are never closer than the interval)
// against a bare loop on a fixed timetable (deadlines at whole multiples of
// the interval, where a late wake-up is made up by the next one). Both sleep
// in ppoll, as the capture threads do; nothing is captured. The ratio of the
// wall times is the rate the pacer loses to late wake-ups (1.007: 59.6 fps
// at most); late_us is the median lateness of its frame times. With lead 1
// the pacer's loop sleeps to a learned lead before each frame time and waits
// out the rest awake, as the capture threads do for a changing source
// (WakeLead); cpu_ratio then shows what the waiting awake costs.

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "platform/capture_core/frame_pacer.h"

namespace vesk::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::nanoseconds kInterval{1'000'000'000 / 60};
constexpr int kFrames = 60;

void sleepUntil(Clock::time_point deadline) {
  const auto left = std::max(std::chrono::nanoseconds::zero(), deadline - Clock::now());
  const timespec t{static_cast<std::time_t>(left.count() / 1'000'000'000),
                   static_cast<long>(left.count() % 1'000'000'000)};
  ::ppoll(nullptr, 0, &t, nullptr);
}

void pacing(benchmark::State& state) {
  const bool withLead = state.range(0) != 0;
  std::vector<double> late;
  auto timetable = [] {
    const auto start = Clock::now();
    for (int i = 1; i <= kFrames; ++i) sleepUntil(start + i * kInterval);
  };
  // As the capture thread waits for the frame times of a changing source:
  // to the frame time itself, or (withLead) to the learned lead before it
  // and the rest awake.
  platform::capture_core::WakeLead lead;
  auto pacer = [&] {
    const auto start = Clock::now();
    platform::capture_core::FramePacer p(kInterval, start);
    p.took(start, true, false);
    for (int i = 0; i < kFrames; ++i) {
      const auto now = Clock::now();
      const auto at = p.wakeAt(now, false);
      if (withLead) {
        const auto sleepTo = lead.sleepUntil(at);
        if (sleepTo > now) {
          sleepUntil(sleepTo);
          lead.woke(sleepTo, Clock::now());
        }
        while (Clock::now() < at) std::this_thread::yield();
      } else {
        sleepUntil(at);
      }
      const auto taken = Clock::now();
      late.push_back(std::chrono::duration<double, std::micro>(taken - at).count());
      p.took(taken, true, false);
    }
  };
  paired(state, timetable, pacer);
  state.counters["late_us"] = medianOf(late);
  state.counters["fps"] = state.counters["vesk_us"] > 0 ? kFrames * 1e6 / state.counters["vesk_us"] : 0;
  state.counters["lead_us"] = static_cast<double>(lead.lead().count()) / 1e3;
  state.counters["no_goal"] = 1;
}

BENCHMARK(pacing)->Name("sixty_frame_times_at_60Hz/lead")->Arg(0)->Arg(1)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::runPaired(argc, argv); }
