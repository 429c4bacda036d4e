#include "compositor_probe.h"

#include <wayland-client.h>

#include "wlr-screencopy-unstable-v1-client-protocol.h"
