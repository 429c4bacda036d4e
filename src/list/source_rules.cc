#include "list/source_rules.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace vesk::list {

namespace {

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 1;  // bytes taken
  bool valid = false;
};

// Decodes the UTF-8 sequence at text[i]. Overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are invalid and take one byte, so an
// invalid lead byte can never swallow a real character after it.
CodePoint decodeAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  if (text.size() - i < length) return {};
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {};
    value = value << 6 | (b & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length, true};
}

bool isWhitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool isExcludedBundleID(std::string_view bundleID) {
  return std::find(excludedBundleIDs.begin(), excludedBundleIDs.end(), bundleID) != excludedBundleIDs.end();
}

std::string_view trimWhitespace(std::string_view text) {
  std::size_t begin = text.size();  // first byte of the first kept character
  std::size_t end = 0;              // one past the last kept character
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decodeAt(text, i);
    if (!cp.valid || !isWhitespace(cp.value)) {
      begin = std::min(begin, i);
      end = i + cp.length;
    }
    i += cp.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool readsAsPermissionRefusal(std::string_view description) {
  // Lowering only A-Z gives the same answer here as the full, locale-free
  // Unicode lower-case mapping: the three words are ASCII, UTF-8 never puts an
  // ASCII byte inside a multi-byte character, and the only non-ASCII
  // characters whose lower case holds ASCII letters are U+212A KELVIN SIGN
  // ("k", in none of the words) and U+0130 ("i" followed by U+0307, which
  // breaks any of the words). No locale is consulted.
  std::string lowered(description);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"declined", "tcc", "permission"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vesk::list
