#include "example-client-protocol.h"
