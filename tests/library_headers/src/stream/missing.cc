#include "stream/no_such_header.h"
