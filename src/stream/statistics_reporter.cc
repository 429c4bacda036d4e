#include "stream/statistics_reporter.h"

#include <utility>

namespace vesk::stream {

StatisticsReporter::StatisticsReporter(std::shared_ptr<platform::Stream> stream, std::shared_ptr<CaptureOutput> output,
                                       std::chrono::milliseconds period)
    // Both counts start with the stream, so the first packet has everything
    // since then, also what came before this reporter was made.
    : stream_(std::move(stream)),
      output_(std::move(output)),
      period_(period),
      last_{std::chrono::steady_clock::now(), {}, {}} {}

StatisticsSnapshot StatisticsReporter::snapshot() const {
  return {std::chrono::steady_clock::now(), stream_->statistics(), output_->counts()};
}

void StatisticsReporter::run() {
  // The packets keep their cadence; after one that a slow reader held up
  // past the next one's time, the next comes a whole period later.
  auto next = last_.at + period_;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (stopped_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    const StatisticsSnapshot now = snapshot();
    output_->writeStatistics(statisticsPayload(last_, now));
    last_ = now;
    next += period_;
    if (const auto after = std::chrono::steady_clock::now(); next <= after) next = after + period_;
  }
}

void StatisticsReporter::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
}

}  // namespace vesk::stream
