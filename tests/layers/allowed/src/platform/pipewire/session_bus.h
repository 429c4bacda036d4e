#pragma once

#include <gio/gio.h>

#include <platform/linux_capture/capture_core.h>
