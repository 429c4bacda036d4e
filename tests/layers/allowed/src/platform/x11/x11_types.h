#pragma once

#include <xcb/xcb.h>

#include "platform/capture_core/capture_core.h"
