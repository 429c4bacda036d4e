// printJSON over responses built from the input: titles, app names, errors
// and thumbnails of arbitrary bytes, valid UTF-8 or not. The output is always
// exactly one line: the fallback line when some text is not UTF-8, otherwise
// compact JSON that parses back to the same response, members in field order,
// integers as integers and "/" never escaped.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "list/list_response.h"

namespace {

using vesk::fuzz::check;
using vesk::list::ListResponse;
using vesk::list::SourceItem;
using Json = nlohmann::ordered_json;

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  // For longer sequences, n is the number of continuation bytes after the lead byte, cp gathers
  // the decoded bits, and min is the smallest code point that needs that length.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    std::uint32_t min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07, min = 0x10000;
    } else {
      // A stray continuation byte (0x80 to 0xBF) or a lead byte of 0xF8 and up matches no pattern
      // above.
      return false;
    }
    // Must come before the loop, which reads s[i + n]. The subtraction cannot wrap because i <
    // s.size() here.
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // The bit patterns alone let bad values through: C0 AF decodes to 0x2F, below min 0x80, so it
    // is overlong, and ED A0 80 decodes to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Encodes whatever it is given, surrogates included, so the caller must pass only code points that
// UTF-8 allows. For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& s, std::uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | cp >> 6));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | cp >> 12));
    s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | cp >> 18));
    s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Raw bytes, ASCII (control characters, quotes and backslashes included), or
// text from code points: most texts the list meets are valid UTF-8.
std::string makeText(FuzzedDataProvider& in) {
  const int mode = in.ConsumeIntegralInRange(0, 3);
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 64);
  std::string s;
  // The one mode that can give invalid UTF-8. The result is shorter than length when the input
  // runs out.
  if (mode == 0) return in.ConsumeBytesAsString(length);
  // Without the remaining_bytes test, an exhausted provider would keep returning the range minimum
  // and pad the text with NULs.
  for (std::size_t i = 0; i < length && in.remaining_bytes() > 0; ++i) {
    if (mode == 1) {
      s.push_back(static_cast<char>(in.ConsumeIntegral<std::uint8_t>() & 0x7F));
    } else {
      std::uint32_t cp = in.ConsumeIntegralInRange<std::uint32_t>(0, mode == 2 ? 0x7FF : 0x10FFFF);
      // Moves the surrogates onto 0xD000 to 0xD7FF, so modes 2 and 3 give valid UTF-8 only. Mode 2
      // stops at 0x7FF and never gets here.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp -= 0x800;
      appendUtf8(s, cp);
    }
  }
  return s;
}

// Captures in memory what printJSON writes to a FILE, so that the bytes can be checked without a
// real file.
std::string printed(const ListResponse& response) {
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  check(out != nullptr, "memory stream");
  vesk::list::printJSON(response, out);
  // buffer and length are only settled once the stream is flushed or closed, so the close comes
  // before they are read. The memory then belongs to this function, which frees it after copying.
  std::fclose(out);
  std::string text(buffer, length);
  std::free(buffer);
  return text;
}

std::size_t slashes(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == '/';
  return n;
}

// Outside strings, nothing but tokens: no white space between them. Inside,
// no raw control character.
void checkCompact(std::string_view line) {
  bool inString = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    check(c >= 0x20, "no raw control character");
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else {
      check(c != ' ', "no space between tokens");
      if (c == '"') inString = true;
    }
  }
  check(!inString, "strings closed");
}

void checkMembers(const Json& object, std::initializer_list<std::string_view> names) {
  // The size is compared first because check traps on a mismatch, so the iterator below cannot run
  // past the end.
  check(object.is_object() && object.size() == names.size(), "every member, no other");
  auto it = object.begin();
  for (std::string_view name : names) {
    // ordered_json keeps members in the order they were parsed, so this compares the order in the
    // printed text.
    check(it.key() == name, "members in field order");
    ++it;
  }
}

void checkItem(const Json& j, const SourceItem& item) {
  // Runs before the lookups below, since operator[] on a const object needs the key to exist.
  checkMembers(j, {"id", "kind", "title", "app", "width", "height", "thumb"});
  // The parser stores an integer without a minus sign as unsigned and anything with a fraction or
  // exponent as a float, so 1.0 would fail here.
  check(j["id"].is_number_unsigned() && j["id"].get<std::uint64_t>() == item.id, "id");
  check(j["kind"].is_string() && j["kind"].get<std::string>() == item.kind, "kind");
  check(j["title"].is_string() && j["title"].get<std::string>() == item.title, "title");
  check(j["app"].is_string() && j["app"].get<std::string>() == item.app, "app");
  // Accepts signed and unsigned storage alike, since width and height may be negative.
  check(j["width"].is_number_integer() && j["width"].get<std::int64_t>() == item.width, "width");
  check(j["height"].is_number_integer() && j["height"].get<std::int64_t>() == item.height, "height");
  check(j["thumb"].is_string() && j["thumb"].get<std::string>() == item.thumb, "thumb");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  ListResponse response;
  response.ok = in.ConsumeBool();
  response.permissionDenied = in.ConsumeBool();
  response.error = makeText(in);
  const int count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count; ++i) {
    SourceItem item;
    item.id = in.ConsumeIntegral<std::uint64_t>();
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        item.kind = vesk::list::kKindDisplay;
        break;
      case 1:
        item.kind = vesk::list::kKindWindow;
        break;
      default:
        item.kind = makeText(in);
    }
    item.title = makeText(in);
    item.app = makeText(in);
    item.width = in.ConsumeIntegral<std::int64_t>();
    item.height = in.ConsumeIntegral<std::int64_t>();
    if (in.ConsumeBool()) item.thumb = "data:image/jpeg;base64," + makeText(in);
    response.sources.push_back(std::move(item));
  }

  // These pointers refer into response, so it must not be changed from here on.
  std::vector<const std::string*> texts = {&response.error};
  for (const auto& item : response.sources) {
    for (const std::string* t : {&item.kind, &item.title, &item.app, &item.thumb}) texts.push_back(t);
  }
  bool allValid = true;
  std::size_t textSlashes = 0;
  for (const std::string* t : texts) {
    allValid = allValid && validUtf8(*t);
    textSlashes += slashes(*t);
  }

  const std::string out = printed(response);
  // The emptiness test also guards the size() - 1 below from wrapping.
  check(!out.empty() && out.back() == '\n', "ends in a line feed");
  const std::string_view line(out.data(), out.size() - 1);
  check(line.find('\n') == std::string_view::npos, "exactly one line");
  // Comes before the branch on allValid, so it holds the fallback line to the same rule.
  check(validUtf8(line), "the line is UTF-8");

  // One bad text in any field of any source is enough to replace the whole response.
  if (!allValid) {
    check(line == vesk::list::kFallbackLine, "text that is not UTF-8 gives the fallback line");
    return 0;
  }
  check(line != vesk::list::kFallbackLine, "valid text is encoded");
  checkCompact(line);
  check(slashes(line) == textSlashes, "\"/\" never escaped");

  // With exceptions turned off, a syntax error gives a discarded value, which the next check
  // catches.
  const Json j = Json::parse(line, nullptr, false);
  check(!j.is_discarded(), "the line is JSON");
  checkMembers(j, {"ok", "permissionDenied", "error", "sources"});
  check(j["ok"].is_boolean() && j["ok"].get<bool>() == response.ok, "ok");
  check(j["permissionDenied"].is_boolean() && j["permissionDenied"].get<bool>() == response.permissionDenied,
        "permissionDenied");
  check(j["error"].is_string() && j["error"].get<std::string>() == response.error, "error");
  const Json& sources = j["sources"];
  // Equal sizes are established before the loop indexes both arrays with the same i.
  check(sources.is_array() && sources.size() == response.sources.size(), "sources");
  for (std::size_t i = 0; i < response.sources.size(); ++i) checkItem(sources[i], response.sources[i]);
  return 0;
}
