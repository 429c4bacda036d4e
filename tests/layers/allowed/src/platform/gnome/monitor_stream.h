#pragma once

#include "platform/dbus/session_bus.h"
#include "platform/pipewire/node_stream.h"
