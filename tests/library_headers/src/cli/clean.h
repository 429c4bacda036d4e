#pragma once

#include <string>

#include "platform/pulse/pulse_source.h"
