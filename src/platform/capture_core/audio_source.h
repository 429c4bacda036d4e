#pragma once

// What the capture core records a stream's audio from. The core knows no
// audio server: the composition root hands it an AudioSource (pulse/ has
// the one of this build), and the core opens one AudioCapture per stream
// that has an audio output.

#include <functional>
#include <memory>
#include <optional>

#include "base/audio_selection.h"
#include "platform/capture_service.h"
#include "platform/media_codecs.h"

namespace vesk::platform::capture_core {

// One recording of what the system plays. Not copyable or movable (its own
// thread refers to it).
class AudioCapture {
 public:
  struct Callbacks {
    // Each block, on the capture's own thread, in order: a SampleBuffer with
    // one interleaved 32-bit float buffer at the rate and channel count the
    // capture was opened with. A gap arrives as silence of its length.
    std::function<void(std::shared_ptr<SampleBuffer>)> onBuffer;
    // The recording ended by itself (the server went away, a block could not
    // be read); called once at most, and no block follows it.
    std::function<void(const Error&)> onStop;
  };

  AudioCapture() = default;
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;
  // Stops (see stop()) and releases everything the capture holds. May run
  // inside a callback: then nothing runs after that callback returns.
  virtual ~AudioCapture() = default;

  // Starts recording; blocks arrive through the callbacks until stop() or
  // onStop. Returns once the recording is set up (within a few seconds), or
  // an error when it could not be; a capture starts once only. Callbacks run
  // one at a time and must not wait for a thread that is calling stop() or
  // the destructor.
  virtual std::optional<Error> start(Callbacks callbacks) = 0;

  // Synchronous and idempotent; any thread. When it returns, no callback is
  // running and none will run. Also allowed from inside a callback: then
  // nothing runs after the current callback returns.
  virtual void stop() = 0;
};

// Opens recordings; shared by every stream of a process, so any thread.
class AudioSource {
 public:
  virtual ~AudioSource() = default;

  // A recording of `selection` (what the system plays, or some processes'
  // sound only) at `sampleRate` and `channels`, not started yet. Fails within
  // a few seconds with why there is nothing to record (no audio server, no
  // output device, a format the server cannot take); the message is the
  // stream's error as the host reads it.
  virtual Result<std::unique_ptr<AudioCapture>> open(int sampleRate, int channels,
                                                     const base::AudioSelection& selection) const = 0;
};

}  // namespace vesk::platform::capture_core
