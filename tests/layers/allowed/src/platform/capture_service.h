#pragma once

#include <exec/task.h>

#include "base/expected.h"
