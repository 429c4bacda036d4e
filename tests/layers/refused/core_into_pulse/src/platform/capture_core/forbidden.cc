#include <platform/pulse/pulse_audio_capture.h>
