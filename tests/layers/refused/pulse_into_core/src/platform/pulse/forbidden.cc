#include "../linux_capture/capture_core.h"
