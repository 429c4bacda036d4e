// Names another folder's header through a macro instead of a literal path.
#define VESK_HEADER "stream/stream_command.h"
#include VESK_HEADER
