#include <csignal>

#include "base/process_io.h"
#include "cli/cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // A reader that has gone must fail a write (list still exits 0, a stream
  // stops), never kill the process: for both commands, from the start.
  std::signal(SIGPIPE, SIG_IGN);
  vesk::base::reserveStandardDescriptors();
  vesk::base::ProcessIO io = vesk::base::defaultProcessIO();
  vesk::platform::Platform platform = vesk::platform::makePlatform();
  return vesk::cli::VeskCaptureCLI::main(argc, argv, platform, io);
}
