#pragma once

// Mixing the audio of several record streams (one for each playing stream)
// onto the time line of one stream that sets the pace: the output device's
// monitor, which delivers steadily whether anything plays or not.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace vesk::platform::pulse {

// Each input queues what its stream delivered; every mix() takes the same
// number of frames from each. Streams of one server arrive with some jitter
// against the pace, so an input plays only once it has `primeFrames` queued,
// and after running dry (the shortfall is silence) it waits for that again.
// An input that queues more than `maxFrames` (it arrived in a burst) loses
// its oldest frames down to primeFrames, so that it never lags far behind.
// Not thread-safe: one thread (the audio event thread) uses it.
class StreamMix {
 public:
  // channels > 0; 0 < primeFrames <= maxFrames.
  StreamMix(std::size_t channels, std::size_t primeFrames, std::size_t maxFrames);

  // Queues `frames` interleaved frames for `input` (made on first use);
  // samples null: that many frames of silence.
  void add(std::uint32_t input, const float* samples, std::size_t frames);
  // Forgets the input and what it had queued.
  void remove(std::uint32_t input);

  // Writes `frames` interleaved frames to `out`: the sum over the inputs
  // that play of what each has queued, silence where none has any. Returns
  // how many frames earlier than the pace's block the mixed audio was
  // played: each input's newest frame came with the pace's newest, so what
  // it had queued beyond the block is its lead; the mean over the inputs
  // that played, 0 when none did.
  std::size_t mix(float* out, std::size_t frames);

  // Frames queued for the input (0 when unknown).
  std::size_t queued(std::uint32_t input) const;
  std::size_t inputs() const { return inputs_.size(); }

 private:
  struct Input {
    std::vector<float> samples;
    std::size_t head = 0;  // samples before it are consumed
    bool playing = false;
  };

  const std::size_t channels_;
  const std::size_t primeFrames_;
  const std::size_t maxFrames_;
  std::map<std::uint32_t, Input> inputs_;
};

}  // namespace vesk::platform::pulse
