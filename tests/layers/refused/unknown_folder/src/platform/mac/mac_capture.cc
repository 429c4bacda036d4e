#include <vector>

#include "platform/linux_capture/capture_core.h"
