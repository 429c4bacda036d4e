// Argument parsing over arbitrary argument vectors: never a crash, always one
// of the three invocations, and the same choice and operand values as an
// independent reading of the rules built on std::from_chars.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/cli.h"
#include "fuzz_check.h"

namespace {

using vesk::fuzz::check;

// The number rules, read independently: an optional single "+" or "-", then
// ASCII digits only, within range; for the unsigned type "-" and zeros is 0.
template <class T>
std::optional<T> referenceNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars would take a "-" here for the signed type.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  bool negativeUnsigned = false;
  if constexpr (std::is_unsigned_v<T>) {
    if (!text.empty() && text.front() == '-') {
      negativeUnsigned = true;
      text.remove_prefix(1);
    }
  }
  if (text.empty()) return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  if (negativeUnsigned && value != 0) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is the argument vector: NUL-separated words, element 0 (the
  // program name) included. Each word gets an allocation of exactly its
  // length plus terminator, so a read past it is an AddressSanitizer report.
  constexpr std::size_t kMaxArgs = 16;
  std::vector<std::unique_ptr<char[]>> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size && words.size() < kMaxArgs; ++i) {
    if (i == size || data[i] == 0) {
      const std::size_t n = i - start;
      auto word = std::make_unique<char[]>(n + 1);
      if (n > 0) std::memcpy(word.get(), data + start, n);
      word[n] = '\0';
      words.push_back(std::move(word));
      start = i + 1;
    }
  }
  // An empty input is an empty argument vector, as when a parent passes none.
  if (size == 0) words.clear();
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.get());
  argv.push_back(nullptr);  // as the system's argv
  const int argc = static_cast<int>(words.size());

  auto word = [&](int i) { return std::string_view(argv[static_cast<std::size_t>(i)]); };

  // The number conversions on their own, for every word.
  for (int i = 0; i < argc; ++i) {
    check(vesk::cli::parseSigned(word(i)) == referenceNumber<std::int64_t>(word(i)), "parseSigned matches");
    check(vesk::cli::parseUnsigned(word(i)) == referenceNumber<std::uint64_t>(word(i)), "parseUnsigned matches");
  }

  const vesk::cli::Invocation got = vesk::cli::parseArguments(argc, argv.data());

  if (argc >= 2 && word(1) == "list") {
    check(std::holds_alternative<vesk::cli::ListInvocation>(got), "\"list\" selects list");
    return 0;
  }
  if (argc >= 8 && word(1) == "stream") {
    const auto* s = std::get_if<vesk::cli::StreamArguments>(&got);
    check(s != nullptr, "\"stream\" with six operands selects stream");
    check(s->kind == word(2), "kind passed unchanged");
    check(s->id == referenceNumber<std::uint64_t>(word(3)).value_or(0), "id");
    check(s->maxW == referenceNumber<std::int64_t>(word(4)).value_or(1280), "maxW");
    check(s->maxH == referenceNumber<std::int64_t>(word(5)).value_or(720), "maxH");
    check(s->fps == referenceNumber<std::int64_t>(word(6)).value_or(30), "fps");
    check(s->audio == (std::strcmp(argv[7], "1") == 0), "audio exactly when \"1\"");
    return 0;
  }
  check(std::holds_alternative<vesk::cli::UsageInvocation>(got), "everything else is usage");
  return 0;
}
