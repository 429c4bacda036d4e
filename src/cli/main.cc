#include "base/process_io.h"
#include "cli/cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  vesk::base::reserveStandardDescriptors();
  vesk::base::ProcessIO io = vesk::base::defaultProcessIO();
  vesk::platform::Platform platform = vesk::platform::makePlatform();
  return vesk::cli::VeskCaptureCLI::main(argc, argv, platform, io);
}
