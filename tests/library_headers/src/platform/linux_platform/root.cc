#include <string>

#include "platform/x11/x11_service.h"
