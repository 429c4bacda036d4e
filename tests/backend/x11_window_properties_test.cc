#include "platform/x11/window_properties.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

namespace vesk::platform::x11 {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

class SanitizeUtf8Test : public ::testing::TestWithParam<TextCase> {};

TEST_P(SanitizeUtf8Test, KeepsValidTextAndReplacesIllFormedParts) {
  EXPECT_EQ(sanitizeUtf8(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SanitizeUtf8Test,
                         ::testing::Values(TextCase{"ascii", "Terminal", "Terminal"},
                                           TextCase{"multilingual",
                                                    "\xC3\x9C"
                                                    "ber \xE2\x98\x83 \xF0\x9F\x98\x80",
                                                    "\xC3\x9C"
                                                    "ber \xE2\x98\x83 \xF0\x9F\x98\x80"},
                                           TextCase{"lone continuation", "a\x80z", "a" + kFffd + "z"},
                                           TextCase{"invalid lead byte", "bad\xFF", "bad" + kFffd},
                                           TextCase{"overlong slash", "\xC0\xAF", kFffd + kFffd},
                                           TextCase{"overlong three bytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
                                           TextCase{"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
                                           TextCase{"above U+10FFFF", "\xF4\x90\x80\x80",
                                                    kFffd + kFffd + kFffd + kFffd},
                                           TextCase{"truncated at end", "ok\xE2\x98", "ok" + kFffd},
                                           TextCase{"truncated before ascii", "\xF0\x9F\x98z", kFffd + "z"},
                                           TextCase{"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                                           TextCase{"embedded nul kept", "a\0b"s, "a\0b"s}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

TEST(Latin1Test, EveryByteBecomesItsCodePoint) {
  EXPECT_EQ(utf8FromLatin1("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(utf8FromLatin1("\xA0\xFF"), "\xC2\xA0\xC3\xBF");
  EXPECT_EQ(utf8FromLatin1("plain"), "plain");
  // Every result is valid UTF-8, whatever the bytes.
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string converted = utf8FromLatin1(all);
  EXPECT_EQ(sanitizeUtf8(converted), converted);
  EXPECT_EQ(converted.size(), 127u + 2u * 128u);
}

class CompoundTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(CompoundTextTest, Decodes) { EXPECT_EQ(utf8FromCompoundText(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, CompoundTextTest,
    ::testing::Values(TextCase{"ascii", "xterm", "xterm"},
                      // The initial right half is ISO 8859-1.
                      TextCase{"latin1 right half", "caf\xE9", "caf\xC3\xA9"},
                      TextCase{"explicit designations",
                               "\x1B(B"
                               "a\x1B-A"
                               "\xE9",
                               "a\xC3\xA9"},
                      TextCase{"cyrillic right half", "\x1B-L\xBF\xE0\xD8\xD2\xD5\xE2",
                               "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
                      TextCase{"cyrillic specials", "\x1B-L\xF0\xFD", "\xE2\x84\x96\xC2\xA7"},
                      TextCase{"utf8 segment", "snow \x1B%G\xE2\x98\x83\x1B%@!", "snow \xE2\x98\x83!"},
                      TextCase{"utf8 segment to the end", "\x1B%G\xE2\x82\xAC", "\xE2\x82\xAC"},
                      TextCase{"invalid utf8 inside segment", "\x1B%G\xFF\x1B%@", kFffd},
                      // ESC % / 1, length 8 (0x80 0x88): "UTF-8", STX, then two bytes.
                      TextCase{"extended utf8 segment", "\x1B%/1\x80\x88UTF-8\x02\xC3\xA9", "\xC3\xA9"},
                      TextCase{"extended other segment",
                               "\x1B%/1\x80\x88KOI8-R\x02\xF0"
                               "x",
                               kFffd + "x"},
                      // Two bytes per character in a 94^2 set: not decoded, one U+FFFD each.
                      TextCase{"japanese", "\x1B$(B\x46\x7C\x4B\x5C\x1B(B!", kFffd + kFffd + "!"},
                      TextCase{"multibyte right half",
                               "\x1B$)A\xC4\xE3"
                               "a",
                               kFffd + "a"},
                      TextCase{"greek unsupported",
                               "\x1B-F\xE1"
                               "b",
                               kFffd + "b"},
                      TextCase{"direction markers dropped",
                               "\x9B"
                               "1]abc\x9B]",
                               "abc"},
                      TextCase{"controls dropped",
                               "a\x07"
                               "b\tc\nd",
                               "ab\tc\nd"},
                      TextCase{"truncated escape", "ok\x1B", "ok"},
                      TextCase{"truncated extended segment", "ok\x1B%/1\x80", "ok"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST(WindowTitleTest, PrefersNetWmNameAndDecodesWmNameByType) {
  struct Case {
    const char* name;
    std::optional<std::string> netWmName;
    std::optional<TextProperty> wmName;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"net name wins", "\xE2\x98\x83 new", TextProperty{"old", TextEncoding::latin1}, "\xE2\x98\x83 new"},
      {"net name invalid utf8", "bad\xFF", std::nullopt, "bad" + kFffd},
      {"wm name latin1", std::nullopt, TextProperty{"caf\xE9", TextEncoding::latin1}, "caf\xC3\xA9"},
      {"wm name utf8", std::nullopt, TextProperty{"caf\xC3\xA9", TextEncoding::utf8}, "caf\xC3\xA9"},
      {"wm name compound", std::nullopt, TextProperty{"\x1B-L\xBF", TextEncoding::compoundText}, "\xD0\x9F"},
      {"empty net name falls back", "", TextProperty{"fallback", TextEncoding::latin1}, "fallback"},
      {"empty net name alone", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowTitle(c.netWmName, c.wmName), c.expected) << c.name;
  }
}

TEST(OwningApplicationTest, FromWmClassOrProcess) {
  struct Case {
    const char* name;
    std::string wmClassBytes;  // empty: no WM_CLASS
    std::optional<std::string> process;
    std::optional<RunningApplication> expected;
  };
  const std::vector<Case> cases{
      {"class and instance", "xterm\0XTerm\0"s, std::nullopt, RunningApplication{"x11.xterm.XTerm", "XTerm"}},
      {"class wins over process", "navigator\0Firefox\0"s, "firefox-bin",
       RunningApplication{"x11.navigator.Firefox", "Firefox"}},
      {"latin1 class", "caf\xE9\0Caf\xE9\0"s, std::nullopt,
       RunningApplication{"x11.caf\xC3\xA9.Caf\xC3\xA9", "Caf\xC3\xA9"}},
      {"instance only", "solo\0"s, std::nullopt, RunningApplication{"x11.solo.", "solo"}},
      {"no terminators", "bare"s, std::nullopt, RunningApplication{"x11.bare.", "bare"}},
      {"process only", ""s, "gedit", RunningApplication{"x11.process.gedit", "gedit"}},
      {"empty class strings and process", "\0\0"s, "gedit", RunningApplication{"x11.process.gedit", "gedit"}},
      {"neither", ""s, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto wmClass = c.wmClassBytes.empty() ? std::nullopt : parseWmClass(c.wmClassBytes);
    const auto app = owningApplication(wmClass, c.process);
    ASSERT_EQ(app.has_value(), c.expected.has_value()) << c.name;
    if (app) {
      EXPECT_EQ(app->bundleIdentifier, c.expected->bundleIdentifier) << c.name;
      EXPECT_EQ(app->applicationName, c.expected->applicationName) << c.name;
    }
  }
}

TEST(ProcessNameTest, ReadsTheCommandNameOfALiveProcess) {
  // The kernel keeps at most 15 bytes of the program's name.
  const std::string expected = std::string(program_invocation_short_name).substr(0, 15);
  EXPECT_EQ(processName(static_cast<std::uint32_t>(::getpid())), expected);
  EXPECT_EQ(processName(0), std::nullopt);
  EXPECT_EQ(processName(0x7FFFFFF0), std::nullopt);  // above any pid_max
}

TEST(WindowLayerTest, MapsTypesAndOverrideRedirect) {
  struct Case {
    const char* atomName;
    bool overrideRedirect;
    std::int64_t layer;
  };
  const std::vector<Case> cases{
      {"", false, 0},  // no type: an ordinary managed window
      {"_NET_WM_WINDOW_TYPE_NORMAL", false, 0},
      {"_NET_WM_WINDOW_TYPE_DIALOG", false, 0},
      {"_NET_WM_WINDOW_TYPE_UTILITY", false, 0},
      {"_NET_WM_WINDOW_TYPE_TOOLBAR", false, 0},
      {"_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", false, 0},  // unknown: as if missing
      {"_NET_WM_WINDOW_TYPE_DESKTOP", false, -1},
      {"_NET_WM_WINDOW_TYPE_DOCK", false, 1},
      {"_NET_WM_WINDOW_TYPE_DOCK", true, 1},
      {"_NET_WM_WINDOW_TYPE_MENU", false, 2},
      {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", true, 2},
      {"_NET_WM_WINDOW_TYPE_POPUP_MENU", true, 2},
      {"_NET_WM_WINDOW_TYPE_TOOLTIP", true, 2},
      {"_NET_WM_WINDOW_TYPE_NOTIFICATION", false, 2},
      {"_NET_WM_WINDOW_TYPE_SPLASH", false, 2},
      {"_NET_WM_WINDOW_TYPE_COMBO", true, 2},
      {"_NET_WM_WINDOW_TYPE_DND", true, 2},
      {"", true, 3},
      {"_NET_WM_WINDOW_TYPE_NORMAL", true, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowLayer(windowTypeFromAtomName(c.atomName), c.overrideRedirect), c.layer)
        << c.atomName << " override-redirect " << c.overrideRedirect;
  }
  EXPECT_EQ(windowTypeFromAtomName("_NET_WM_WINDOW_TYPE_"), std::nullopt);
  EXPECT_EQ(windowTypeFromAtomName("DOCK"), std::nullopt);
}

TEST(IsOnScreenTest, NeedsViewableNotHiddenAndTheCurrentDesktop) {
  struct Case {
    bool viewable;
    bool hidden;
    std::optional<std::uint32_t> desktop;
    std::optional<std::uint32_t> current;
    bool expected;
  };
  const std::vector<Case> cases{
      {true, false, std::nullopt, std::nullopt, true},  // no window manager
      {false, false, std::nullopt, std::nullopt, false},
      {true, true, 0, 0, false},  // minimised
      {true, false, 0, 0, true},
      {true, false, 1, 0, false},  // another desktop
      {true, false, kAllDesktops, 2, true},
      {true, false, 3, std::nullopt, true},
      {true, false, std::nullopt, 1, true},
      {false, false, kAllDesktops, 0, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(isOnScreen(c.viewable, c.hidden, c.desktop, c.current), c.expected) << "case " << i;
  }
}

}  // namespace
}  // namespace vesk::platform::x11
