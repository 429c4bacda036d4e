#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/capture_service.h"
#include "stream/capture_output.h"
#include "stream/statistics_packet.h"

namespace vesk::stream {

// Writes a statistics packet about once a period while a stream runs: the
// stream's own counts (through the seam) and the output's, each packet
// with what changed since the one before (the first: everything since the
// stream started; its period runs from construction, made right after the
// start).
class StatisticsReporter {
 public:
  StatisticsReporter(std::shared_ptr<platform::Stream> stream, std::shared_ptr<CaptureOutput> output,
                     std::chrono::milliseconds period);
  StatisticsReporter(const StatisticsReporter&) = delete;
  StatisticsReporter& operator=(const StatisticsReporter&) = delete;

  // Every period until stop(): one packet. Blocks (also while the writer is
  // held up by a slow reader); run it on the blocking pool, once.
  void run();

  // Ends run() before its next packet; a packet being written is finished
  // by run() first. Any thread, any number of times.
  void stop();

 private:
  StatisticsSnapshot snapshot() const;

  const std::shared_ptr<platform::Stream> stream_;
  const std::shared_ptr<CaptureOutput> output_;
  const std::chrono::milliseconds period_;
  StatisticsSnapshot last_;  // run()'s own
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;  // guarded by mutex_
};

}  // namespace vesk::stream
