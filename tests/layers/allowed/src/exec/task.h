#pragma once

#include <base/expected.h>
