#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::list {

inline constexpr std::string_view kKindDisplay = "display";
inline constexpr std::string_view kKindWindow = "window";

// One capturable display or window, as the host sees it.
struct SourceItem {
  std::uint64_t id = 0;     // displayID or windowID, widened without sign extension
  std::string kind;         // kKindDisplay or kKindWindow
  std::string title;        // "Display N", or the window's title (its app's name when it has none)
  std::string app;          // the owning application's name; empty for displays
  std::int64_t width = 0;   // points
  std::int64_t height = 0;  // points
  std::string thumb;        // empty, or "data:image/jpeg;base64,..."
};

// The whole answer of one `list` run.
struct ListResponse {
  bool ok = false;                  // the sources could be enumerated
  bool permissionDenied = false;    // permission missing, or the failure reads as a refusal
  std::string error;                // empty on success
  std::vector<SourceItem> sources;  // empty whenever ok is false
};

// The line (without its line feed) written when a response cannot be encoded.
inline constexpr std::string_view kFallbackLine =
    R"({"ok":false,"permissionDenied":false,"error":"encode_failed","sources":[]})";

// Writes the response to `out` as one compact JSON line followed by "\n":
// members always present and in field order, "/" never escaped, non-ASCII
// text as UTF-8. Writes kFallbackLine instead when the response cannot be
// encoded (e.g. a string that is not valid UTF-8). Never throws.
void printJSON(const ListResponse& response, std::FILE* out);

// Writes kFallbackLine and its line feed to `out`, for a run that could not
// produce a response at all. Never throws.
void printFallbackLine(std::FILE* out);

}  // namespace vesk::list
