#pragma once

#include "platform/x11/x11_types.h"
