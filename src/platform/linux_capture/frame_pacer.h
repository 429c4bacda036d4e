#pragma once

// When a capture thread takes its next frame: at the frame times of the
// configured interval, and, once the source has been quiet for a whole frame
// interval, at the change itself, so that an isolated change reaches the
// output without waiting for the next frame time. The rate cap holds either
// way: two frames with an image are never closer than the interval. A frame
// taken on a change starts the frame times anew from it.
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
    if (withImage) {
      lastImage_ = now;
      haveImage_ = true;
    }
  }

 private:
  bool early(Clock::time_point now) const { return quiet_ && (!haveImage_ || now >= lastImage_ + interval_); }

  std::chrono::nanoseconds interval_;
  Clock::time_point next_;
  Clock::time_point lastImage_{};
  bool haveImage_ = false;
  bool quiet_ = false;
};

}  // namespace vesk::platform::linux_capture
