#include "command/fit_even_size.h"

#include <algorithm>
#include <cmath>

namespace vesk::command {

namespace {

// Rounds half away from zero, then makes the side even and at least 2. A
// scaled side outside the signed 64-bit range (only reachable with box sides
// far below zero) would make the conversion undefined, so it is clamped first:
// negative sides become 2, huge ones the largest even value.
std::int64_t evenSide(double side) {
  const double rounded = std::round(side);
  if (!(rounded >= 3.0)) return 2;                  // also NaN
  constexpr double kLimit = 9223372036854775807.0;  // 2^63, the first double out of range
  if (rounded >= kLimit) return INT64_MAX & ~std::int64_t{1};
  return static_cast<std::int64_t>(rounded) & ~std::int64_t{1};
}

// Beyond 2^53 a side is not exact in double precision and may round up past
// its source or its box; the integer bounds keep both promises there too.
// Below 2^53 they never bind.
std::int64_t bounded(std::int64_t side, std::int64_t source, std::int64_t box) {
  side = std::min(side, std::max<std::int64_t>(2, source & ~std::int64_t{1}));
  if (box >= 2) side = std::min(side, box & ~std::int64_t{1});
  return side;
}

}  // namespace

EvenSize fitEvenSize(std::int64_t srcW, std::int64_t srcH, std::int64_t maxW, std::int64_t maxH) {
  const std::int64_t workW = srcW >= 3 ? srcW : 2;
  const std::int64_t workH = srcH >= 3 ? srcH : 2;
  const double w = static_cast<double>(workW);
  const double h = static_cast<double>(workH);
  const double ratioW = static_cast<double>(maxW) / w;
  const double ratioH = static_cast<double>(maxH) / h;
  const double scale = std::min(ratioH < ratioW ? ratioH : ratioW, 1.0);
  return {bounded(evenSide(w * scale), workW, maxW), bounded(evenSide(h * scale), workH, maxH)};
}

}  // namespace vesk::command
