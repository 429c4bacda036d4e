/*
 * Writes float samples to a WAV file whose length is unknown until the end. WavWriter::create()
 * puts down a header for zero bytes, append() adds sample data behind it, and finish() rewrites
 * the header with the final sizes. This works because wavHeader() yields the same length for every
 * data size.
 */
#include "packet_reader/wav_file.h"

#include <cerrno>
#include <cstring>

namespace vesk::packet_reader {

namespace {

// Fills the header front to back through a write position, integers low byte first. The calls made
// on it must add up to exactly kWavHeaderSize bytes.
class HeaderBuilder {
 public:
  // The array type takes four-character literals, and the loop leaves out their terminating zero.
  void tag(const char (&text)[5]) {
    for (int i = 0; i < 4; ++i) bytes_[at_++] = static_cast<std::uint8_t>(text[i]);
  }
  void u16(std::uint16_t v) {
    bytes_[at_++] = static_cast<std::uint8_t>(v);
    bytes_[at_++] = static_cast<std::uint8_t>(v >> 8);
  }
  void u32(std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) bytes_[at_++] = static_cast<std::uint8_t>(v >> shift);
  }
  const std::array<std::uint8_t, kWavHeaderSize>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kWavHeaderSize> bytes_{};
  std::size_t at_ = 0;
};

std::string failure(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

std::array<std::uint8_t, kWavHeaderSize> wavHeader(std::uint32_t dataBytes) {
  HeaderBuilder h;
  h.tag("RIFF");
  // The RIFF size leaves out its own tag and size field: 800 data bytes give 50 + 800 = 850 for an
  // 858-byte file.
  h.u32(static_cast<std::uint32_t>(kWavHeaderSize - 8) + dataBytes);
  h.tag("WAVE");
  h.tag("fmt ");
  // Covers the seven fields that follow, 2 + 2 + 4 + 4 + 2 + 2 + 2 bytes.
  h.u32(18);
  h.u16(3);  // WAVE_FORMAT_IEEE_FLOAT
  h.u16(kChannels);
  h.u32(kSampleRate);
  h.u32(kSampleRate * kBytesPerFrame);
  h.u16(static_cast<std::uint16_t>(kBytesPerFrame));
  h.u16(32);
  h.u16(0);  // no extension
  h.tag("fact");
  h.u32(4);
  h.u32(dataBytes / kBytesPerFrame);
  h.tag("data");
  h.u32(dataBytes);
  return h.bytes();
}

base::Expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path) {
  UniqueFile file(std::fopen(path.c_str(), "wb"));
  if (!file) return base::unexpected(failure("cannot create", path));
  const auto header = wavHeader(0);
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size()) {
    return base::unexpected(failure("cannot write", path));
  }
  return WavWriter(std::move(file), path);
}

base::Expected<std::uint64_t, std::string> WavWriter::append(std::span<const std::uint8_t> frames) {
  if (!file_) return base::unexpected("cannot write " + path_.string() + ": already finished");
  if (frames.size() % kBytesPerFrame != 0) {
    return base::unexpected("audio block of " + std::to_string(frames.size()) + " bytes is not a whole number of " +
                            std::to_string(kBytesPerFrame) + "-byte frames");
  }
  // Comparing with the remaining room avoids overflow in a sum; dataBytes_ never passes the limit,
  // so the subtraction cannot wrap.
  if (frames.size() > kMaxWavDataBytes - dataBytes_) {
    return base::unexpected("audio exceeds the " + std::to_string(kMaxWavDataBytes) + " bytes a WAV file can hold");
  }
  if (frames.empty()) return dataBytes_;  // nothing to write, and maybe no pointer to pass
  if (std::fwrite(frames.data(), 1, frames.size(), file_.get()) != frames.size()) {
    return base::unexpected(failure("cannot write", path_));
  }
  dataBytes_ += frames.size();
  return dataBytes_;
}

base::Expected<std::uint64_t, std::string> WavWriter::finish() {
  if (!file_) return base::unexpected("cannot finish " + path_.string() + ": already finished");
  // The narrowing loses nothing, as append() keeps the total within 32 bits.
  const auto header = wavHeader(static_cast<std::uint32_t>(dataBytes_));
  // The new header is written only if the seek succeeded, otherwise it would land after the
  // samples. The file is closed either way, and release() leaves file_ null, which is how later
  // calls detect a finished writer.
  const bool written = std::fseek(file_.get(), 0, SEEK_SET) == 0 &&
                       std::fwrite(header.data(), 1, header.size(), file_.get()) == header.size();
  // Closed here, not in the destructor, so that a failed flush is reported.
  const bool closed = std::fclose(file_.release()) == 0;
  if (!written || !closed) return base::unexpected(failure("cannot write", path_));
  return kWavHeaderSize + dataBytes_;
}

}  // namespace vesk::packet_reader
