#include "platform/pulse/play_clock.h"

namespace vesk::platform::pulse {

void PlayClock::anchor(std::int64_t position, std::int64_t playedAt) {
  while (!anchors_.empty() && anchors_.back().position >= position) anchors_.pop_back();
  anchors_.push_back({position, playedAt});
}

std::optional<std::int64_t> PlayClock::playedAt(std::int64_t position) {
  if (anchors_.empty()) return std::nullopt;
  // The newest anchor at or before the position; the first one (counted
  // back) for the bytes that came before any snapshot.
  while (anchors_.size() > 1 && anchors_[1].position <= position) anchors_.pop_front();
  const Anchor& a = anchors_.front();
  return a.playedAt + (position - a.position) * 1'000'000 / bytesPerSecond_;
}

}  // namespace vesk::platform::pulse
