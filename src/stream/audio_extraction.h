#pragma once

#include <cstdint>
#include <vector>

#include "platform/media_codecs.h"

namespace vesk::stream {

// One audio sample buffer (32-bit float, interleaved or planar, any number of
// channels) as the payload of one audio packet: frames × 8 bytes of
// interleaved stereo floats, left then right, written into `payload`, whose
// size becomes exactly that. False, with `payload` empty, for any other
// format and for buffers too short for their frame count.
//
// `payload` is the caller's to keep from block to block: a block arrives
// every 10 ms, and once its capacity holds the largest block no call
// allocates. Its capacity is never given back.
bool extractInterleavedStereoFloat32(const platform::SampleBuffer& buffer, std::vector<std::uint8_t>& payload);

}  // namespace vesk::stream
