/*
 * Turns command-line arguments into settings, then moves a packet stream from a file or standard
 * input through a parser and into an extractor. Parsing arguments touches no files, and runReader
 * does not look at the help flag, so the caller has to act on it. A single read loop drives the
 * parser and extractor, and the first failure ends it. The extractor is finished and the
 * statistics are printed even after such a failure.
 */
#include "packet_reader/reader_cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "packet_reader/extractor.h"
#include "packet_reader/packet_reader.h"

namespace vesk::packet_reader {

namespace {

// Owns a descriptor that this tool opened; standard input is borrowed.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    // A negative descriptor means there is nothing to close: either open failed or the input is
    // standard input.
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Accepts only a string that is decimal digits throughout. "12x" stops at the x, so end falls
// short and the result is nullopt; a sign, a leading space or a value above 64 bits fails too. "0"
// is valid and yields 0.
std::optional<std::uint64_t> parseCount(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void printError(std::FILE* err, const std::string& message) {
  std::fputs(("vesk-packet-reader: " + message + "\n").c_str(), err);
}

}  // namespace

base::Expected<ReaderArguments, std::string> parseReaderArguments(const std::vector<std::string_view>& args) {
  ReaderArguments parsed;
  // Tracked separately because the default input is already "-", so the field alone cannot show
  // whether an input was given.
  bool haveInput = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
    } else if (arg == "--out" || arg == "--max-frames") {
      if (i + 1 == args.size()) return base::unexpected(std::string(arg) + " needs a value");
      // Takes the next argument whatever it looks like, so "--out --help" names a directory called
      // "--help".
      const std::string_view value = args[++i];
      if (arg == "--out") {
        if (value.empty()) return base::unexpected(std::string("--out needs a directory"));
        parsed.outDir = value;
      } else {
        parsed.maxFrames = parseCount(value);
        if (!parsed.maxFrames) {
          return base::unexpected("--max-frames needs a whole number, not '" + std::string(value) + "'");
        }
      }
    } else if (arg.size() > 1 && arg.front() == '-') {
      // A lone "-" has size 1, so it skips this branch and counts as an input.
      return base::unexpected("unknown option " + std::string(arg));
    } else if (haveInput) {
      return base::unexpected("more than one input: " + parsed.input + " and " + std::string(arg));
    } else {
      parsed.input = arg;
      haveInput = true;
    }
  }
  return parsed;
}

int runReader(const ReaderArguments& args, int stdinFd, std::FILE* out, std::FILE* err) {
  const bool fromStdin = args.input == "-";
  UniqueFd opened(fromStdin ? -1 : ::open(args.input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fromStdin && opened.get() < 0) {
    printError(err, "cannot open " + args.input + ": " + std::strerror(errno));
    return 1;
  }
  const int fd = fromStdin ? stdinFd : opened.get();
  const std::string inputName = fromStdin ? "standard input" : args.input;

  // Runs only once the input is open, so a bad input path fails before the extractor is created.
  auto created = Extractor::create(args.outDir, args.maxFrames);
  if (!created) {
    printError(err, created.error());
    return 1;
  }
  Extractor extractor = std::move(created).value();

  // Lives outside the loop so that its state carries over from one read to the next.
  PacketParser parser;
  std::vector<Packet> packets;
  std::array<std::uint8_t, 64 * 1024> buffer;
  std::optional<std::string> failure;
  bool ended = false;
  while (!failure && !ended) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so try again.
      if (errno == EINTR) continue;
      failure = "cannot read " + inputName + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) {
      ended = true;
      if (auto end = parser.finish(); !end) failure = "malformed stream: " + describe(end.error());
      break;
    }
    packets.clear();
    const auto fed = parser.feed(std::span(buffer.data(), static_cast<std::size_t>(n)), packets);
    // The packets that were whole before any fault are written all the same.
    for (const Packet& packet : packets) {
      if (auto added = extractor.add(packet); !added) {
        failure = "malformed stream: " + added.error();
        break;
      }
    }
    // Checked after the packets are added, so an extractor error takes precedence over a parser
    // error from the same read.
    if (!failure && !fed) failure = "malformed stream: " + describe(fed.error());
  }

  const auto finished = extractor.finish();
  std::fputs(extractor.stats().report().c_str(), out);
  std::fprintf(out, "written: %llu JPEG files and %s (%llu bytes) in %s\n",
               static_cast<unsigned long long>(extractor.framesWritten()), kWavFileName,
               static_cast<unsigned long long>(finished ? *finished : 0), args.outDir.c_str());
  // Flushed before the errors are printed, so the report comes first when both streams share a
  // terminal.
  std::fflush(out);
  int status = 0;
  if (!finished) {
    printError(err, finished.error());
    status = 1;
  }
  if (failure) {
    printError(err, *failure);
    status = 1;
  }
  return status;
}

}  // namespace vesk::packet_reader
