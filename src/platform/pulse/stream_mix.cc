/*
 * Sums queued audio from several inputs into blocks. add() appends at the end of an input's vector
 * and mix() reads from head and moves it on, so what is queued lies between head and the end.
 * Lengths are samples inside and frames at the interface, one frame being channels_ samples.
 */
#include "platform/pulse/stream_mix.h"

#include <algorithm>
#include <cassert>

namespace vesk::platform::pulse {

StreamMix::StreamMix(std::size_t channels, std::size_t primeFrames, std::size_t maxFrames)
    : channels_(channels), primeFrames_(primeFrames), maxFrames_(maxFrames) {
  assert(channels > 0 && primeFrames > 0 && primeFrames <= maxFrames);
}

void StreamMix::add(std::uint32_t input, const float* samples, std::size_t frames) {
  Input& in = inputs_[input];
  const std::size_t count = frames * channels_;
  if (samples != nullptr) {
    in.samples.insert(in.samples.end(), samples, samples + count);
  } else {
    in.samples.resize(in.samples.size() + count, 0.0f);
  }
  std::size_t queuedSamples = in.samples.size() - in.head;
  if (queuedSamples > maxFrames_ * channels_) {
    // With primeFrames 480, maxFrames 1920 and 2 channels, 2000 queued frames shrink to the newest
    // 480: head lands 960 samples before the end.
    in.head = in.samples.size() - primeFrames_ * channels_;
    queuedSamples = primeFrames_ * channels_;
  }
  // Consumed samples go once they are the larger part, so that the queue
  // moves memory about as often as it fills.
  if (in.head > queuedSamples) {
    in.samples.erase(in.samples.begin(), in.samples.begin() + static_cast<std::ptrdiff_t>(in.head));
    in.head = 0;
  }
  if (!in.playing && queuedSamples >= primeFrames_ * channels_) in.playing = true;
}

void StreamMix::remove(std::uint32_t input) { inputs_.erase(input); }

std::size_t StreamMix::mix(float* out, std::size_t frames) {
  const std::size_t wanted = frames * channels_;
  std::fill(out, out + wanted, 0.0f);
  std::size_t leads = 0, played = 0;
  for (auto& [id, in] : inputs_) {
    if (!in.playing) continue;
    const std::size_t queuedSamples = in.samples.size() - in.head;
    const std::size_t take = std::min(wanted, queuedSamples);
    const float* from = in.samples.data() + in.head;
    for (std::size_t i = 0; i < take; ++i) out[i] += from[i];
    in.head += take;
    // With 600 frames queued and a block of 480, the lead is 120; an input that runs short adds 0.
    leads += (queuedSamples - take) / channels_;
    ++played;
    // An exact fit keeps playing; the next mix() stops the input if nothing more was added by
    // then.
    if (take < wanted) in.playing = false;  // ran dry: wait until primed again
  }
  return played == 0 ? 0 : leads / played;
}

std::size_t StreamMix::queued(std::uint32_t input) const {
  const auto it = inputs_.find(input);
  return it == inputs_.end() ? 0 : (it->second.samples.size() - it->second.head) / channels_;
}

}  // namespace vesk::platform::pulse
