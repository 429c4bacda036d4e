#include "../stream/stream_command.h"
