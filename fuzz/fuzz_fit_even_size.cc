// fitEvenSize over all 64-bit inputs: no undefined behaviour (the build checks
// float-to-integer conversions), and the promised properties of the result.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "command/fit_even_size.h"
#include "fuzz_check.h"

namespace {

using vesk::fuzz::check;

std::int64_t word(const std::uint8_t* data, std::size_t size, std::size_t index) {
  std::uint8_t bytes[8] = {};
  const std::size_t at = index * 8;
  if (at < size) std::memcpy(bytes, data + at, size - at < 8 ? size - at : 8);
  std::int64_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// The side a source side is floored to before scaling.
std::int64_t floored(std::int64_t side) { return side >= 3 ? side : 2; }

// The largest even side of at least 2 not above `side`.
std::int64_t evenDown(std::int64_t side) { return side < 3 ? 2 : (side & ~std::int64_t{1}); }

void checkSide(std::int64_t got, std::int64_t source, std::int64_t box) {
  check(got >= 2, "side at least 2");
  check(got % 2 == 0, "side even");
  check(got <= floored(source), "side never above the floored source");
  if (box >= 2) check(got <= box, "side never above a box side of 2 or more");
  if (box <= 0) check(got == 2, "a box side of 0 or below gives 2");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::int64_t srcW = word(data, size, 0);
  const std::int64_t srcH = word(data, size, 1);
  const std::int64_t maxW = word(data, size, 2);
  const std::int64_t maxH = word(data, size, 3);

  const vesk::command::EvenSize got = vesk::command::fitEvenSize(srcW, srcH, maxW, maxH);
  checkSide(got.width, srcW, maxW);
  checkSide(got.height, srcH, maxH);
  // A box side of 0 or below makes the scale 0 or below for both sides.
  if (maxW <= 0 || maxH <= 0) check(got.width == 2 && got.height == 2, "a non-positive box gives 2 x 2");
  // A source that fits the box is never scaled, only made even. Exact below
  // 2^53, where every side is a double.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  const std::int64_t w = floored(srcW);
  const std::int64_t h = floored(srcH);
  if (w <= maxW && h <= maxH && w < kExact && h < kExact) {
    check(got.width == evenDown(w) && got.height == evenDown(h), "a source that fits is kept");
  }

  // Below 2^31 the products are exact in 64 bits and the double arithmetic is
  // far from its limits: each side is its scaled source side within 2 (half
  // for rounding, one for evenness, or the floor of 2), which keeps the aspect
  // ratio that closely; and the scale is the largest that fits, so one side
  // reaches its limit (box or source) within 1.
  constexpr std::int64_t kSmall = std::int64_t{1} << 31;
  if (maxW >= 2 && maxH >= 2 && maxW < kSmall && maxH < kSmall && w < kSmall && h < kSmall) {
    const std::int64_t skew = got.width * h - got.height * w;
    check(skew <= 2 * (w + h) && skew >= -2 * (w + h), "aspect ratio kept");
    const bool widthReaches = got.width >= (maxW < w ? maxW : w) - 1;
    const bool heightReaches = got.height >= (maxH < h ? maxH : h) - 1;
    check(widthReaches || heightReaches, "the largest size that fits");
  }
  return 0;
}
