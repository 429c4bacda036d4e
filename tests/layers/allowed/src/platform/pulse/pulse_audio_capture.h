#pragma once

#include <pulse/pulseaudio.h>

#include "platform/capture_core/audio_source.h"
#include "platform/capture_service.h"
