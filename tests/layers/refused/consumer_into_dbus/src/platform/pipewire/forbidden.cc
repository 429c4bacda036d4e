#include "platform/dbus/session_bus.h"
