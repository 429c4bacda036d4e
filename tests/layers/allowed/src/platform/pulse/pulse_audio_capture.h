#pragma once

#include <pulse/pulseaudio.h>

#include "platform/capture_service.h"
