#pragma once

// Capture of what the audio server plays, for streams that capture audio:
// the capture core's AudioCapture (capture_core/audio_source.h) over
// PulseAudio.

#include <memory>
#include <optional>
#include <string>

#include "base/audio_selection.h"
#include "platform/capture_core/audio_source.h"
#include "platform/capture_service.h"

namespace vesk::platform::pulse {

// Records what the default sink plays (its monitor source): 32-bit float,
// interleaved, at the rate and channel count given to open(), in blocks of
// about 10 ms. This process plays no sound itself, so its own audio is
// excluded without doing anything.
//
// It follows the user's output device: when the default sink changes, the
// new one's monitor takes over once it delivers (the old one delivers until
// then); when the recorded sink goes away, the capture carries on with the
// server's next default sink, after a short gap, and waits for one while
// there is none. Only the server's going ends it.
//
// With a selection other than system, each playing stream (sink input) that
// the selection takes is recorded through a monitor of its own, and their
// sum is delivered on the time line of the default sink's monitor (which
// sets the pace and is itself not delivered): exclude takes the default
// sink's streams except those of the named processes and their descendants
// (by the stream's application.process.id), only takes the named processes'
// streams on any sink. Streams are followed as they start, stop and move.
// Nothing in the server's routing changes: no module is loaded and nothing
// is moved.
//
// Threading: callbacks run on the capture's own event thread, one at a time,
// and must not wait for a thread that is calling stop() or the destructor
// (both wait for a running callback to return).
// Not copyable or movable (the event thread refers to it).
class PulseAudioCapture final : public capture_core::AudioCapture {
 public:
  // Callbacks (from AudioCapture): onBuffer has each block, in order; a gap
  // the server reports arrives as silence of its length. onStop: the server
  // went away mid-capture (or a block could not be read).

  // Connects to the audio server (PULSE_SERVER and client.conf as usual; never
  // starts a server) and resolves the default sink's monitor source. Fails
  // within a few seconds: "no audio server: ..." when no server answers,
  // "no audio output: ..." when it has no usable default sink, and
  // "audio format not supported: ..." for a rate or channel count the server
  // cannot take.
  static Result<std::unique_ptr<PulseAudioCapture>> open(int sampleRate, int channels,
                                                         base::AudioSelection selection = {});

  PulseAudioCapture(const PulseAudioCapture&) = delete;
  PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;
  // Stops (see stop()), disconnects and frees every server object. May also
  // run inside a callback: then nothing runs after that callback returns, and
  // the server objects are freed on another thread once it has.
  ~PulseAudioCapture() override;

  // Starts recording; blocks arrive through the callbacks until stop() or
  // onStop. Returns once the server has set the recording up (a few seconds
  // at most), or an error when it could not; a capture starts once only.
  std::optional<Error> start(Callbacks callbacks) override;

  // Synchronous and idempotent; any thread. When it returns, no callback is
  // running and none will run. It may also be called from inside onBuffer or
  // onStop: then nothing runs after the current callback returns.
  void stop() override;

  int sampleRate() const;
  int channels() const;
  // The server's name of the output device's monitor source being recorded
  // (or, before the first block, about to be). Any thread.
  std::string sourceName() const;

 private:
  struct Impl;
  explicit PulseAudioCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::platform::pulse
