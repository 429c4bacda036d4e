#pragma once

// Included by no unit of its folder: the check reads it on its own.
#include "platform/x11/x11_types.h"
