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

// Puts a placeholder on each of descriptors 0, 1 and 2 that the parent left
// closed, so that no descriptor the process opens later (an X or audio
// socket) takes one of those numbers: the standard-input watcher would read
// the server's replies, and packets would be written into its socket. The
// placeholder fails the way a closed descriptor does for that stream's use:
// 0 is open for writing only (reads fail at once, so the stream stops as at
// end of input), 1 and 2 for reading only (writes fail).
void reserveStandardDescriptors();

}  // namespace vesk::base
