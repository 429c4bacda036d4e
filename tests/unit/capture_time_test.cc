// A compositor's own time of a capture is used only when it can be on the
// monotonic clock: compositors on another clock, or with no time at all,
// must not move a frame's timestamp seconds or years away from its audio.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "base/monotonic_clock.h"

namespace vesk::base {
namespace {

TEST(PlausibleCaptureTime, TakesOnlyATimeJustBeforeNow) {
  constexpr std::int64_t now = 5'000'000'000;  // 5000 s of uptime, in microseconds
  struct Case {
    const char* what;
    std::int64_t stamped;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"a copy 8 ms ago", now - 8'000, now - 8'000},
      {"a copy this very moment", now, now},
      {"just under a second ago", now - 999'999, now - 999'999},
      {"a second ago: too old to be this frame's", now - 1'000'000, std::nullopt},
      {"in the future", now + 1, std::nullopt},
      {"the realtime clock (2026)", 1'798'000'000'000'000, std::nullopt},
      {"none (-1)", -1, std::nullopt},
      {"none (0)", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plausibleCaptureTime(c.stamped, now), c.expected);
  }
}

}  // namespace
}  // namespace vesk::base
