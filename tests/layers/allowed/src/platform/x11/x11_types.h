#pragma once

#include <xcb/xcb.h>

#include "platform/linux_capture/capture_core.h"
