#include "platform/x11/window_properties.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <utility>
#include <vector>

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

// A conversion to UTF-8 by the C library's iconv. Move-only owner of the
// descriptor; invalid when the library does not know the charset.
class Utf8Converter {
 public:
  explicit Utf8Converter(const char* from) : cd_(::iconv_open("UTF-8", from)) {}
  Utf8Converter(Utf8Converter&& o) noexcept : cd_(std::exchange(o.cd_, kClosed)) {}
  Utf8Converter& operator=(Utf8Converter&&) = delete;
  Utf8Converter(const Utf8Converter&) = delete;
  Utf8Converter& operator=(const Utf8Converter&) = delete;
  ~Utf8Converter() {
    if (valid()) ::iconv_close(cd_);
  }

  bool valid() const { return cd_ != kClosed; }

  // Appends `in`, characters of `unit` bytes each (1 for encodings of
  // varying width), as UTF-8. A character iconv refuses becomes one U+FFFD;
  // an incomplete one at the end too, unless `cutAtEnd` says the text was
  // cut there, when it is left out.
  void append(std::string_view in, std::size_t unit, bool cutAtEnd, std::string& out) {
    char* src = const_cast<char*>(in.data());  // iconv's signature; it does not write through it
    std::size_t srcLeft = in.size();
    char buffer[1024];
    while (srcLeft > 0) {
      char* dst = buffer;
      std::size_t dstLeft = sizeof buffer;
      const std::size_t done = ::iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      const int error = errno;
      out.append(buffer, static_cast<std::size_t>(dst - buffer));
      if (done != static_cast<std::size_t>(-1) || error == E2BIG) continue;
      // EILSEQ, or EINVAL for an incomplete character at the end.
      if (error == EINVAL && cutAtEnd) break;
      appendUtf8(out, kReplacement);
      const std::size_t consumed = in.size() - srcLeft;
      const std::size_t skip = std::min(srcLeft, unit - consumed % unit);
      src += skip;
      srcLeft -= skip;
      ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    }
  }

 private:
  static inline const iconv_t kClosed = reinterpret_cast<iconv_t>(-1);
  iconv_t cd_;
};

// A character set compound text can designate into GL or GR, and how its
// characters are handed to iconv: in the named encoding, each character's
// bytes with the top bit set when `high` and after `prefix` (the EUC single
// shifts that select a second set).
struct Charset {
  enum class Kind { ascii, latin1, iconv, unknown } kind = Kind::unknown;
  const char* encoding = nullptr;
  std::size_t width = 1;  // bytes per character in the text
  bool high = false;
  std::string_view prefix;
};

constexpr Charset kAscii{Charset::Kind::ascii, nullptr, 1, false, {}};
constexpr Charset kLatin1{Charset::Kind::latin1, nullptr, 1, false, {}};

// A set this decoder cannot convert, of `width` bytes per character.
constexpr Charset unknownSet(std::size_t width = 1) {
  return Charset{Charset::Kind::unknown, nullptr, width, false, {}};
}

constexpr Charset viaIconv(const char* encoding, std::size_t width = 1, bool high = false,
                           std::string_view prefix = {}) {
  return Charset{Charset::Kind::iconv, encoding, width, high, prefix};
}

// ESC - F: the right halves of the 96-character sets, by final byte.
Charset set96(char final) {
  static constexpr std::array<std::pair<char, const char*>, 14> kSets{{
      {'B', "ISO-8859-2"},
      {'C', "ISO-8859-3"},
      {'D', "ISO-8859-4"},
      {'F', "ISO-8859-7"},
      {'G', "ISO-8859-6"},
      {'H', "ISO-8859-8"},
      {'L', "ISO-8859-5"},
      {'M', "ISO-8859-9"},
      {'T', "TIS-620"},
      {'V', "ISO-8859-10"},
      {'Y', "ISO-8859-13"},
      {'_', "ISO-8859-14"},
      {'b', "ISO-8859-15"},
      {'f', "ISO-8859-16"},
  }};
  if (final == 'A') return kLatin1;
  for (const auto& [f, name] : kSets) {
    if (f == final) return viaIconv(name);
  }
  return unknownSet();
}

// ESC ( F (into GL) and ESC ) F (into GR): the 94-character sets.
Charset set94(char final, bool right) {
  switch (final) {
    case 'B':
      return right ? unknownSet() : kAscii;
    case 'J':  // JIS X 0201 Roman: ASCII with yen sign and overline
      return right ? unknownSet() : viaIconv("ISO646-JP");
    case 'I':  // JIS X 0201 Katakana
      return viaIconv("EUC-JP", 1, true, "\x8E");
    default:
      return unknownSet();
  }
}

// ESC $ ( F, ESC $ ) F (and the older ESC $ A, ESC $ B): the 94x94 sets of
// two bytes per character.
Charset set94x94(char final) {
  switch (final) {
    case 'A':
      return viaIconv("EUC-CN", 2, true);  // GB 2312
    case 'B':
      return viaIconv("EUC-JP", 2, true);  // JIS X 0208
    case 'C':
      return viaIconv("EUC-KR", 2, true);  // KS C 5601
    case 'D':
      return viaIconv("EUC-JP", 2, true, "\x8F");  // JIS X 0212
    case 'G':
      return viaIconv("EUC-TW", 2, true);  // CNS 11643 plane 1
    case 'H':
      return viaIconv("EUC-TW", 2, true, "\x8E\xA2");  // CNS 11643 plane 2
    default:
      return unknownSet(2);
  }
}

// The encodings of extended segments (ESC % / 1 ...) decoded besides UTF-8:
// the names X libraries write, and the iconv encoding of each.
std::optional<const char*> extendedSegmentEncoding(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 4> kNames{{
      {"KOI8-R", "KOI8-R"},
      {"KOI8-U", "KOI8-U"},
      {"BIG5-0", "BIG5"},
      {"GBK-0", "GBK"},
  }};
  for (const auto& [n, encoding] : kNames) {
    if (n == name) return encoding;
  }
  return std::nullopt;
}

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

// The bytes of a UTF-8 text without an incomplete character at its end.
std::string_view withoutCutCharacter(std::string_view bytes) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? bytes.substr(0, bytes.size() - back) : bytes;
  }
  return bytes;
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

namespace {

// Decodes compound text: designations switch what GL (0x21-0x7E) and GR
// (0xA0-0xFF) mean, and each run of characters of one set goes through one
// conversion.
class CompoundTextDecoder {
 public:
  CompoundTextDecoder(std::string_view text, bool cut) : s_(text), cut_(cut) {}

  std::string decode() {
    while (i_ < s_.size()) {
      const unsigned char b = static_cast<unsigned char>(s_[i_]);
      if (b == 0x1B) {  // ESC
        ++i_;
        escape();
      } else if (b == 0x9B) {  // CSI: direction markers and the like, dropped
        ++i_;
        while (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) >= 0x20 &&
               static_cast<unsigned char>(s_[i_]) <= 0x3F) {
          ++i_;
        }
        if (i_ < s_.size()) ++i_;
      } else if (b == '\t' || b == '\n' || b == ' ') {
        out_.push_back(static_cast<char>(b));
        ++i_;
      } else if (b < 0x20 || (b >= 0x7F && b < 0xA0)) {  // other controls carry no text
        ++i_;
      } else {
        run(b >= 0x80);
      }
    }
    return std::move(out_);
  }

 private:
  void escape() {
    const Sequence seq = readEscape(s_, i_);
    const std::string_view in = seq.intermediates;
    if (in == "%" && seq.final == 'G') {
      // A UTF-8 segment runs to ESC % @ (or the end).
      const std::size_t end = s_.find("\x1B%@", i_);
      std::string_view segment = s_.substr(i_, end == std::string_view::npos ? std::string_view::npos : end - i_);
      if (end == std::string_view::npos && cut_) segment = withoutCutCharacter(segment);
      out_ += sanitizeUtf8(segment);
      i_ = end == std::string_view::npos ? s_.size() : end + 3;
    } else if (in == "%/" && seq.final >= '0' && seq.final <= '4') {
      extendedSegment();
    } else if (in == "(") {
      gl_ = set94(seq.final, false);
    } else if (in == ")") {
      gr_ = set94(seq.final, true);
    } else if (in == "-") {
      gr_ = set96(seq.final);
    } else if (in == "$(" || in == "$") {
      gl_ = set94x94(seq.final);
    } else if (in == "$)") {
      gr_ = set94x94(seq.final);
    }
  }

  // Two length bytes, "name" STX, then the data.
  void extendedSegment() {
    if (i_ + 2 > s_.size()) {
      i_ = s_.size();
      return;
    }
    const std::size_t length =
        (static_cast<unsigned char>(s_[i_]) & 0x7F) * 128u + (static_cast<unsigned char>(s_[i_ + 1]) & 0x7F);
    i_ += 2;
    const std::string_view segment = s_.substr(i_, std::min(length, s_.size() - i_));
    i_ += segment.size();
    const bool cutHere = cut_ && i_ == s_.size();
    const std::size_t stx = segment.find('\x02');
    if (stx == std::string_view::npos) return;
    std::string name(segment.substr(0, stx));
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    const std::string_view data = segment.substr(stx + 1);
    if (name == "UTF-8") {
      out_ += sanitizeUtf8(cutHere ? withoutCutCharacter(data) : data);
    } else if (const auto encoding = extendedSegmentEncoding(name); encoding && !data.empty()) {
      if (Utf8Converter* converter = converterFor(*encoding)) {
        converter->append(data, 1, cutHere, out_);
      } else {
        appendUtf8(out_, kReplacement);
      }
    } else if (!data.empty()) {
      appendUtf8(out_, kReplacement);
    }
  }

  // The characters from here to the next control, escape or change of half.
  void run(bool right) {
    const std::size_t start = i_;
    auto inHalf = [right](unsigned char c) { return right ? c >= 0xA0 : c >= 0x21 && c <= 0x7E; };
    while (i_ < s_.size() && inHalf(static_cast<unsigned char>(s_[i_]))) ++i_;
    const std::string_view chars = s_.substr(start, i_ - start);
    const bool cutHere = cut_ && i_ == s_.size();
    const Charset& set = right ? gr_ : gl_;
    switch (set.kind) {
      case Charset::Kind::ascii:
        out_.append(chars);
        return;
      case Charset::Kind::latin1:
        for (char c : chars) appendUtf8(out_, static_cast<unsigned char>(c));
        return;
      case Charset::Kind::unknown:
        break;
      case Charset::Kind::iconv:
        if (Utf8Converter* converter = converterFor(set.encoding)) {
          convert(*converter, set, chars, cutHere);
          return;
        }
        break;
    }
    // One U+FFFD per character of a set this decoder cannot convert.
    std::size_t count = chars.size() / set.width;
    if (chars.size() % set.width != 0 && !cutHere) ++count;
    for (std::size_t k = 0; k < count; ++k) appendUtf8(out_, kReplacement);
  }

  void convert(Utf8Converter& converter, const Charset& set, std::string_view chars, bool cutHere) {
    const std::size_t whole = chars.size() - chars.size() % set.width;
    std::string bytes;
    bytes.reserve(whole / set.width * (set.prefix.size() + set.width));
    for (std::size_t k = 0; k < whole; k += set.width) {
      bytes.append(set.prefix);
      for (std::size_t j = 0; j < set.width; ++j) {
        const char c = chars[k + j];
        bytes.push_back(set.high ? static_cast<char>(c | '\x80') : c);
      }
    }
    converter.append(bytes, set.prefix.size() + set.width, false, out_);
    // Half a character: invalid, unless the text was cut there.
    if (whole != chars.size() && !cutHere) appendUtf8(out_, kReplacement);
  }

  Utf8Converter* converterFor(const char* encoding) {
    for (auto& [name, converter] : converters_) {
      if (name == encoding) return converter.valid() ? &converter : nullptr;
    }
    converters_.emplace_back(encoding, Utf8Converter(encoding));
    return converters_.back().second.valid() ? &converters_.back().second : nullptr;
  }

  std::string_view s_;
  bool cut_;
  std::size_t i_ = 0;
  std::string out_;
  Charset gl_ = kAscii;
  Charset gr_ = kLatin1;
  // The conversions opened so far, by encoding name; a text uses few.
  std::vector<std::pair<std::string_view, Utf8Converter>> converters_;
};

}  // namespace

std::string utf8FromCompoundText(std::string_view bytes, bool cut) { return CompoundTextDecoder(bytes, cut).decode(); }

std::string decodeText(const TextProperty& text) {
  switch (text.encoding) {
    case TextEncoding::latin1:
      return utf8FromLatin1(text.bytes);
    case TextEncoding::compoundText:
      return utf8FromCompoundText(text.bytes, text.cut);
    case TextEncoding::utf8:
      break;
  }
  return sanitizeUtf8(text.cut ? withoutCutCharacter(text.bytes) : std::string_view(text.bytes));
}

std::optional<std::string> windowTitle(const std::optional<TextProperty>& netWmName,
                                       const std::optional<TextProperty>& wmName) {
  if (netWmName && !netWmName->bytes.empty()) return decodeText(*netWmName);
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
