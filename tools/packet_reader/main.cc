/*
 * Parses the command line and hands it to the reader with descriptor 0 and the standard streams. A
 * usage error exits with 2, help with 0, and a run with the reader's own status.
 */
#include <cstdio>
#include <string_view>
#include <vector>

#include "packet_reader/reader_cli.h"

int main(int argc, char** argv) {
  namespace pr = vesk::packet_reader;
  // With argc at 0 there is no program name to skip, and starting at argv + 1 would go past the
  // end of the range.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = pr::parseReaderArguments(args);
  if (!parsed) {
    std::fputs(("vesk-packet-reader: " + parsed.error() + "\n").c_str(), stderr);
    std::fputs(pr::kReaderUsage.data(), stderr);
    return 2;
  }
  if (parsed->help) {
    std::fputs(pr::kReaderUsage.data(), stdout);
    return 0;
  }
  return pr::runReader(*parsed, 0, stdout, stderr);
}
