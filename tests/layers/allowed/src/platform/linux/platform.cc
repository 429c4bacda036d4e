#include "platform/jpeg/jpeg_codec.h"
#include "platform/pipewire/session_bus.h"
#include "platform/wayland/compositor_probe.h"
#include "platform/x11/x11_types.h"
