#pragma once

#include "platform/capture_service.h"
