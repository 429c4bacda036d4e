/*
 * Checks fitEvenSize, which scales a source into a box without enlarging it and returns even sides
 * of at least 2. A table fixes exact results for known sizes. A broad sweep then passes each
 * result to violation, which tests it against rules instead of stored answers and uses working and
 * evenDown as its model of the source side. The last test feeds in the ends of the 64-bit range,
 * where plain integer comparisons take over from violation's floating-point ratios.
 */
#include "command/fit_even_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::command {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// This is 2^63 - 1 and odd, so the largest even side is kMax - 1. As a double it rounds up to
// 2^63, which no longer fits in int64.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct FitCase {
  // Sides are signed 64-bit because zero and negative values are valid input here and must give a
  // defined result.
  std::int64_t srcW, srcH, maxW, maxH;
  EvenSize expected;
  const char* why;
};

TEST(FitEvenSizeTest, KnownSizes) {
  // The smaller of the two box/source ratios decides, capped at 1. For 2560x1600 in 1280x720 they
  // are 0.5 and 0.45, so the width is 2560 * 0.45 = 1152. The 1366x768 row also fixes the order of
  // steps: 719.65 is rounded to 720 first and only then made even, where truncation would give 719
  // and so 718.
  const std::vector<FitCase> cases = {
      {3840, 2160, 1280, 720, {1280, 720}, "scale 1/3; both products come to the box"},
      {1920, 1080, 1280, 720, {1280, 720}, "scale 2/3"},
      {2560, 1600, 1280, 720, {1152, 720}, "height limits: scale 0.45"},
      {1366, 768, 1280, 720, {1280, 720}, "width limits; height 719.65 goes to 720"},
      {1000, 999, 1280, 720, {720, 720}, "width 720.72 goes to 721, then to 720"},
      {3024, 1964, 2560, 1440, {2216, 1440}, "width 2217.19 goes to 2217, then to 2216"},
      {1440, 900, 320, 180, {288, 180}, "scale 0.2"},
      {801, 601, 320, 180, {240, 180}, "width 239.90 goes to 240"},
      {1280, 720, 320, 180, {320, 180}, "scale 0.25"},
      {100, 50, 320, 180, {100, 50}, "scale capped at 1: no enlargement"},
      {1023, 575, 2560, 1440, {1022, 574}, "scale 1; both odd sides go down by one"},
      {5, 5, 320, 180, {4, 4}, "scale 1; 5 goes to 4"},
      {3, 3, 1280, 720, {2, 2}, "3 goes to 2"},
      {1, 1, 1280, 720, {2, 2}, "sources of 1 floored to 2"},
      {0, 0, 1280, 720, {2, 2}, "sources of 0 floored to 2"},
      {20, 5, 10, 100, {10, 2}, "height 2.5 goes to 3, then to 2"},
      {2, 2, 1, 1, {2, 2}, "the floor of 2 wins over the box"},
      {1920, 1080, 0, 720, {2, 2}, "box side 0"},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.srcW) + "x" + std::to_string(c.srcH) + " in " + std::to_string(c.maxW) + "x" +
                 std::to_string(c.maxH) + ": " + c.why);
    const EvenSize got = fitEvenSize(c.srcW, c.srcH, c.maxW, c.maxH);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
  }
}

// The source side as the fit sees it: 1, 0 and negative sides count as 2, so the model never holds
// a side below 2.
std::int64_t working(std::int64_t side) { return side >= 3 ? side : 2; }
// Clearing the lowest bit takes an odd side down by one, 1023 to 1022. Sides below 3 go to 2,
// because clearing the bit of 1 would give 0.
std::int64_t evenDown(std::int64_t side) { return side < 3 ? 2 : side & ~std::int64_t{1}; }

// The first broken property of one result, or empty. Sides here stay far
// below 2^53, so every value is exact in double precision.
std::string violation(std::int64_t srcW, std::int64_t srcH, std::int64_t maxW, std::int64_t maxH, EvenSize r) {
  // Index 0 is the width and index 1 the height in all three arrays, so one loop applies the same
  // rules to both.
  const std::int64_t sides[2] = {r.width, r.height};
  const std::int64_t sources[2] = {working(srcW), working(srcH)};
  const std::int64_t box[2] = {maxW, maxH};
  for (int i = 0; i < 2; ++i) {
    if (sides[i] < 2 || sides[i] % 2 != 0) return "a side is odd or below 2";
    if (sides[i] > sources[i] && sides[i] > 2) return "a side is above the floored source";
    // Box sides below 2 are exempt because the floor of 2 wins there: 2x2 in 1x1 stays 2x2.
    if (box[i] >= 2 && sides[i] > box[i]) return "a side is above its box side";
    if (box[i] >= 2 && box[i] % 2 != 0 && sides[i] == box[i]) return "an odd box side was met exactly";
  }
  // Compares with the floored sources, so a 1x1 source fits only a box of at least 2x2. A source
  // that fits has scale 1 and changes only by evenness, as 1023x575 becomes 1022x574.
  const bool fits = maxW >= sources[0] && maxH >= sources[1];
  if (fits && (r.width != evenDown(sources[0]) || r.height != evenDown(sources[1]))) {
    return "a source that fits the box was not kept at its own size";
  }
  // Otherwise the limiting side reaches its box side, less at most the one
  // that evenness takes off.
  if (!fits && maxW >= 2 && maxH >= 2) {
    // The side with the smaller ratio limits the scale; on a tie the width is checked. The
    // allowance of one is for odd boxes: a limiting width in a box 321 wide can reach only 320.
    const bool byWidth = static_cast<double>(maxW) / sources[0] <= static_cast<double>(maxH) / sources[1];
    if (byWidth ? r.width < maxW - 1 : r.height < maxH - 1) return "the limiting side falls short of the box";
  }
  return {};
}

TEST(FitEvenSizeTest, PropertiesHoldOverABroadSweep) {
  const std::vector<std::int64_t> sources = {
      -7,   0,    1,    2,    3,    4,    5,    7,     8,       99,        100,         179,      180,
      181,  319,  320,  321,  719,  720,  721,  1023,  1279,    1280,      1366,        1440,     1920,
      2559, 2560, 3024, 3840, 5120, 7680, 9999, 65535, 100'001, 1'000'000, 123'456'789, 1LL << 40};
  // With 38 source values and 26 box values, each used for both sides, the sweep makes 38 * 38 *
  // 26 * 26 = 976,144 calls. Neighbours such as 319, 320 and 321 put odd and even limits side by
  // side.
  const std::vector<std::int64_t> boxes = {-1'000'000, -1,   0,    1,    2,    3,    4,    5,        10,
                                           179,        180,  181,  319,  320,  321,  719,  720,      1279,
                                           1280,       1281, 1439, 1440, 2559, 2560, 4095, 1'000'001};
  int checked = 0;
  int failures = 0;
  for (std::int64_t srcW : sources) {
    for (std::int64_t srcH : sources) {
      for (std::int64_t maxW : boxes) {
        for (std::int64_t maxH : boxes) {
          const EvenSize r = fitEvenSize(srcW, srcH, maxW, maxH);
          const std::string why = violation(srcW, srcH, maxW, maxH, r);
          ++checked;
          // The order of the condition matters: failures grows only for a broken result, and it
          // keeps counting after the tenth, when messages stop. A general fault therefore gives
          // ten examples and a true total rather than a flood.
          if (!why.empty() && ++failures <= 10) {
            ADD_FAILURE() << why << ": " << srcW << "x" << srcH << " in " << maxW << "x" << maxH << " gave " << r.width
                          << "x" << r.height;
          }
        }
      }
    }
  }
  EXPECT_EQ(failures, 0) << "of " << checked;
}

// Box sides far below zero with very unequal sources, and the ends of the
// range everywhere: a defined even result of at least 2, with no undefined
// conversion on the way (the sanitizer build checks the latter).
TEST(FitEvenSizeTest, ExtremeInputsGiveDefinedEvenSizes) {
  // Above 2^53 a double can't hold every integer, and 2^53 + 1 is the first one lost. Between 2^62
  // and 2^63 doubles are 1024 apart, so 2^62 + 513 rounds up to 2^62 + 1024. A side carried
  // through a double could thus come back larger than its source or box.
  const std::vector<std::int64_t> extremes = {kMin,
                                              kMin + 1,
                                              -(1LL << 62),
                                              -1'000'000'007,
                                              -3,
                                              -1,
                                              0,
                                              1,
                                              2,
                                              3,
                                              1280,
                                              1LL << 53,
                                              (1LL << 53) + 1,
                                              (1LL << 53) + 3,
                                              (1LL << 62) + 1,
                                              (1LL << 62) + 3,
                                              (1LL << 62) + 513,
                                              kMax - 1,
                                              kMax};
  int failures = 0;
  for (std::int64_t srcW : extremes) {
    for (std::int64_t srcH : extremes) {
      for (std::int64_t maxW : extremes) {
        for (std::int64_t maxH : extremes) {
          const EvenSize r = fitEvenSize(srcW, srcH, maxW, maxH);
          // The same limits as in violation, but with integer comparisons only, so they stay exact
          // at the ends of the range. A side of 2 is accepted whatever the source, and a box side
          // below 2 sets no limit.
          const bool ok = r.width >= 2 && r.height >= 2 && r.width % 2 == 0 && r.height % 2 == 0 &&
                          (maxW < 2 || r.width <= maxW) && (maxH < 2 || r.height <= maxH) &&
                          (r.width <= working(srcW) || r.width == 2) && (r.height <= working(srcH) || r.height == 2);
          if (!ok && ++failures <= 10) {
            ADD_FAILURE() << srcW << "x" << srcH << " in " << maxW << "x" << maxH << " gave " << r.width << "x"
                          << r.height;
          }
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);

  // Sides that are whole in the box come back whole, even at the top of the
  // range (the largest even value below 2^63).
  const EvenSize huge = fitEvenSize(kMax, kMax, kMax, kMax);
  EXPECT_EQ(huge.width, kMax - 1);
  EXPECT_EQ(huge.height, kMax - 1);
  // A negative box with a very wide source: the scaled height lies far
  // beyond the range below zero and still comes to the floor.
  EXPECT_EQ(fitEvenSize(kMax, 2, kMin, kMin), (EvenSize{2, 2}));
  // The mirrored case: kMin / 2 is a width ratio of -2^62, and a height of kMax scaled by it would
  // lie far below the int64 range.
  EXPECT_EQ(fitEvenSize(2, kMax, kMin, -1), (EvenSize{2, 2}));
}

}  // namespace
}  // namespace vesk::command
