/*
 * Table-driven checks of how raw X11 property bytes become UTF-8 titles, application identities,
 * stacking layers and an on-screen decision. Most tests feed literal bytes straight to a function
 * and compare the whole result, so they need no display connection. The text decoders come first,
 * then the functions that choose between properties, and last the rules that work on plain flags
 * and numbers. Two tests reach outside the process's own data: one decodes in a child process
 * under a timer, and one looks up the name of the running test program.
 */
#include "platform/x11/window_properties.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace vesk::platform::x11 {
namespace {

using namespace std::string_literals;

// U+FFFD, the replacement character, in its three UTF-8 bytes. It is a std::string rather than a
// literal so that the tables can write "a" + kFffd + "z"; adding two literals would not compile.
const std::string kFffd = "\xEF\xBF\xBD";

// Builds long inputs from a short unit: 97 copies of a two-byte character give the 194 text bytes
// of the long extended segment. A count of zero or less gives an empty string.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// One row of the text tables. The byte strings are std::string, so an embedded NUL counts as data,
// but a literal keeps it only with the s suffix: without that, "a\0b" would arrive as "a".
struct TextCase {
  // Also becomes the last part of the generated test's name, so it must be unique within its table
  // even after punctuation is turned into underscores.
  const char* name;
  std::string input;
  std::string expected;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing to the base class; the type exists so that this decoder has its own table, separate
// from that of CompoundTextTest, though both use TextCase rows.
class SanitizeUtf8Test : public ::testing::TestWithParam<TextCase> {};

// The number of U+FFFD is part of the contract. A sequence that starts correctly and breaks off
// gives one mark for all its bytes: E2 98 at the end is one. Where the second byte can't follow
// the lead byte, the lead is replaced alone and the rest count as stray bytes. E0 needs A0 to BF
// next, so E0 80 AF gives three marks; likewise ED A0 80 gives three and F4 90 80 80 four.
TEST_P(SanitizeUtf8Test, KeepsValidTextAndReplacesIllFormedParts) {
  EXPECT_EQ(sanitizeUtf8(GetParam().input), GetParam().expected);
}

// Some literals are split in two because a hex escape takes in every hex digit after it: "\x9C"
// directly followed by "ber" would read b and e as part of the escape. Keep the split when editing
// rows whose next letter is a to f or a digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeUtf8Test,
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
                      TextCase{"overlong four bytes", "\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},
                      TextCase{"overlong four-byte space", "a\xF0\x80\x80\xA0", "a" + kFffd + kFffd + kFffd + kFffd},
                      TextCase{"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
                      TextCase{"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
                      TextCase{"truncated at end", "ok\xE2\x98", "ok" + kFffd},
                      TextCase{"truncated before ascii", "\xF0\x9F\x98z", kFffd + "z"},
                      TextCase{"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                      TextCase{"embedded nul kept", "a\0b"s, "a\0b"s}),
    [](const auto& info) {
      // GoogleTest accepts just letters, digits and underscores here, so "above U+10FFFF" becomes
      // "above_U_10FFFF".
      std::string n = info.param.name;
      // The cast matters for bytes above 0x7F: isalnum is undefined for negative values other than
      // EOF, and char may be signed.
      for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST(Latin1Test, EveryByteBecomesItsCodePoint) {
  // 0xE9 splits into its top two bits and low six: 0xC0 + 3 is C3 and 0x80 + 0x29 is A9.
  EXPECT_EQ(utf8FromLatin1("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(utf8FromLatin1("\xA0\xFF"), "\xC2\xA0\xC3\xBF");
  EXPECT_EQ(utf8FromLatin1("plain"), "plain");
  // Every result is valid UTF-8, whatever the bytes.
  std::string all;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string converted = utf8FromLatin1(all);
  // The sanitizer changes ill-formed input, so getting the same string back shows that the
  // conversion was well formed.
  EXPECT_EQ(sanitizeUtf8(converted), converted);
  // Bytes 0x01 to 0x7F stay one byte each and 0x80 to 0xFF become two, 383 in all. A dropped or
  // doubled byte would show here even if the text were still valid.
  EXPECT_EQ(converted.size(), 127u + 2u * 128u);
}

// Compound text carries state: an escape sequence designates a character set for the left half
// (bytes 0x20 to 0x7F) or the right half (0xA0 to 0xFF), and it holds until the next designation
// of that half. So after ESC - F, D9 is a Greek omega while "mega" is still ASCII. The same JIS
// character can come through either half: 46 7C on the left and C6 FC on the right, which is the
// same pair with the high bits set.
class CompoundTextTest : public ::testing::TestWithParam<TextCase> {};

// Marks are counted by character, not by byte. In the unknown multibyte set, 30 21 30 22 gives
// two, one for each pair, and a lone first byte before a designation gives one. An extended
// segment in an unknown encoding gives a single mark for its whole text, and its length field
// tells the decoder where to resume, so the "x" after it survives. An escape or segment header
// broken off at the end adds nothing.
TEST_P(CompoundTextTest, Decodes) { EXPECT_EQ(utf8FromCompoundText(GetParam().input), GetParam().expected); }

// The first group are titles exactly as Xt programs (xclock -title, xmessage
// -title) set them in a UTF-8 locale.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompoundTextTest,
    ::testing::Values(TextCase{"xclock greek latin9 and jis x 0208",
                               "\x1B-F\xD9mega \x1B-b\xA4uro \x1B$(B\x46\x7C\x4B\x5C",
                               "\xCE\xA9mega \xE2\x82\xACuro \xE6\x97\xA5\xE6\x9C\xAC"},
                      TextCase{"xclock gb 2312", "\x1B$(A\x43\x47", "\xE4\xBB\xAC"},
                      TextCase{"xclock ks c 5601", "\x1B$(C\x47\x51\x31\x39", "\xED\x95\x9C\xEA\xB5\xAD"},
                      TextCase{"xclock jis x 0201 katakana", "\x1B)I\xB1\xB2", "\xEF\xBD\xB1\xEF\xBD\xB2"},
                      TextCase{"xclock latin2 and latin1 interleaved", "\x1B-B\xAF\x1B-A\xF3\x1B-B\xB3w",
                               "\xC5\xBB\xC3\xB3\xC5\x82w"},
                      TextCase{"xclock cyrillic", "\x1B-L\xBF\xE0\xD8\xD2\xD5\xE2",
                               "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
                      TextCase{"xclock utf8 segment", "\x1B%G\xD7\xA9\xD7\x9C\x1B%@", "\xD7\xA9\xD7\x9C"},
                      TextCase{"ascii", "xterm", "xterm"},
                      // The initial right half is ISO 8859-1.
                      TextCase{"latin1 right half", "caf\xE9", "caf\xC3\xA9"},
                      TextCase{"explicit designations",
                               "\x1B(B"
                               "a\x1B-A"
                               "\xE9",
                               "a\xC3\xA9"},
                      TextCase{"cyrillic specials", "\x1B-L\xF0\xFD", "\xE2\x84\x96\xC2\xA7"},
                      TextCase{"greek",
                               "\x1B-F\xE1"
                               "b",
                               "\xCE\xB1"
                               "b"},
                      TextCase{"thai", "\x1B-T\xA1", "\xE0\xB8\x81"},
                      TextCase{"jis x 0201 roman", "\x1B(J\x5C\x7E", "\xC2\xA5\xE2\x80\xBE"},
                      TextCase{"jis x 0208 in the right half",
                               "\x1B$)B\xC6\xFC"
                               "a",
                               "\xE6\x97\xA5"
                               "a"},
                      TextCase{"jis x 0212", "\x1B$(D\x30\x21", "\xE4\xB8\x82"},
                      TextCase{"older jis x 0208 designation", "\x1B$B\x46\x7C", "\xE6\x97\xA5"},
                      TextCase{"back to ascii after a multibyte set", "\x1B$(B\x46\x7C\x1B(B!", "\xE6\x97\xA5!"},
                      TextCase{"space inside a multibyte run", "\x1B$(B\x46\x7C \x4B\x5C", "\xE6\x97\xA5 \xE6\x9C\xAC"},
                      TextCase{"utf8 segment", "snow \x1B%G\xE2\x98\x83\x1B%@!", "snow \xE2\x98\x83!"},
                      TextCase{"utf8 segment to the end", "\x1B%G\xE2\x82\xAC", "\xE2\x82\xAC"},
                      TextCase{"invalid utf8 inside segment", "\x1B%G\xFF\x1B%@", kFffd},
                      // ESC % / 1, length 8 (0x80 0x88): "UTF-8", STX, then two bytes.
                      TextCase{"extended utf8 segment", "\x1B%/1\x80\x88UTF-8\x02\xC3\xA9", "\xC3\xA9"},
                      // Its name in any case.
                      TextCase{"extended utf8 segment in lower case", "\x1B%/1\x80\x88utf-8\x02\xC3\xA9", "\xC3\xA9"},
                      // Length 200 (0x81 0xC8: 1 x 128 + 72): 6 bytes of name and STX, 194 of
                      // text; what follows is compound text again.
                      TextCase{"extended segment longer than 127 bytes",
                               "\x1B%/1\x81\xC8UTF-8\x02" + repeated("\xC3\xA9", 97) + "\x1B-F\xE1",
                               repeated("\xC3\xA9", 97) + "\xCE\xB1"},
                      TextCase{"extended koi8-r segment",
                               "\x1B%/1\x80\x88KOI8-R\x02\xF0"
                               "x",
                               "\xD0\x9F"
                               "x"},
                      TextCase{"extended segment of an unknown encoding",
                               "\x1B%/1\x80\x88X-ABC\x02\xF0\xF1"
                               "x",
                               kFffd + "x"},
                      // Truly invalid: one U+FFFD for each character its set does not define.
                      TextCase{"unassigned jis x 0208 row", "\x1B$(B\x29\x21\x46\x7C", kFffd + "\xE6\x97\xA5"},
                      TextCase{"unassigned greek byte", "\x1B-F\xAE\xE1", kFffd + "\xCE\xB1"},
                      TextCase{"half a character before a designation",
                               "\x1B$(B\x46\x7C\x4B\x1B(B"
                               "x",
                               "\xE6\x97\xA5" + kFffd + "x"},
                      TextCase{"half a character at the end", "\x1B$(B\x46", kFffd},
                      TextCase{"unknown multibyte set",
                               "\x1B$(E\x30\x21\x30\x22\x1B(B"
                               "a",
                               kFffd + kFffd + "a"},
                      TextCase{"unknown 96-character set",
                               "\x1B-Z\xE1"
                               "b",
                               kFffd + "b"},
                      TextCase{"unknown 94-character set in the left half",
                               "\x1B(Zab\x1B(B"
                               "c",
                               kFffd + kFffd + "c"},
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
      // Same mapping as for the sanitizer's table, so two rows here must differ in more than
      // punctuation or spacing.
      std::string n = info.param.name;
      for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

// Every byte of the right half, 0xA0 included, is a character of the set
// designated there: Latin-1 at first (U+00A0 to U+00FF), or another 96-set
// whose 0xA0 is the no-break space too. A decoder that stopped short of one
// byte would never end, so the decoding runs in a child process that an
// alarm ends: the test fails instead of hanging.
TEST(CompoundTextRightHalfTest, EveryByteFromA0OnIsACharacter) {
  // In this style the child starts the test program afresh and runs this test again up to the
  // EXPECT_EXIT, instead of carrying on from a bare fork. GoogleTest restores its flags after each
  // test, so the setting doesn't leak into others.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string right;
  // An int again: an unsigned char would wrap from 0xFF to 0 and the condition would hold for
  // ever. The result is 96 bytes.
  for (int b = 0xA0; b <= 0xFF; ++b) right.push_back(static_cast<char>(b));
  // If decoding never ends, SIGALRM kills the child after ten seconds; that is death by signal,
  // not an exit with code 0, so the expectation fails. Results can't travel back to the parent,
  // hence the exit code for the verdict and stderr for which half went wrong. The Greek input also
  // puts a plain space between right-half bytes, which must not undo the designation.
  EXPECT_EXIT(
      {
        ::alarm(10);
        const std::string latin1 = utf8FromCompoundText(right);
        const std::string greek = utf8FromCompoundText("\x1B-F\xA0\xE1 \xA0");
        if (latin1 != utf8FromLatin1(right)) std::fprintf(stderr, "latin-1 right half decoded wrongly\n");
        if (greek != "\xC2\xA0\xCE\xB1 \xC2\xA0") std::fprintf(stderr, "greek right half decoded wrongly\n");
        std::_Exit(latin1 == utf8FromLatin1(right) && greek == "\xC2\xA0\xCE\xB1 \xC2\xA0" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A property read only in part (the first 64 KiB) ends where the read ended,
// which may be inside a character: that character is left out, not shown as
// U+FFFD; the same bytes in a whole property are invalid and stay U+FFFD.
TEST(CutTextTest, ACharacterSplitByTheEndOfTheReadIsLeftOut) {
  // Each row is decoded twice from the same bytes, once as a whole property and once as a cut one.
  struct Case {
    const char* name;
    // The property's bytes and encoding (not a TextProperty: g++ 12 at -O3
    // takes a table of those for uninitialized on its unwinding path).
    std::string bytes;
    TextEncoding encoding;
    std::string whole;  // decoded as a complete property
    std::string cut;    // decoded as the start of a longer one
  };
  // Being cut excuses just an incomplete character at the very end: the FF in the middle of
  // "a\xFF" "b" stays U+FFFD both ways. The extended segment row announces 9 bytes (0x80 0x89) but
  // holds 8, six of name and STX and two of text, so the segment itself is cut. The Big5 row has
  // all 8 announced bytes and breaks off inside its character instead.
  const std::vector<Case> cases{
      {"utf8 two of three bytes", "ab\xE2\x82", TextEncoding::utf8, "ab" + kFffd, "ab"},
      {"utf8 one of four bytes", "ab\xF0", TextEncoding::utf8, "ab" + kFffd, "ab"},
      {"utf8 three of four bytes", "ab\xF0\x9F\x98", TextEncoding::utf8, "ab" + kFffd, "ab"},
      {"utf8 whole character at the end", "ab\xE2\x82\xAC", TextEncoding::utf8, "ab\xE2\x82\xAC", "ab\xE2\x82\xAC"},
      {"utf8 invalid byte before the end stays",
       "a\xFF"
       "b",
       TextEncoding::utf8, "a" + kFffd + "b", "a" + kFffd + "b"},
      {"compound text half a jis x 0208 character", "\x1B$(B\x46\x7C\x4B", TextEncoding::compoundText,
       "\xE6\x97\xA5" + kFffd, "\xE6\x97\xA5"},
      {"compound text utf8 segment cut", "x\x1B%G\xE2\x82", TextEncoding::compoundText, "x" + kFffd, "x"},
      {"compound text extended segment cut", "x\x1B%/1\x80\x89UTF-8\x02\xE2\x82", TextEncoding::compoundText,
       "x" + kFffd, "x"},
      {"compound text unknown multibyte set, half a character", "\x1B$(E\x30\x21\x30", TextEncoding::compoundText,
       kFffd + kFffd, kFffd},
      {"compound text big5 cut",
       "\x1B%/1\x80\x88"
       "BIG5-0\x02\xA4",
       TextEncoding::compoundText, kFffd, ""},
      {"latin1 has no partial characters", "caf\xE9", TextEncoding::latin1, "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // The cut flag isn't given here, so the first expectation relies on its default meaning a
    // complete property.
    TextProperty text{c.bytes, c.encoding};
    EXPECT_EQ(decodeText(text), c.whole) << c.name;
    // Nothing but the flag changes, so a different result can't come from the bytes.
    text.cut = true;
    EXPECT_EQ(decodeText(text), c.cut) << c.name << " (cut)";
  }
}

// A TextProperty built from bytes alone has to decode as UTF-8, since the _NET_WM_NAME rows give
// no encoding. The WM_NAME rows name theirs, and the same title arrives as one byte E9 in Latin-1
// or as C3 A9 in UTF-8.
TEST(WindowTitleTest, PrefersNetWmNameAndDecodesWmNameByType) {
  struct Case {
    const char* name;
    // Absent and empty are different inputs: nullopt means that the window lacks the property,
    // while an empty string means it is set to nothing.
    std::optional<TextProperty> netWmName;
    std::optional<TextProperty> wmName;
    std::optional<std::string> expected;
  };
  // An empty net name gives way to WM_NAME but, with nothing to fall back on, still yields an
  // empty title rather than none. Invalid bytes don't disqualify a net name; they are replaced.
  const std::vector<Case> cases{
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"net name wins", TextProperty{"\xE2\x98\x83 new"}, TextProperty{"old", TextEncoding::latin1},
       "\xE2\x98\x83 new"},
      {"net name invalid utf8", TextProperty{"bad\xFF"}, std::nullopt, "bad" + kFffd},
      {"wm name latin1", std::nullopt, TextProperty{"caf\xE9", TextEncoding::latin1}, "caf\xC3\xA9"},
      {"wm name utf8", std::nullopt, TextProperty{"caf\xC3\xA9", TextEncoding::utf8}, "caf\xC3\xA9"},
      {"wm name compound", std::nullopt, TextProperty{"\x1B-L\xBF", TextEncoding::compoundText}, "\xD0\x9F"},
      {"empty net name falls back", TextProperty{""}, TextProperty{"fallback", TextEncoding::latin1}, "fallback"},
      {"empty net name alone", TextProperty{""}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Compares optionals, so an empty title and no title count as different.
    EXPECT_EQ(windowTitle(c.netWmName, c.wmName), c.expected) << c.name;
  }
}

// WM_CLASS holds two NUL-terminated strings, instance then class. The identifier is "x11.", the
// instance, a dot and the class; the display name is the class, or the instance if the class is
// empty. That is why "solo" alone gives "x11.solo." with its trailing dot. The process name is
// used when WM_CLASS is missing or both its strings are empty, under the prefix "x11.process.".
TEST(OwningApplicationTest, FromWmClassOrProcess) {
  struct Case {
    const char* name;
    std::string wmClassBytes;  // empty: no WM_CLASS
    std::optional<std::string> process;
    std::optional<RunningApplication> expected;
  };
  // The s suffix is essential in these rows: a plain literal would end at the first NUL and lose
  // the class.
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
    // An empty byte string stands for a missing property and skips the parser, so parseWmClass is
    // not tested on empty input here.
    const auto wmClass = c.wmClassBytes.empty() ? std::nullopt : parseWmClass(c.wmClassBytes);
    const auto app = owningApplication(wmClass, c.process);
    // ASSERT rather than EXPECT, because the block below dereferences c.expected whenever app has
    // a value. A mismatch ends the test, leaving later rows unchecked.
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
  // The test's own process is the one pid sure to be alive during the call.
  EXPECT_EQ(processName(static_cast<std::uint32_t>(::getpid())), expected);
  // No user process has pid 0, so the lookup must report nothing rather than an empty name.
  EXPECT_EQ(processName(0), std::nullopt);
  EXPECT_EQ(processName(0x7FFFFFF0), std::nullopt);  // above any pid_max
}

// The window type decides first, and override-redirect counts when the type says nothing special:
// a dock stays on layer 1 with or without it, while an untyped or normal window goes from 0 to 3.
// Higher numbers belong to windows meant to be above the others, with the desktop at -1 below
// ordinary ones.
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
    // An unrecognised atom gives no type, and the layer function treats that as a missing one, so
    // such a window is placed like an ordinary one. The message includes the flag because some
    // atoms appear in the table with both values.
    EXPECT_EQ(windowLayer(windowTypeFromAtomName(c.atomName), c.overrideRedirect), c.layer)
        << c.atomName << " override-redirect " << c.overrideRedirect;
  }
  // The whole atom name has to match: neither the bare prefix nor the ending on its own is a type.
  EXPECT_EQ(windowTypeFromAtomName("_NET_WM_WINDOW_TYPE_"), std::nullopt);
  EXPECT_EQ(windowTypeFromAtomName("DOCK"), std::nullopt);
}

// Being viewable and not hidden are both required; the desktop can then rule a window out only if
// both numbers are known and differ. A missing number on either side counts as a match, and
// kAllDesktops matches whichever desktop is current, yet doesn't rescue a window that isn't
// viewable.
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
  // These rows have no name, so a failure gives the row's index, counted from zero: "case 4" is
  // the window on another desktop.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(isOnScreen(c.viewable, c.hidden, c.desktop, c.current), c.expected) << "case " << i;
  }
}

}  // namespace
}  // namespace vesk::platform::x11
