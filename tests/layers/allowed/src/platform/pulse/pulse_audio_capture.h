#pragma once

#include <pulse/pulseaudio.h>

#include "platform/capture_service.h"
#include "platform/linux_capture/audio_source.h"
