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

namespace vesk::platform::capture_core {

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
    streaming_ = withImage;
    if (withImage) {
      lastImage_ = now;
      haveImage_ = true;
    }
  }

  // The frame time at `now` (it was due) found the output busy: it is due
  // again after 1 ms, then 2, 4, ... up to the interval, so that an output
  // that does not move on (a reader that stopped reading) costs about one
  // look a frame time.
  void busy(Clock::time_point now) {
    next_ = now + std::min(interval_, busyRetry_);
    busyRetry_ = std::min(interval_, busyRetry_ * 2);
    quiet_ = false;
    streaming_ = true;
  }

  // Whether the last frame time delivered an image or found the output busy
  // with one: the source is changing, and the next frame time's punctuality
  // counts.
  bool streaming() const { return streaming_; }

 private:
  static constexpr std::chrono::nanoseconds kFirstBusyRetry{1'000'000};

  bool early(Clock::time_point now) const { return quiet_ && (!haveImage_ || now >= lastImage_ + interval_); }

  std::chrono::nanoseconds interval_;
  Clock::time_point next_;
  Clock::time_point lastImage_{};
  bool haveImage_ = false;
  bool quiet_ = false;
  bool streaming_ = false;
  std::chrono::nanoseconds busyRetry_ = kFirstBusyRetry;
};

// Timers wake a thread some 0.1-0.2 ms after the deadline it asked for on a
// loaded or virtual machine; since each frame time is measured from the one
// before, that lateness would pile up (59.4 frame times a second at 60 on
// such a machine). A capture thread therefore asks to be woken that much
// before a frame time, learned from its own wake-ups, and waits out what is
// left of it without sleeping.
class WakeLead {
 public:
  using Clock = std::chrono::steady_clock;
  // At most this much early: a timer later than that is not made up for.
  static constexpr std::chrono::nanoseconds kMaxLead{500'000};

  // The deadline to sleep to for a wake-up wanted at `at`.
  Clock::time_point sleepUntil(Clock::time_point at) const { return at - lead_; }

  // A sleep to `deadline` ended at `now` by its timer (nothing woke it
  // before): learns how late timers are, smoothed over some wake-ups.
  void woke(Clock::time_point deadline, Clock::time_point now) {
    const auto late = std::clamp(std::chrono::nanoseconds(now - deadline), std::chrono::nanoseconds::zero(), kMaxLead);
    lead_ += (late - lead_) / 8;
  }

  std::chrono::nanoseconds lead() const { return lead_; }

 private:
  std::chrono::nanoseconds lead_{0};
};

}  // namespace vesk::platform::capture_core
