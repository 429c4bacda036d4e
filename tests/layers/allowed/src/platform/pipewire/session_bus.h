#pragma once

#include <gio/gio.h>

#include <platform/capture_core/capture_core.h>
