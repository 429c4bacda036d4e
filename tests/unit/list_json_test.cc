#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "list/base64.h"
#include "list/list_response.h"
#include "unit/list_test_support.h"

namespace vesk::list {
namespace {

using testing::MemoryFile;

std::string print(const ListResponse& response) {
  MemoryFile out;
  printJSON(response, out.get());
  return out.text();
}

SourceItem window(std::uint64_t id, std::string title, std::string app = "App") {
  return SourceItem{id, "window", std::move(title), std::move(app), 800, 600, ""};
}

ListResponse success(std::vector<SourceItem> sources) { return ListResponse{true, false, "", std::move(sources)}; }

// ---------------------------------------------------------------------------
// Base64

TEST(Base64Test, KnownVectors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  auto ascii = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const std::vector<Case> cases = {
      // RFC 4648, section 10.
      {ascii(""), ""},
      {ascii("f"), "Zg=="},
      {ascii("fo"), "Zm8="},
      {ascii("foo"), "Zm9v"},
      {ascii("foob"), "Zm9vYg=="},
      {ascii("fooba"), "Zm9vYmE="},
      {ascii("foobar"), "Zm9vYmFy"},
      // RFC 4648, section 9: binary input, and both padding lengths.
      {{0x14, 0xFB, 0x9C, 0x03, 0xD9, 0x7E}, "FPucA9l+"},
      {{0x14, 0xFB, 0x9C, 0x03, 0xD9}, "FPucA9k="},
      {{0x14, 0xFB, 0x9C, 0x03}, "FPucAw=="},
      // The two last letters of the alphabet, zeros and the JPEG start.
      {{0xFB, 0xFF, 0xBF}, "+/+/"},
      {{0x00}, "AA=="},
      {{0x00, 0x00, 0x00}, "AAAA"},
      {{0xFF, 0xD8, 0xFF, 0xE0}, "/9j/4A=="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.bytes), c.text) << c.text;
}

TEST(Base64Test, EveryByteValueRoundTripsWithoutLineBreaks) {
  for (std::size_t length : {253u, 254u, 255u, 256u, 3000u}) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string text = base64Encode(bytes);
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(testing::decodeBase64(text), bytes) << length;
  }
}

// ---------------------------------------------------------------------------
// The four response shapes

TEST(PrintJSONTest, ResponseShapesByteForByte) {
  struct Case {
    const char* name;
    ListResponse response;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"sources enumerated",
       success({SourceItem{69733378, "display", "Display 1", "", 1512, 982, ""}, window(4026531840u, "Notes", "Ed")}),
       R"({"ok":true,"permissionDenied":false,"error":"","sources":[)"
       R"({"id":69733378,"kind":"display","title":"Display 1","app":"","width":1512,"height":982,"thumb":""},)"
       R"({"id":4026531840,"kind":"window","title":"Notes","app":"Ed","width":800,"height":600,"thumb":""}]})"
       "\n"},
      {"nothing to list", success({}),
       R"({"ok":true,"permissionDenied":false,"error":"","sources":[]})"
       "\n"},
      {"permission missing", ListResponse{false, true, "permission_denied", {}},
       R"({"ok":false,"permissionDenied":true,"error":"permission_denied","sources":[]})"
       "\n"},
      {"enumeration failed", ListResponse{false, false, "The Operation couldn't be completed", {}},
       R"({"ok":false,"permissionDenied":false,"error":"The Operation couldn't be completed","sources":[]})"
       "\n"},
      {"cannot be encoded", ListResponse{false, false, "bad \xC3\x28 text", {}},
       R"({"ok":false,"permissionDenied":false,"error":"encode_failed","sources":[]})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(print(c.response), c.line) << c.name;
}

TEST(PrintJSONTest, FallbackLineIsTheFixed74Characters) {
  EXPECT_EQ(kFallbackLine.size(), 74u);
  MemoryFile out;
  printFallbackLine(out.get());
  EXPECT_EQ(out.text(), R"({"ok":false,"permissionDenied":false,"error":"encode_failed","sources":[]})"
                        "\n");
}

TEST(PrintJSONTest, InvalidUtf8AnywhereGivesTheFallbackLine) {
  const std::string fallback = std::string(kFallbackLine) + "\n";
  const std::vector<std::string> bad = {
      "\xFF",                 // never a UTF-8 byte
      "abc\xE2\x82",          // truncated sequence at the end
      "\xC0\xAF",             // overlong "/"
      "\xED\xA0\x80",         // a UTF-16 surrogate
      "\xF4\x90\x80\x80",     // above U+10FFFF
      std::string("a\x80z"),  // a lone continuation byte
  };
  for (const auto& text : bad) {
    EXPECT_EQ(print(success({window(1, text)})), fallback) << "title";
    EXPECT_EQ(print(success({window(1, "t", text)})), fallback) << "app";
    auto item = window(1, "t");
    item.thumb = text;
    EXPECT_EQ(print(success({item})), fallback) << "thumb";
    EXPECT_EQ(print(ListResponse{false, false, text, {}}), fallback) << "error";
  }
}

// ---------------------------------------------------------------------------
// Strings and numbers

TEST(PrintJSONTest, TitlesComeBackUnchangedOnOneLine) {
  const std::vector<std::string> titles = {
      "say \"hi\"",
      R"(C:\Users\me\file.txt)",
      "a\tb",
      "line one\nline two\r\n",
      std::string("nul\0byte", 8),
      "\x01\x02\x1b\x1f\x7f",
      "Caf\xC3\xA9 cr\xC3\xA8"
      "me br\xC3\xBBl\xC3\xA9"
      "e",                                                               // accented
      "\xE6\x96\x87\xE6\x9B\xB8 \xE2\x80\x94 \xE7\xB7\xA8\xE9\x9B\x86",  // CJK and a dash
      "\xF0\x9F\x98\x80 \xF0\x9D\x84\x9E",                               // outside the BMP
      "\xE2\x80\xA8separators\xE2\x80\xA9",                              // U+2028 / U+2029
      "a/b//c </script>",
  };
  std::vector<SourceItem> items;
  for (std::size_t i = 0; i < titles.size(); ++i) items.push_back(window(i + 1, titles[i], titles[i]));
  const std::string line = print(success(items));

  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "exactly one line";
  EXPECT_EQ(line.find('\r'), std::string::npos);
  for (unsigned char c : line.substr(0, line.size() - 1)) EXPECT_GE(c, 0x20) << "raw control character";
  EXPECT_EQ(line.find("\\/"), std::string::npos);
  EXPECT_NE(line.find(R"(\"hi\")"), std::string::npos);
  EXPECT_NE(line.find(R"(C:\\Users\\me)"), std::string::npos);

  const auto parsed = nlohmann::json::parse(line);
  ASSERT_EQ(parsed["sources"].size(), titles.size());
  for (std::size_t i = 0; i < titles.size(); ++i) {
    EXPECT_EQ(parsed["sources"][i]["title"].get<std::string>(), titles[i]) << i;
    EXPECT_EQ(parsed["sources"][i]["app"].get<std::string>(), titles[i]) << i;
  }
}

TEST(PrintJSONTest, ControlCharactersUseTheirEscapes) {
  const std::string line = print(success({window(1, "\"\\\b\f\n\r\t\x01\x1f")}));
  EXPECT_NE(line.find(R"("title":"\"\\\b\f\n\r\t\u0001\u001f")"), std::string::npos) << line;
}

TEST(PrintJSONTest, IdentifiersAreUnsignedDecimals) {
  struct Case {
    std::uint64_t id;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {2147483647, "2147483647"},
      {2147483648, "2147483648"},
      {4294967295, "4294967295"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    const std::string line = print(success({window(c.id, "t")}));
    EXPECT_NE(line.find(std::string(R"({"id":)") + c.text + R"(,"kind")"), std::string::npos) << line;
    EXPECT_EQ(nlohmann::json::parse(line)["sources"][0]["id"].get<std::uint64_t>(), c.id);
  }
}

TEST(PrintJSONTest, SignedSizesAndTheirExtremes) {
  SourceItem item = window(1, "t");
  item.width = std::numeric_limits<std::int64_t>::min();
  item.height = std::numeric_limits<std::int64_t>::max();
  const std::string line = print(success({item}));
  EXPECT_NE(line.find(R"("width":-9223372036854775808,"height":9223372036854775807,)"), std::string::npos) << line;
}

TEST(PrintJSONTest, ThumbKeepsEverySlash) {
  SourceItem item = window(7, "t");
  item.thumb = "data:image/jpeg;base64,/9j/4AAQSkZJRg+/+/==";
  const std::string line = print(success({item}));
  EXPECT_NE(line.find(R"("thumb":"data:image/jpeg;base64,/9j/4AAQSkZJRg+/+/=="})"), std::string::npos) << line;
  EXPECT_EQ(line.find('\\'), std::string::npos);
}

TEST(PrintJSONTest, MembersInFieldOrderForEveryShape) {
  const std::vector<std::string> responseKeys = {"ok", "permissionDenied", "error", "sources"};
  const std::vector<std::string> itemKeys = {"id", "kind", "title", "app", "width", "height", "thumb"};
  const std::vector<ListResponse> responses = {
      success({window(1, "a"), SourceItem{2, "display", "Display 1", "", 1, 1, ""}}),
      success({}),
      ListResponse{false, true, "permission_denied", {}},
      ListResponse{false, false, "x", {}},
      ListResponse{false, false, "\xFF", {}},
  };
  auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> k;
    for (const auto& [key, value] : object.items()) k.push_back(key);
    return k;
  };
  for (const auto& r : responses) {
    const auto parsed = nlohmann::ordered_json::parse(print(r));
    EXPECT_EQ(keys(parsed), responseKeys);
    for (const auto& item : parsed["sources"]) EXPECT_EQ(keys(item), itemKeys);
  }
}

}  // namespace
}  // namespace vesk::list
