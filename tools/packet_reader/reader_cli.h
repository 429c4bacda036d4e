#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace vesk::packet_reader {

inline constexpr std::string_view kReaderUsage =
    "usage: vesk-packet-reader [--out DIR] [--max-frames N] [FILE|-]\n"
    "  Reads a vesk-capture packet stream (standard input for - or no FILE), writes\n"
    "  DIR/frame-000001.jpg ... and DIR/audio.wav (32-bit float stereo, 48 kHz), and\n"
    "  prints statistics. DIR defaults to vesk-packets; N caps the JPEG files written.\n";

struct ReaderArguments {
  std::string outDir = "vesk-packets";
  std::optional<std::uint64_t> maxFrames;  // none: every frame
  std::string input = "-";                 // "-": standard input
  bool help = false;

  bool operator==(const ReaderArguments&) const = default;
};

// Parses the tool's arguments (without the program name). Fails with a
// message for an unknown option, a missing or malformed value, or a second
// input.
base::Expected<ReaderArguments, std::string> parseReaderArguments(const std::vector<std::string_view>& args);

// Reads the whole input, extracts it and prints the statistics to `out`.
// Returns the process status: 0 for a well-formed stream, 1 when the stream
// is malformed or a file cannot be read or written (the message goes to
// `err`, after everything whole has been written).
int runReader(const ReaderArguments& args, int stdinFd, std::FILE* out, std::FILE* err);

}  // namespace vesk::packet_reader
