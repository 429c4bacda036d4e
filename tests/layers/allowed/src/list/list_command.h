#pragma once

#include <list>
#include <vector>

#include "command/command_env.h"
