#include <stream/stream_command.h>

#include "list/list_command.h"
