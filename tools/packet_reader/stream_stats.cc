/*
 * Keeps running totals over a packet stream and turns them into a text report. Packets must arrive
 * in stream order, because add() holds the time from a timestamp packet and gives it to whichever
 * packet comes next. Audio payloads are decoded sample by sample into per-channel sums, from which
 * levels() derives its figures on demand. report() only reads the totals, so it can be called at
 * any point, even before the first packet.
 */
#include "packet_reader/stream_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <utility>

#include "packet_reader/wav_file.h"

namespace vesk::packet_reader {

namespace {

float littleEndianFloat(const std::uint8_t* p) {
  // Assembling the value by shifts works on any host byte order and alignment: bytes 00 00 80 3F
  // become 0x3F800000, which is 1.0.
  const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                             static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  return std::bit_cast<float>(bits);
}

std::string sizeText(const std::optional<std::optional<ImageSize>>& size) {
  if (!size) return "none";
  if (!*size) return "unreadable";
  return std::to_string((*size)->width) + "x" + std::to_string((*size)->height);
}

std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

}  // namespace

void StreamStats::add(const Packet& packet) {
  ++packets_;
  streamBytes_ += kHeaderSize + packet.payload.size();
  if (packet.kind == PacketKind::timestamp) {
    ++timestamps_;
    pendingTime_ = timestampOf(packet.payload);
    return;
  }
  // Taking the time also clears it, so a timestamp reaches only the packet right after it. A
  // statistics packet in between uses it up too.
  const std::optional<std::uint64_t> time = std::exchange(pendingTime_, std::nullopt);
  if (packet.kind == PacketKind::statistics) {
    ++statisticsPackets_;
    const StatisticsCounts c = statisticsOf(packet.payload);
    // report() picks the sums by index, so this order must match its s[0] to s[7].
    const std::uint32_t fields[8] = {
        c.periodMs,        c.framesSent,         c.framesSkipped,           c.framesDropped,
        c.audioBlocksSent, c.audioBlocksDropped, c.audioBlocksDroppedAhead, c.audioFramesDropped};
    for (std::size_t i = 0; i < 8; ++i) statisticsSums_[i] += fields[i];
    return;
  }
  if (packet.kind == PacketKind::video) {
    // Tested before the count goes up, so only the first frame can set the time; if that frame had
    // no timestamp, later ones don't fill it in.
    if (videoFrames_ == 0) firstFrameTime_ = time;
    ++videoFrames_;
    videoBytes_ += packet.payload.size();
    lastFrame_ = jpegSize(packet.payload);
    // An unreadable size still fills the outer optional, so a later readable frame does not
    // replace the first one's result.
    if (!firstFrame_) firstFrame_ = lastFrame_;
    return;
  }
  if (audioPackets_ == 0) firstAudioTime_ = time;
  ++audioPackets_;
  audioBytes_ += packet.payload.size();
  // Rounds down: a 20-byte payload gives 2 frames, and its last 4 bytes are never decoded.
  const std::size_t frames = packet.payload.size() / kBytesPerFrame;
  audioFrames_ += frames;
  for (std::size_t i = 0; i < frames * 2; ++i) {
    const double sample = littleEndianFloat(packet.payload.data() + 4 * i);
    const std::size_t channel = i % 2;
    // A single NaN would spoil the channel's sum for good. Skipped samples stay out of
    // finiteCount_ as well, so the mean divides by what was really summed.
    if (!std::isfinite(sample)) {
      ++nonFinite_;
      continue;
    }
    ++finiteCount_[channel];
    sumSquares_[channel] += sample * sample;
    peak_[channel] = std::max(peak_[channel], std::fabs(sample));
  }
}

double StreamStats::audioSeconds() const { return static_cast<double>(audioFrames_) / kSampleRate; }

ChannelLevels StreamStats::levels(int channel) const {
  const auto c = static_cast<std::size_t>(channel == 0 ? 0 : 1);
  // Without finite samples the division would be 0/0; zero levels are returned instead.
  if (finiteCount_[c] == 0) return {};
  return {std::sqrt(sumSquares_[c] / static_cast<double>(finiteCount_[c])), peak_[c]};
}

std::string StreamStats::report() const {
  const ChannelLevels left = levels(0);
  const ChannelLevels right = levels(1);
  std::string r;
  // The total can exceed video plus audio, since it includes timestamp and statistics packets.
  r += "packets: " + std::to_string(packets_) + " (video " + std::to_string(videoFrames_) + ", audio " +
       std::to_string(audioPackets_) + ")\n";
  r += "bytes: " + std::to_string(streamBytes_) + " (video payload " + std::to_string(videoBytes_) +
       ", audio payload " + std::to_string(audioBytes_) + ")\n";
  r += "video frames: " + std::to_string(videoFrames_) + "\n";
  r += "first frame size: " + sizeText(firstFrame_) + "\n";
  r += "last frame size: " + sizeText(lastFrame_) + "\n";
  r += "audio frames: " + std::to_string(audioFrames_) + " (" + fixed(audioSeconds(), 3) + " s at " +
       std::to_string(kSampleRate) + " Hz)\n";
  r += "audio rms: left " + fixed(left.rms, 6) + ", right " + fixed(right.rms, 6) + "\n";
  r += "audio peak: left " + fixed(left.peak, 6) + ", right " + fixed(right.peak, 6) + "\n";
  if (nonFinite_ > 0) r += "audio non-finite samples: " + std::to_string(nonFinite_) + "\n";
  if (statisticsPackets_ > 0) {
    const auto& s = statisticsSums_;
    r += "statistics: " + std::to_string(statisticsPackets_) + " packets over " + std::to_string(s[0]) + " ms\n";
    r += "statistics: frames sent " + std::to_string(s[1]) + ", skipped " + std::to_string(s[2]) + ", dropped " +
         std::to_string(s[3]) + "\n";
    r += "statistics: audio blocks sent " + std::to_string(s[4]) + ", dropped " + std::to_string(s[5]) +
         ", dropped ahead " + std::to_string(s[6]) + " (" + std::to_string(s[7]) + " sample frames)\n";
  }
  if (timestamps_ > 0) {
    r += "timestamps: " + std::to_string(timestamps_) + "\n";
    if (firstFrameTime_ && firstAudioTime_) {
      // Converted before subtracting because the unsigned difference would wrap when video starts
      // first: 1000000 and 1020500 give -20.5 ms.
      const double offset = (static_cast<double>(*firstFrameTime_) - static_cast<double>(*firstAudioTime_)) / 1000.0;
      r += "first frame captured " + fixed(offset, 3) + " ms after the first audio block\n";
    }
  }
  return r;
}

}  // namespace vesk::packet_reader
