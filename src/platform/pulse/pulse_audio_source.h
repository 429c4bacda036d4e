#pragma once

// The capture core's audio source over PulseAudio, for the composition root
// to hand to the backends.

#include <memory>

#include "base/audio_selection.h"
#include "platform/capture_core/audio_source.h"
#include "platform/capture_service.h"

namespace vesk::platform::pulse {

// Opens a PulseAudioCapture per recording (see pulse_audio_capture.h): the
// default sink's monitor, followed as the user's output device changes, or
// the selected processes' streams. Holds nothing itself; any thread.
class PulseAudioSource final : public capture_core::AudioSource {
 public:
  // PulseAudioCapture::open: connects to the server (never starts one) and
  // fails within a few seconds with "no audio server: ...", "no audio
  // output: ..." or "audio format not supported: ...".
  Result<std::unique_ptr<capture_core::AudioCapture>> open(int sampleRate, int channels,
                                                           const base::AudioSelection& selection) const override;
};

}  // namespace vesk::platform::pulse
