#include "platform/portal/picked_stream.h"
