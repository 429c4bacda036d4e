#pragma once

#include "x11/x11_types.h"
