#pragma once

#include <optional>

#include "base/byte_buffer.h"
#include "platform/media_codecs.h"

namespace vesk::stream {

// One audio sample buffer (32-bit float, interleaved or planar, any number of
// channels) as the payload of one audio packet: frames × 8 bytes of
// interleaved stereo floats, left then right. None for any other format, and
// for buffers too short for their frame count.
std::optional<base::ByteBuffer> extractInterleavedStereoFloat32(const platform::SampleBuffer& buffer);

}  // namespace vesk::stream
