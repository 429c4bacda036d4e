#pragma once

#include <cstdio>

namespace vesk::fuzz {

// A property the code under test must keep: on violation, says which and
// traps, so that libFuzzer records the input as a crash.
inline void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property violated: %s\n", property);
  __builtin_trap();
}

}  // namespace vesk::fuzz
