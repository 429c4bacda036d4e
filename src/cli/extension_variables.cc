#include "cli/extension_variables.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace vesk::cli {

namespace {

// Thumbnail boxes a host may ask for; outside this they are clamped.
constexpr std::int64_t kMinThumbW = 32, kMaxThumbW = 2560;
constexpr std::int64_t kMinThumbH = 18, kMaxThumbH = 1440;
constexpr std::size_t kMaxQuoted = 40;

std::optional<bool> readSwitch(std::string_view value) {
  if (value == "0") return false;
  if (value == "1") return true;
  return std::nullopt;
}

std::optional<std::string> readTimestamps(std::string_view value, base::Extensions& into) {
  const std::optional<bool> on = readSwitch(value);
  if (!on) return quoteValue(value) + " is not 0 or 1";
  into.timestamps = *on;
  return std::nullopt;
}

std::optional<std::string> readStatistics(std::string_view value, base::Extensions& into) {
  const std::optional<bool> on = readSwitch(value);
  if (!on) return quoteValue(value) + " is not 0 or 1";
  into.statistics = *on;
  return std::nullopt;
}

std::optional<std::string> readThumbnails(std::string_view value, base::Extensions& into) {
  const std::optional<bool> on = readSwitch(value);
  if (!on) return quoteValue(value) + " is not 0 or 1";
  into.thumbnails = *on;
  return std::nullopt;
}

// One to nine decimal digits and nothing else (nine keep it far from any
// overflow; anything that long is clamped anyway).
std::optional<std::int64_t> readSide(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Clamped into the range, then down to an even number (both bounds are even).
std::int64_t evenSide(std::int64_t side, std::int64_t lo, std::int64_t hi) { return std::clamp(side, lo, hi) & ~1LL; }

std::optional<std::string> readThumbnailSize(std::string_view value, base::Extensions& into) {
  const std::size_t x = value.find('x');
  const std::optional<std::int64_t> w = x == std::string_view::npos ? std::nullopt : readSide(value.substr(0, x));
  const std::optional<std::int64_t> h = x == std::string_view::npos ? std::nullopt : readSide(value.substr(x + 1));
  if (!w || !h) return quoteValue(value) + " is not <width>x<height> in pixels";
  into.thumbnailWidth = evenSide(*w, kMinThumbW, kMaxThumbW);
  into.thumbnailHeight = evenSide(*h, kMinThumbH, kMaxThumbH);
  return std::nullopt;
}

std::optional<std::string> readAudio(std::string_view value, base::Extensions& into) {
  auto selection = base::parseAudioSelection(value);
  if (!selection) return quoteValue(value) + " " + selection.error();
  into.audio = std::move(selection).value();
  return std::nullopt;
}

// The clients' own variables (where they find the binary; their tests' copy
// of it): a host that uses a client passes them on to the tool, which has no
// use for them.
std::optional<std::string> notForTheTool(std::string_view, base::Extensions&) { return std::nullopt; }

constexpr std::array kVariables = {
    ExtensionVariable{"VESK_CAPTURE_TIMESTAMPS", readTimestamps},
    ExtensionVariable{"VESK_CAPTURE_STATS", readStatistics},
    ExtensionVariable{"VESK_CAPTURE_THUMBNAILS", readThumbnails},
    ExtensionVariable{"VESK_CAPTURE_THUMBNAIL_SIZE", readThumbnailSize},
    ExtensionVariable{"VESK_CAPTURE_AUDIO", readAudio},
    ExtensionVariable{"VESK_CAPTURE_PATH", notForTheTool},
    ExtensionVariable{"VESK_CAPTURE_BIN", notForTheTool},
};

void addError(std::string& error, std::string_view name, std::string_view what) {
  if (!error.empty()) error += "; ";
  error.append(name);
  error += ": ";
  error.append(what);
}

}  // namespace

std::span<const ExtensionVariable> extensionVariables() { return kVariables; }

std::string printable(std::string_view text) {
  std::string shown;
  for (const char c : text.substr(0, kMaxQuoted)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (text.size() > kMaxQuoted) shown += "...";
  return shown;
}

std::string quoteValue(std::string_view value) {
  // Appended in place: g++ 12 at -O3 reports a false -Wrestrict on
  // "literal" + std::string&&.
  std::string quoted(1, '"');
  quoted += printable(value);
  quoted += '"';
  return quoted;
}

base::Extensions readExtensions(std::span<const char* const> environment) {
  base::Extensions settings;
  for (const char* entry : environment) {
    if (entry == nullptr) continue;
    const std::string_view text(entry);
    if (!text.starts_with(kExtensionPrefix)) continue;
    const std::size_t eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);
    const auto known =
        std::find_if(kVariables.begin(), kVariables.end(), [name](const auto& v) { return v.name == name; });
    if (known == kVariables.end()) {
      addError(settings.error, printable(name), "not a variable vesk-capture knows");
      continue;
    }
    if (std::optional<std::string> wrong = known->read(value, settings)) addError(settings.error, name, *wrong);
  }
  return settings;
}

}  // namespace vesk::cli
