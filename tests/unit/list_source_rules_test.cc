#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "list/source_rules.h"

namespace vesk::list {
namespace {

TEST(TrimWhitespaceTest, RemovesUnicodeSpaceAndLineBreaksAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"nothing to trim", "Inbox", "Inbox"},
      {"ASCII space and controls", " \t\n\v\f\r Inbox \r\n", "Inbox"},
      {"inner white space kept", "  two  words\there  ", "two  words\there"},
      {"only white space", " \t\xC2\xA0\xE3\x80\x80\n", ""},
      {"NEL and NBSP", "\xC2\x85\xC2\xA0Inbox\xC2\xA0\xC2\x85", "Inbox"},
      {"ogham space mark", "\xE1\x9A\x80Inbox", "Inbox"},
      {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x85\xE2\x80\x8AInbox", "Inbox"},
      {"line and paragraph separators", "Inbox\xE2\x80\xA8\xE2\x80\xA9", "Inbox"},
      {"narrow nbsp, math space, ideographic", "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80Inbox\xE3\x80\x80", "Inbox"},
      {"zero-width space is not white space", "\xE2\x80\x8BInbox\xE2\x80\x8B", "\xE2\x80\x8BInbox\xE2\x80\x8B"},
      {"information separators are not", "\x1CInbox\x1F", "\x1CInbox\x1F"},
      {"non-ASCII letters kept", " \xE6\x96\x87\xE6\x9B\xB8 ", "\xE6\x96\x87\xE6\x9B\xB8"},
      {"non-BMP kept", "\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
      // Bytes that are not UTF-8 are characters of their own, never white space.
      {"overlong space", "\xC0\xA0Inbox", "\xC0\xA0Inbox"},
      {"overlong ideographic space", "\xE0\x83\x80x", "\xE0\x83\x80x"},
      // White space written in three or four bytes instead of its own one,
      // two or three: each such form is invalid, so it stays at either end.
      {"three-byte overlong NBSP and NEL", "\xE0\x82\xA0Inbox\xE0\x82\x85", "\xE0\x82\xA0Inbox\xE0\x82\x85"},
      {"three-byte overlong space and tab", "\xE0\x80\xA0Inbox\xE0\x80\x89", "\xE0\x80\xA0Inbox\xE0\x80\x89"},
      {"four-byte overlong spaces", "\xF0\x83\x80\x80Inbox\xF0\x80\x80\xA0\xF0\x82\x80\xA8",
       "\xF0\x83\x80\x80Inbox\xF0\x80\x80\xA0\xF0\x82\x80\xA8"},
      {"truncated sequence at the end", "Inbox \xE3\x80", "Inbox \xE3\x80"},
      {"stray lead byte before a real space", "\xE2\xE2\x80\x80", "\xE2"},
      {"lone continuation bytes", " \x80\xA0 ", "\x80\xA0"},
      {"invalid byte only", "\xFF", "\xFF"},
      {"encoded surrogate", " \xED\xA0\x80 ", "\xED\xA0\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(trimWhitespace(c.text)), c.trimmed) << c.name;
}

TEST(TrimWhitespaceTest, EnormousTitleIsTrimmedInOnePass) {
  std::string text(2'000'000, ' ');
  text[1'000'000] = 'x';
  EXPECT_EQ(trimWhitespace(text), "x");
}

TEST(ExcludedBundleIDTest, ExactWholeStringMatchesOnly) {
  struct Case {
    const char* id;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"com.apple.dock", true},
      {"com.apple.controlcenter", true},
      {"com.apple.notificationcenterui", true},
      {"com.apple.WindowManager", true},
      {"com.apple.SystemUIServer", true},
      {"com.apple.Dock", false},
      {"com.apple.windowmanager", false},
      {"com.apple.dock.helper", false},
      {"com.apple.doc", false},
      {" com.apple.dock", false},
      {"", false},
      {"com.apple.Safari", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isExcludedBundleID(c.id), c.excluded) << c.id;
}

TEST(PermissionRefusalTest, ClassifiesDescriptionsWhateverTheirCase) {
  struct Case {
    const char* description;
    bool refusal;
  };
  const std::vector<Case> cases = {
      {"The user declined TCCs for application, window, display capture", true},
      {"USER DECLINED", true},
      {"Declined", true},
      {"TCC refused", true},
      {"tCc", true},
      {"No PERMISSION to record", true},
      {"Permission", true},
      {"Caf\xC3\xA9 PerMission d\xC3\xA9"
       "clined",
       true},
      {"Stream failed to start", false},
      {"", false},
      {"declin ed", false},
      {"TC C", false},
      {"permissio", false},
      // U+0130 lower-cases to "i" + U+0307, which breaks the word.
      {"PERM\xC4\xB0SS\xC4\xB0ON", false},
      {"DECL\xC4\xB0NED", false},
  };
  for (const auto& c : cases) EXPECT_EQ(readsAsPermissionRefusal(c.description), c.refusal) << c.description;
}

}  // namespace
}  // namespace vesk::list
