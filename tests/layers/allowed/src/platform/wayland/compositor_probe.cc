#include "compositor_probe.h"

#include <wayland-client.h>

#include "platform/wayland_client/wayland_connection.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
