#include "jpeg_codec.h"

#include <turbojpeg.h>

#include "../media_codecs.h"
