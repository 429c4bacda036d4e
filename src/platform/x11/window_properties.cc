#include "platform/x11/window_properties.h"

#include <array>
#include <fstream>
#include <utility>

namespace vesk::platform::x11 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ISO 8859-5 (Cyrillic), 0xA0 to 0xFF. Almost a shifted copy of U+0400.
char32_t cyrillicFromIso8859_5(std::uint8_t b) {
  switch (b) {
    case 0xA0:
      return 0x00A0;
    case 0xAD:
      return 0x00AD;
    case 0xF0:
      return 0x2116;
    case 0xFD:
      return 0x00A7;
    default:
      return 0x0400 + (b - 0xA0);
  }
}

// The character sets compound text can designate that this decoder knows.
enum class Charset { ascii, latin1Right, cyrillicRight, unknown94, unknown96, multibyte, utf8 };

// Ends at `i` just past an escape or control sequence; its final byte, or 0
// when the input ended inside it.
struct Sequence {
  std::string_view intermediates;
  char final = 0;
};

Sequence readEscape(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x2F) ++i;
  Sequence seq{s.substr(start, i - start), 0};
  if (i < s.size()) seq.final = s[i++];
  return seq;
}

}  // namespace

std::string utf8FromLatin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) appendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string sanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = byteAt(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The length of the sequence and the valid range of its second byte
    // (which rules out overlong forms, surrogates and values past U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      appendUtf8(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char c = byteAt(i + k);
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      appendUtf8(out, kReplacement);
    }
    i += k;
  }
  return out;
}

std::string utf8FromCompoundText(std::string_view s) {
  std::string out;
  Charset gl = Charset::ascii;
  Charset gr = Charset::latin1Right;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == 0x1B) {  // ESC
      ++i;
      const Sequence seq = readEscape(s, i);
      const std::string_view in = seq.intermediates;
      if (in == "%" && seq.final == 'G') {
        // A UTF-8 segment runs to ESC % @ (or the end).
        const std::size_t end = s.find("\x1B%@", i);
        out += sanitizeUtf8(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        i = end == std::string_view::npos ? s.size() : end + 3;
      } else if (in == "%/" && seq.final >= '0' && seq.final <= '4') {
        // An extended segment: two length bytes, "name" STX, then the data.
        if (i + 2 > s.size()) break;
        const std::size_t length =
            (static_cast<unsigned char>(s[i]) & 0x7F) * 128u + (static_cast<unsigned char>(s[i + 1]) & 0x7F);
        i += 2;
        const std::string_view segment = s.substr(i, std::min(length, s.size() - i));
        i += segment.size();
        const std::size_t stx = segment.find('\x02');
        if (stx == std::string_view::npos) continue;
        std::string name(segment.substr(0, stx));
        for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        const std::string_view data = segment.substr(stx + 1);
        if (name == "UTF-8") {
          out += sanitizeUtf8(data);
        } else if (!data.empty()) {
          appendUtf8(out, kReplacement);
        }
      } else if (in == "(") {
        gl = (seq.final == 'B' || seq.final == 'J') ? Charset::ascii : Charset::unknown94;
      } else if (in == "-") {
        gr = seq.final == 'A' ? Charset::latin1Right : seq.final == 'L' ? Charset::cyrillicRight : Charset::unknown96;
      } else if (in == ")") {
        gr = Charset::unknown94;
      } else if (in == "$(" || in == "$") {
        gl = Charset::multibyte;
      } else if (in == "$)") {
        gr = Charset::multibyte;
      }
      continue;
    }
    if (b == 0x9B) {  // CSI: direction markers and the like, dropped
      ++i;
      while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x3F) ++i;
      if (i < s.size()) ++i;
      continue;
    }
    if (b == '\t' || b == '\n' || b == ' ') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b < 0x20 || (b >= 0x7F && b < 0xA0)) {  // other controls carry no text
      ++i;
      continue;
    }
    const Charset set = b < 0x80 ? gl : gr;
    if (set == Charset::multibyte) {
      // Two bytes per character in the sets used for CJK text.
      appendUtf8(out, kReplacement);
      i += 2;
      continue;
    }
    if (b < 0x80) {
      appendUtf8(out, set == Charset::ascii ? char32_t{b} : kReplacement);
    } else if (set == Charset::latin1Right) {
      appendUtf8(out, b);
    } else if (set == Charset::cyrillicRight) {
      appendUtf8(out, cyrillicFromIso8859_5(b));
    } else {
      appendUtf8(out, kReplacement);
    }
    ++i;
  }
  return out;
}

std::string decodeText(const TextProperty& text) {
  switch (text.encoding) {
    case TextEncoding::latin1:
      return utf8FromLatin1(text.bytes);
    case TextEncoding::compoundText:
      return utf8FromCompoundText(text.bytes);
    case TextEncoding::utf8:
      break;
  }
  return sanitizeUtf8(text.bytes);
}

std::optional<std::string> windowTitle(const std::optional<std::string>& netWmName,
                                       const std::optional<TextProperty>& wmName) {
  if (netWmName && !netWmName->empty()) return sanitizeUtf8(*netWmName);
  if (wmName) return decodeText(*wmName);
  if (netWmName) return std::string();
  return std::nullopt;
}

std::optional<WmClass> parseWmClass(std::string_view bytes) {
  const std::size_t first = bytes.find('\0');
  WmClass result;
  result.instance = utf8FromLatin1(bytes.substr(0, first));
  if (first != std::string_view::npos) {
    const std::string_view rest = bytes.substr(first + 1);
    result.className = utf8FromLatin1(rest.substr(0, rest.find('\0')));
  }
  if (result.instance.empty() && result.className.empty()) return std::nullopt;
  return result;
}

std::optional<RunningApplication> owningApplication(const std::optional<WmClass>& wmClass,
                                                    const std::optional<std::string>& processName) {
  if (wmClass) {
    RunningApplication app;
    app.applicationName = wmClass->className.empty() ? wmClass->instance : wmClass->className;
    app.bundleIdentifier = "x11." + wmClass->instance + "." + wmClass->className;
    return app;
  }
  if (processName && !processName->empty()) {
    return RunningApplication{"x11.process." + *processName, *processName};
  }
  return std::nullopt;
}

std::optional<std::string> processName(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
  return sanitizeUtf8(name);
}

std::optional<WindowType> windowTypeFromAtomName(std::string_view atomName) {
  static constexpr std::array<std::pair<std::string_view, WindowType>, 14> kTypes{{
      {"NORMAL", WindowType::normal},
      {"DIALOG", WindowType::dialog},
      {"UTILITY", WindowType::utility},
      {"TOOLBAR", WindowType::toolbar},
      {"MENU", WindowType::menu},
      {"SPLASH", WindowType::splash},
      {"DOCK", WindowType::dock},
      {"DESKTOP", WindowType::desktop},
      {"DROPDOWN_MENU", WindowType::dropdownMenu},
      {"POPUP_MENU", WindowType::popupMenu},
      {"TOOLTIP", WindowType::tooltip},
      {"NOTIFICATION", WindowType::notification},
      {"COMBO", WindowType::combo},
      {"DND", WindowType::dnd},
  }};
  constexpr std::string_view prefix = "_NET_WM_WINDOW_TYPE_";
  if (atomName.substr(0, prefix.size()) != prefix) return std::nullopt;
  atomName.remove_prefix(prefix.size());
  for (const auto& [name, type] : kTypes) {
    if (name == atomName) return type;
  }
  return std::nullopt;
}

std::int64_t windowLayer(std::optional<WindowType> type, bool overrideRedirect) {
  if (type) {
    switch (*type) {
      case WindowType::desktop:
        return -1;
      case WindowType::dock:
        return 1;
      case WindowType::menu:
      case WindowType::splash:
      case WindowType::dropdownMenu:
      case WindowType::popupMenu:
      case WindowType::tooltip:
      case WindowType::notification:
      case WindowType::combo:
      case WindowType::dnd:
        return 2;
      case WindowType::normal:
      case WindowType::dialog:
      case WindowType::utility:
      case WindowType::toolbar:
        break;
    }
  }
  return overrideRedirect ? 3 : 0;
}

bool isOnScreen(bool viewable, bool hidden, std::optional<std::uint32_t> desktop,
                std::optional<std::uint32_t> currentDesktop) {
  if (!viewable || hidden) return false;
  if (!desktop || !currentDesktop || *desktop == kAllDesktops) return true;
  return *desktop == *currentDesktop;
}

}  // namespace vesk::platform::x11
