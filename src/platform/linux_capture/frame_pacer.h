#pragma once

// When a capture thread takes its next frame: at the frame times of the
// configured interval, and, once the source has been quiet for a whole frame
// interval, at the change itself, so that an isolated change reaches the
// output without waiting for the next frame time. The rate cap holds either
// way: two frames with an image are never closer than the interval. A frame
// taken on a change starts the frame times anew from it. A frame time that
// finds the output still busy with the frame before is tried again soon,
// not a whole interval later: a late encode then delays a frame instead of
// losing it.
//
// Used by one thread; the times are the caller's (steady clock).

#include <algorithm>
#include <chrono>

namespace vesk::platform::linux_capture {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  FramePacer(std::chrono::nanoseconds interval, Clock::time_point start) : interval_(interval), next_(start) {}

  // Whether a frame is due at `now`: the frame time has come, or `changed`
  // (the source has something new) after a quiet frame time, with the
  // interval since the last image passed.
  bool due(Clock::time_point now, bool changed) const { return now >= next_ || (changed && early(now)); }

  // The latest moment to look again, when nothing wakes the caller before:
  // the next frame time, or the end of the rate cap's wait when a change is
  // already known.
  Clock::time_point wakeAt(Clock::time_point now, bool changed) const {
    if (!changed || !quiet_) return next_;
    return std::max(now, std::min(next_, haveImage_ ? lastImage_ + interval_ : now));
  }

  // The frame time at `now` (it was due) delivered an image (`withImage`),
  // or found nothing new (`quiet`: an idle frame), or neither (skipped while
  // the output is busy, nothing to see).
  void took(Clock::time_point now, bool withImage, bool quiet) {
    next_ = now + interval_;
    quiet_ = quiet;
    busyRetry_ = kFirstBusyRetry;
    if (withImage) {
      lastImage_ = now;
      haveImage_ = true;
    }
  }

  // The frame time at `now` (it was due) found the output busy: it is due
  // again after 1 ms, then 2, 4, ... up to the interval, so that an output
  // that does not move on (a reader that stopped reading) costs one look a
  // frame time, as before.
  void busy(Clock::time_point now) {
    next_ = now + std::min(interval_, busyRetry_);
    busyRetry_ = std::min(interval_, busyRetry_ * 2);
    quiet_ = false;
  }

 private:
  static constexpr std::chrono::nanoseconds kFirstBusyRetry{1'000'000};

  bool early(Clock::time_point now) const { return quiet_ && (!haveImage_ || now >= lastImage_ + interval_); }

  std::chrono::nanoseconds interval_;
  Clock::time_point next_;
  Clock::time_point lastImage_{};
  bool haveImage_ = false;
  bool quiet_ = false;
  std::chrono::nanoseconds busyRetry_ = kFirstBusyRetry;
};

}  // namespace vesk::platform::linux_capture
