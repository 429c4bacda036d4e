#include "platform/wayland/compositor_probe.h"
