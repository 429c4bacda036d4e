/*
 * Opens a PulseAudioCapture for each request and hands it on as the capture core's interface type;
 * when opening fails, the error is passed through unchanged.
 */
#include "platform/pulse/pulse_audio_source.h"

#include <utility>

#include "platform/pulse/pulse_audio_capture.h"

namespace vesk::platform::pulse {

Result<std::unique_ptr<capture_core::AudioCapture>> PulseAudioSource::open(
    int sampleRate, int channels, const base::AudioSelection& selection) const {
  auto opened = PulseAudioCapture::open(sampleRate, channels, selection);
  if (!opened) return base::unexpected(opened.error());
  return std::unique_ptr<capture_core::AudioCapture>(std::move(opened).value());
}

}  // namespace vesk::platform::pulse
