#pragma once

#include "capture_service.h"
