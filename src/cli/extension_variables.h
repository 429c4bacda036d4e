#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/extensions.h"

namespace vesk::cli {

// Every environment variable of the tool's namespace starts with this.
inline constexpr std::string_view kExtensionPrefix = "VESK_CAPTURE_";

// One known variable. `read` takes the value (never absent: the variable is
// set) and records it in the settings; it returns what is wrong with the
// value, or none when the value is good. It must not look at anything else.
struct ExtensionVariable {
  std::string_view name;
  std::optional<std::string> (*read)(std::string_view value, base::Extensions& into);
};

// The table of every known VESK_CAPTURE_... name, in documentation order.
std::span<const ExtensionVariable> extensionVariables();

// Reads the settings from environment entries ("NAME=VALUE", as in environ).
// Entries outside the namespace are not looked at. An unknown name or a value
// its reader refuses leaves the defaults for that variable and adds
// "<NAME>: <what is wrong>" to `error` (several joined by "; "). Pure.
base::Extensions readExtensions(std::span<const char* const> environment);

// Outside text as an error shows it: printable ASCII only (other bytes become
// "?", so the list line stays valid UTF-8 and the status line one line), at
// most 40 characters and then "...". quoteValue adds double quotes.
std::string printable(std::string_view text);
std::string quoteValue(std::string_view value);

}  // namespace vesk::cli
