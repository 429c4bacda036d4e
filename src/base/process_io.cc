#include "base/process_io.h"

#include <cstdlib>

namespace vesk::base {

ProcessIO defaultProcessIO() {
  ProcessIO io;
  io.exit = [](int status) { std::exit(status); };
  return io;
}

}  // namespace vesk::base
