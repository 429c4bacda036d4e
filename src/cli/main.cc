#include <csignal>
#include <span>

#include "base/process_io.h"
#include "cli/cli.h"
#include "cli/extension_variables.h"
#include "platform/platform.h"

extern char** environ;

namespace {

// The process's environment as a list of entries, up to its terminator.
std::span<const char* const> environmentEntries() {
  std::size_t n = 0;
  while (environ != nullptr && environ[n] != nullptr) ++n;
  return {const_cast<const char* const*>(environ), n};
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that has gone must fail a write (list still exits 0, a stream
  // stops), never kill the process: for both commands, from the start.
  std::signal(SIGPIPE, SIG_IGN);
  vesk::base::reserveStandardDescriptors();
  vesk::base::ProcessIO io = vesk::base::defaultProcessIO();
  // The one place the tool's own variables are read.
  const vesk::base::Extensions extensions = vesk::cli::readExtensions(environmentEntries());
  vesk::platform::Platform platform = vesk::platform::makePlatform();
  return vesk::cli::VeskCaptureCLI::main(argc, argv, platform, io, extensions);
}
