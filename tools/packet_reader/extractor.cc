/*
 * Turns parsed packets into files: video payloads become numbered JPEG files, and audio goes to
 * one WAV writer opened by create. add writes first and counts afterwards, so the statistics cover
 * just the packets that were handled without an error. Failures travel back as text. finish must
 * follow the last add, because it completes the WAV file.
 */
#include "packet_reader/extractor.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace vesk::packet_reader {

namespace {

base::Expected<std::uint64_t, std::string> writeWholeFile(const std::filesystem::path& path,
                                                          std::span<const std::uint8_t> bytes) {
  // Mode "wb" empties a file already there, so a second run into the same directory overwrites
  // frames of the same number.
  UniqueFile file(std::fopen(path.c_str(), "wb"));
  if (!file) return base::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  // An empty payload has no storage to hand to fwrite (its pointer may be null).
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  // Closed here so that a failed flush is seen.
  const bool closed = std::fclose(file.release()) == 0;
  if (!written || !closed) return base::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  return bytes.size();
}

}  // namespace

std::string frameFileName(std::uint64_t number) {
  // The longest 64-bit number has 20 digits, which makes 30 characters and a terminator, so the
  // name is not cut short.
  char name[48];
  std::snprintf(name, sizeof name, "frame-%06" PRIu64 ".jpg", number);
  return name;
}

base::Expected<Extractor, std::string> Extractor::create(const std::filesystem::path& outDir,
                                                         std::optional<std::uint64_t> maxFrames) {
  // With an error code the call reports failure here instead of throwing.
  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
  if (ec) return base::unexpected("cannot create directory " + outDir.string() + ": " + ec.message());
  auto wav = WavWriter::create(outDir / kWavFileName);
  if (!wav) return base::unexpected(wav.error());
  return Extractor(outDir, maxFrames, std::move(wav).value());
}

// Video past the cap takes no branch and is still counted below. With a cap of 1, the second frame
// leaves no file but raises the packet count to 2.
base::Expected<std::uint64_t, std::string> Extractor::add(const Packet& packet) {
  if (packet.kind == PacketKind::timestamp || packet.kind == PacketKind::statistics) {
    // Counted, and nothing to write.
  } else if (packet.kind == PacketKind::audio) {
    if (auto appended = wav_.append(packet.payload); !appended) {
      return base::unexpected("the packet at byte " + std::to_string(packet.offset) + ": " + appended.error());
    }
  } else if (!maxFrames_ || framesWritten_ < *maxFrames_) {
    // The number comes from the frames written so far and goes up after a successful write, so
    // file numbers have no gaps.
    auto written = writeWholeFile(outDir_ / frameFileName(framesWritten_ + 1), packet.payload);
    if (!written) return base::unexpected(written.error());
    ++framesWritten_;
  }
  stats_.add(packet);
  return stats_.packets();
}

base::Expected<std::uint64_t, std::string> Extractor::finish() { return wav_.finish(); }

}  // namespace vesk::packet_reader
