#pragma once

#include <gio/gio.h>

#include <platform/pulse/pulse_audio_capture.h>
