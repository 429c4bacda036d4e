#pragma once

// What a window's properties mean to the capture service: titles from their
// text encodings, the owning application from WM_CLASS or the process, the
// layer from the EWMH window type, and whether the window is on screen. Pure
// functions over property contents; reading the properties is the caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/capture_service.h"

namespace vesk::platform::x11 {

// ISO 8859-1 bytes (the STRING type) as UTF-8.
std::string utf8FromLatin1(std::string_view bytes);

// The bytes as valid UTF-8: every ill-formed sequence (stray continuation
// bytes, overlong forms, surrogates, code points above U+10FFFF, truncated
// sequences) becomes one U+FFFD per maximal ill-formed part.
std::string sanitizeUtf8(std::string_view bytes);

// COMPOUND_TEXT as UTF-8, converted by the C library's iconv: ASCII and
// JIS X 0201; the right halves of ISO 8859-1 to -16 (but -11 and -12) and
// TIS-620 (ESC - F); GB 2312, JIS X 0208, JIS X 0212, KS C 5601 and CNS 11643
// planes 1 and 2, in GL or GR (ESC $ ( F, ESC $ ) F); UTF-8 segments
// (ESC % G ... ESC % @) and the extended segments "UTF-8", "KOI8-R",
// "KOI8-U", "BIG5-0" and "GBK-0". Each character of a set not known here,
// and each byte sequence its set does not define, becomes one U+FFFD;
// control sequences and direction markers are dropped. With `cut` (the
// property was longer than what was read) a character cut short at the end
// is left out instead.
std::string utf8FromCompoundText(std::string_view bytes, bool cut = false);

// How a text property's bytes are encoded, from its type atom.
enum class TextEncoding { utf8, latin1, compoundText };

struct TextProperty {
  std::string bytes;
  TextEncoding encoding = TextEncoding::utf8;
  // Only the property's first bytes were read: its end may split a character.
  bool cut = false;
};

// A text property's contents as valid UTF-8. A cut property loses the
// character its end splits (instead of showing a U+FFFD for it).
std::string decodeText(const TextProperty& text);

// The title of a window from its _NET_WM_NAME and WM_NAME; none when neither
// exists. A non-empty _NET_WM_NAME wins; an empty one only when WM_NAME is
// missing. The caller gives _NET_WM_NAME as UTF-8, whatever its type says.
std::optional<std::string> windowTitle(const std::optional<TextProperty>& netWmName,
                                       const std::optional<TextProperty>& wmName);

// The two strings of WM_CLASS (instance and class, each NUL-terminated,
// ISO 8859-1), converted to UTF-8; none when there is not even an instance.
struct WmClass {
  std::string instance;
  std::string className;
};
std::optional<WmClass> parseWmClass(std::string_view bytes);

// The owning application: from WM_CLASS (name = the class, or the instance
// when the class is empty; identifier "x11.<instance>.<class>"), else from
// the process name (identifier "x11.process.<name>"); none without either.
std::optional<RunningApplication> owningApplication(const std::optional<WmClass>& wmClass,
                                                    const std::optional<std::string>& processName);

// The name of a local process (/proc/<pid>/comm without its newline), or none.
std::optional<std::string> processName(std::uint32_t pid);

// The EWMH window types this service tells apart.
enum class WindowType {
  normal,
  dialog,
  utility,
  toolbar,
  menu,
  splash,
  dock,
  desktop,
  dropdownMenu,
  popupMenu,
  tooltip,
  notification,
  combo,
  dnd,
};

// The type named by an atom such as "_NET_WM_WINDOW_TYPE_DOCK", or none for a
// name this service does not know.
std::optional<WindowType> windowTypeFromAtomName(std::string_view atomName);

// The window layer, ordered like the stacking the window types get:
//   -1  desktop
//    0  normal, dialog, utility, toolbar, and managed windows of no or an
//       unknown type (ordinary application windows)
//    1  dock (panels)
//    2  menus (torn-off, dropdown, popup), combo boxes, tooltips,
//       notifications, splash screens, drag-and-drop icons
//    3  override-redirect windows of any other type: they bypass the window
//       manager and are never ordinary application windows
// An override-redirect window whose type has a layer other than 0 keeps it.
std::int64_t windowLayer(std::optional<WindowType> type, bool overrideRedirect);

// The value of _NET_WM_DESKTOP for a window shown on every desktop.
inline constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

// Whether a window is on screen: viewable (it and its ancestors mapped), not
// hidden (_NET_WM_STATE_HIDDEN, e.g. minimised), and on the current desktop or
// on all of them. A missing desktop (no EWMH window manager, or one without
// desktops) does not hide a window.
bool isOnScreen(bool viewable, bool hidden, std::optional<std::uint32_t> desktop,
                std::optional<std::uint32_t> currentDesktop);

}  // namespace vesk::platform::x11
