#include "cli/clean.h"

#include <vector>
