#include "platform/mac/mac_capture.h"
