#pragma once

#include "base/extensions.h"
#include "base/process_io.h"
#include "exec/runtime.h"
#include "platform/capture_service.h"
#include "platform/media_codecs.h"

namespace vesk::command {

// Everything a command body is given: the execution contexts, the two
// platform services, its process's streams and the extensions the host asked
// for. Nothing is global.
struct CommandEnv {
  exec::Runtime& runtime;
  platform::CaptureService& capture;
  platform::MediaCodecs& codecs;
  base::ProcessIO& io;
  base::Extensions extensions{};
};

}  // namespace vesk::command
