#include <vector>

#include "platform/capture_core/capture_core.h"
