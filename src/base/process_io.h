#pragma once

#include <cstdio>
#include <functional>

namespace vesk::base {

// The parts of the process that a command touches besides the platform: its
// three standard streams and its exit. The product uses the real ones
// (defaultProcessIO); tests put pipes, memory streams and a recording exit in
// their place.
struct ProcessIO {
  int stdinFd = 0;          // read by the standard-input watcher
  int stdoutFd = 1;         // packets of the stream command
  std::FILE* out = stdout;  // the list command's JSON line (buffered)
  std::FILE* err = stderr;  // status lines, each written with one fputs
  // Ends the process with this status. The real one never returns; a test's
  // may, and every caller returns at once after calling it.
  std::function<void(int status)> exit;
};

// The real process: descriptors 0 and 1, stdout and stderr, and exit(3)
// (which flushes stdio buffers, so the list line is never lost).
ProcessIO defaultProcessIO();

}  // namespace vesk::base
