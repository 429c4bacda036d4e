// Placeholder until the X11/PulseAudio/TurboJPEG services land.
#include "platform/platform.h"

namespace vesk::platform {
Platform makePlatform() { return {}; }
}  // namespace vesk::platform
