#pragma once

#include "../capture_core/capture_core.h"
