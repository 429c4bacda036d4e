#pragma once

#include <cstdint>

namespace vesk::command {

struct EvenSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const EvenSize&) const = default;
};

// The pixel size at which to ask for images of a srcW × srcH source inside a
// maxW × maxH box: aspect kept, never enlarged, both sides even and at least 2.
EvenSize fitEvenSize(std::int64_t srcW, std::int64_t srcH, std::int64_t maxW, std::int64_t maxH);

}  // namespace vesk::command
