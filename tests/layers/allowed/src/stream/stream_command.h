#pragma once

#include "platform/media_codecs.h"
