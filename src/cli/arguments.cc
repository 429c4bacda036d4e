// Argument parsing, apart from dispatch so that it builds without the
// coroutine machinery (the fuzz targets compile it on its own).
#include "cli/cli.h"

#include <limits>
#include <string>

namespace vesk::cli {

namespace {

// Digit-by-digit accumulation in the direction of the sign; any step that
// leaves [lo, hi] makes the whole text not a number.
template <class T>
std::optional<T> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr T lo = std::numeric_limits<T>::min();
  constexpr T hi = std::numeric_limits<T>::max();
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      if (value < (lo + digit) / 10) return std::nullopt;
      if (value * 10 < lo + digit) return std::nullopt;
      value = value * 10 - digit;
    } else {
      if (value > (hi - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> parseSigned(std::string_view text) { return parseDecimal<std::int64_t>(text); }

std::optional<std::uint64_t> parseUnsigned(std::string_view text) { return parseDecimal<std::uint64_t>(text); }

Invocation parseArguments(int argc, const char* const* argv) {
  auto arg = [&](int i) { return std::string_view(argv[i]); };
  if (argc >= 2 && arg(1) == "list") return ListInvocation{};
  if (argc >= 8 && arg(1) == "stream") {
    StreamArguments a;
    a.kind = std::string(arg(2));
    a.id = parseUnsigned(arg(3)).value_or(0);
    a.maxW = parseSigned(arg(4)).value_or(1280);
    a.maxH = parseSigned(arg(5)).value_or(720);
    a.fps = parseSigned(arg(6)).value_or(30);
    a.audio = arg(7) == "1";
    return a;
  }
  return UsageInvocation{};
}

}  // namespace vesk::cli
