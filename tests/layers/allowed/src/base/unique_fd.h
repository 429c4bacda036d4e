#pragma once

#include "expected.h"
