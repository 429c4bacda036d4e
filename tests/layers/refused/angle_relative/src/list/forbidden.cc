#include <list/../stream/stream_command.h>
