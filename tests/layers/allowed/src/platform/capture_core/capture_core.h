#pragma once

#include "audio_source.h"
#include "platform/capture_service.h"
