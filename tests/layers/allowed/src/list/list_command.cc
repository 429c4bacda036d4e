#include "list_command.h"

#include <command/command_env.h>

#include "../list/list_command.h"
#include "./list_command.h"
