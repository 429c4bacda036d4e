#pragma once

#include <array>
#include <string_view>

namespace vesk::list {

// Applications whose windows are never listed (system chrome), compared
// exactly: case-sensitive, whole string.
inline constexpr std::array<std::string_view, 5> excludedBundleIDs{
    "com.apple.dock", "com.apple.controlcenter", "com.apple.notificationcenterui", "com.apple.WindowManager",
    "com.apple.SystemUIServer"};

// True when `bundleID` is one of excludedBundleIDs.
bool isExcludedBundleID(std::string_view bundleID);

// `text` without its leading and trailing white space and line breaks: the
// code points of Unicode general category Z, U+0009 to U+000D and U+0085,
// decoded as UTF-8. Bytes that are not valid UTF-8 count as ordinary
// characters and are kept. The result views `text`.
std::string_view trimWhitespace(std::string_view text);

// True when an enumeration failure's description reads as a permission
// refusal: its lower-cased form contains "declined", "tcc" or "permission".
bool readsAsPermissionRefusal(std::string_view description);

}  // namespace vesk::list
