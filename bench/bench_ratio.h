#pragma once

// Times a piece of the tool beside the bare library call it wraps, in the
// same benchmark: every iteration runs both, in alternating order, so that
// drift of the machine (other load, clock changes) falls on both alike. The
// counters are the medians of the per-iteration times of each side
// (bare_us, vesk_us: wall time; bare_cpu_us, vesk_cpu_us: this thread's CPU
// time) and their ratios (ratio = vesk / bare on wall time, cpu_ratio on CPU
// time). At the end a summary line per benchmark repeats the ratios; a
// benchmark whose goal is a wall time instead (counter goal_ms) gets a line
// with the tool's median wall time against that goal.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vesk::bench {

inline double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

inline double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs bare() and vesk() `batch` times each per iteration (a batch is timed
// as one, for operations too short for the clocks) and sets the counters,
// per call.
template <class Bare, class Vesk>
void paired(benchmark::State& state, Bare&& bare, Vesk&& vesk, int batch = 1) {
  std::vector<double> bw, vw, bc, vc;
  bool bareFirst = true;
  auto timed = [batch](auto& fn, std::vector<double>& wall, std::vector<double>& cpu) {
    const double c0 = threadCpuUs();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) fn();
    const auto t1 = std::chrono::steady_clock::now();
    cpu.push_back((threadCpuUs() - c0) / batch);
    wall.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / batch);
  };
  for (auto _ : state) {
    if (bareFirst) {
      timed(bare, bw, bc);
      timed(vesk, vw, vc);
    } else {
      timed(vesk, vw, vc);
      timed(bare, bw, bc);
    }
    bareFirst = !bareFirst;
  }
  const double b = medianOf(bw), v = medianOf(vw), bcpu = medianOf(bc), vcpu = medianOf(vc);
  state.counters["bare_us"] = b;
  state.counters["vesk_us"] = v;
  state.counters["ratio"] = b > 0 ? v / b : 0;
  state.counters["bare_cpu_us"] = bcpu;
  state.counters["vesk_cpu_us"] = vcpu;
  state.counters["cpu_ratio"] = bcpu > 0 ? vcpu / bcpu : 0;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // A run that failed or was skipped: Google Benchmark 1.8 (Debian 13) calls
  // it `skipped`, 1.7 (Debian 12) `error_occurred`.
  template <typename R>
  static bool failed(const R& r) {
    if constexpr (requires { r.skipped; }) {
      return static_cast<bool>(r.skipped);
    } else {
      return r.error_occurred;
    }
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || failed(r)) continue;
      const auto ratio = r.counters.find("ratio");
      if (ratio == r.counters.end()) continue;
      lines_.push_back(summary(r));
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");
    for (const auto& l : lines_) std::printf("%s\n", l.c_str());
    std::fflush(stdout);
  }

 private:
  static std::string summary(const Run& r) {
    auto c = [&](const char* name) {
      const auto it = r.counters.find(name);
      return it == r.counters.end() ? 0.0 : it->second.value;
    };
    char line[512];
    if (r.counters.find("goal_ms") != r.counters.end()) {
      std::snprintf(line, sizeof line, "wall %s: %.3f ms (reference %.3f ms); goal <= %.0f ms",
                    r.benchmark_name().c_str(), c("vesk_us") / 1e3, c("bare_us") / 1e3, c("goal_ms"));
      return line;
    }
    // A pair that compares two ways of the tool's own (counter no_goal) has
    // no goal.
    const bool goal = r.counters.find("no_goal") == r.counters.end();
    std::snprintf(line, sizeof line,
                  "ratio %s: wall %.3f (vesk %.3f us, bare %.3f us), cpu %.3f (vesk %.3f us, bare %.3f us)%s",
                  r.benchmark_name().c_str(), c("ratio"), c("vesk_us"), c("bare_us"), c("cpu_ratio"), c("vesk_cpu_us"),
                  c("bare_cpu_us"), goal ? "; goal <= 1.10" : "; no goal");
    return line;
  }

  std::vector<std::string> lines_;
};

// main() of a paired benchmark executable.
inline int runPaired(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vesk::bench
