#pragma once

#include "platform/gnome/monitor_stream.h"
#include "platform/portal/picked_stream.h"
