/*
 * Checks how environment entries become a base::Extensions value: the defaults, the accepted
 * forms, the exact error texts and the table of known names. The tests hand their own NAME=value
 * strings to read and inspect what comes back, so they do not alter the process environment. A bad
 * entry does not end the reading: it adds to the error text, and the other entries still take
 * effect.
 */
#include "cli/extension_variables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vesk::cli {
namespace {

// The list carries no terminating null, unlike a C environment block; its end is given by the
// vector's size, and an empty list is valid input.
base::Extensions read(const std::vector<const char*>& environment) { return readExtensions(environment); }

TEST(ExtensionsTest, AHostThatSetsNoneGetsTheDefaults) {
  // The last three are near misses: one lacks the underscore after VESK_CAPTURE, one has another
  // letter in its place, and one is in lower case. They must be passed over silently, not reported
  // as unknown variables.
  const base::Extensions e =
      read({"PATH=/usr/bin", "DISPLAY=:1", "VESK_CAPTURE", "VESK_CAPTUREX=1", "vesk_capture_x=1"});
  EXPECT_EQ(e.error, "");
  EXPECT_FALSE(e.timestamps);
  EXPECT_FALSE(e.statistics);
  EXPECT_TRUE(e.thumbnails);
  EXPECT_EQ(e.thumbnailWidth, 320);
  EXPECT_EQ(e.thumbnailHeight, 180);
}

TEST(ExtensionsTest, ReadsEveryKnownVariable) {
  struct Case {
    const char* entry;
    // The initial values are the defaults of an empty environment, so a row need only state what
    // its variable changes. The rows are positional, so one that sets statistics has to repeat all
    // the members before it.
    bool timestamps = false;
    bool thumbnails = true;
    std::int64_t width = 320, height = 180;
    bool statistics = false;
  };
  // The limit on digits counts leading zeros and still lets nine through: "000000640" is read as
  // 640, while the ten digits of "1234567890" are refused in the error test below.
  const Case cases[] = {
      {"VESK_CAPTURE_TIMESTAMPS=1", true},
      {"VESK_CAPTURE_TIMESTAMPS=0", false},
      {"VESK_CAPTURE_THUMBNAILS=0", false, false},
      {"VESK_CAPTURE_THUMBNAILS=1", false, true},
      {"VESK_CAPTURE_THUMBNAIL_SIZE=640x360", false, true, 640, 360},
      // Clamped into 32..2560 x 18..1440, then down to even sides.
      {"VESK_CAPTURE_THUMBNAIL_SIZE=641x361", false, true, 640, 360},
      {"VESK_CAPTURE_THUMBNAIL_SIZE=0x0", false, true, 32, 18},
      {"VESK_CAPTURE_THUMBNAIL_SIZE=99999x99999", false, true, 2560, 1440},
      {"VESK_CAPTURE_THUMBNAIL_SIZE=000000640x0360", false, true, 640, 360},
      {"VESK_CAPTURE_STATS=1", false, true, 320, 180, true},
      {"VESK_CAPTURE_STATS=0", false, true, 320, 180, false},
      // The clients' own variables pass without effect.
      {"VESK_CAPTURE_PATH=/opt/vesk-capture"},
      {"VESK_CAPTURE_BIN=/opt/vesk-capture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const base::Extensions e = read({c.entry});
    EXPECT_EQ(e.error, "");
    EXPECT_EQ(e.timestamps, c.timestamps);
    EXPECT_EQ(e.thumbnails, c.thumbnails);
    EXPECT_EQ(e.thumbnailWidth, c.width);
    EXPECT_EQ(e.thumbnailHeight, c.height);
    EXPECT_EQ(e.statistics, c.statistics);
  }
}

TEST(ExtensionsTest, SaysWhatIsWrongWithWhichVariable) {
  struct Case {
    std::vector<const char*> environment;
    std::string error;
  };
  // The texts are compared whole, so wording and punctuation are part of what is fixed here. A
  // known name without "=" is reported as if its value were empty. Replacement goes byte by byte,
  // so a newline and a two-byte character make three question marks. Values are cut after 40
  // characters: the 43-character one loses "ABC" and gains three dots. List entries are counted
  // from 1, so the "x" in "12,x" is entry 2.
  const Case cases[] = {
      {{"VESK_CAPTURE_TIMESTAMPS=yes"}, R"(VESK_CAPTURE_TIMESTAMPS: "yes" is not 0 or 1)"},
      {{"VESK_CAPTURE_TIMESTAMPS="}, R"(VESK_CAPTURE_TIMESTAMPS: "" is not 0 or 1)"},
      {{"VESK_CAPTURE_TIMESTAMPS"}, R"(VESK_CAPTURE_TIMESTAMPS: "" is not 0 or 1)"},
      {{"VESK_CAPTURE_TIMESTAMPS= 1"}, R"(VESK_CAPTURE_TIMESTAMPS: " 1" is not 0 or 1)"},
      {{"VESK_CAPTURE_THUMBNAILS=off"}, R"(VESK_CAPTURE_THUMBNAILS: "off" is not 0 or 1)"},
      {{"VESK_CAPTURE_STATS=on"}, R"(VESK_CAPTURE_STATS: "on" is not 0 or 1)"},
      {{"VESK_CAPTURE_THUMBNAIL_SIZE=640"}, R"(VESK_CAPTURE_THUMBNAIL_SIZE: "640" is not <width>x<height> in pixels)"},
      {{"VESK_CAPTURE_THUMBNAIL_SIZE=640x"},
       R"(VESK_CAPTURE_THUMBNAIL_SIZE: "640x" is not <width>x<height> in pixels)"},
      {{"VESK_CAPTURE_THUMBNAIL_SIZE=-640x360"},
       R"(VESK_CAPTURE_THUMBNAIL_SIZE: "-640x360" is not <width>x<height> in pixels)"},
      {{"VESK_CAPTURE_THUMBNAIL_SIZE=640X360"},
       R"(VESK_CAPTURE_THUMBNAIL_SIZE: "640X360" is not <width>x<height> in pixels)"},
      {{"VESK_CAPTURE_THUMBNAIL_SIZE=640x360x2"},
       R"(VESK_CAPTURE_THUMBNAIL_SIZE: "640x360x2" is not <width>x<height> in pixels)"},
      {{"VESK_CAPTURE_THUMBNAIL_SIZE=1234567890x360"},
       R"(VESK_CAPTURE_THUMBNAIL_SIZE: "1234567890x360" is not <width>x<height> in pixels)"},
      {{"VESK_CAPTURE_AUDIO=everything"},
       R"(VESK_CAPTURE_AUDIO: "everything" is not system, exclude:<pid>[,<pid>...] or only:<pid>[,<pid>...])"},
      {{"VESK_CAPTURE_AUDIO=exclude:12,x"},
       R"(VESK_CAPTURE_AUDIO: "exclude:12,x" has a process id that is not a number from 1 to 2147483647 (entry 2))"},
      {{"VESK_CAPTURE_AUDIO="},
       R"(VESK_CAPTURE_AUDIO: "" is not system, exclude:<pid>[,<pid>...] or only:<pid>[,<pid>...])"},
      {{"VESK_CAPTURE_TIMESTAMP=1"}, "VESK_CAPTURE_TIMESTAMP: not a variable vesk-capture knows"},
      {{"VESK_CAPTURE_=1"}, "VESK_CAPTURE_: not a variable vesk-capture knows"},
      // Outside bytes are shown as printable ASCII and kept short, so the
      // status line stays one line and the list line valid UTF-8.
      {{"VESK_CAPTURE_TIMESTAMPS=\n\xC3\xA9"}, R"(VESK_CAPTURE_TIMESTAMPS: "???" is not 0 or 1)"},
      {{"VESK_CAPTURE_TIMESTAMPS=0123456789012345678901234567890123456789ABC"},
       R"(VESK_CAPTURE_TIMESTAMPS: "0123456789012345678901234567890123456789..." is not 0 or 1)"},
      // Every problem is named, in the environment's order.
      {{"VESK_CAPTURE_TIMESTAMPS=2", "HOME=/root", "VESK_CAPTURE_NOPE=1"},
       R"(VESK_CAPTURE_TIMESTAMPS: "2" is not 0 or 1; VESK_CAPTURE_NOPE: not a variable vesk-capture knows)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(read(c.environment).error, c.error);
  }
}

TEST(ExtensionsTest, ReadsTheAudioSelection) {
  using Mode = base::AudioSelection::Mode;
  // An unset variable and the word system must give the same result, the default-constructed
  // selection.
  EXPECT_EQ(read({}).audio, base::AudioSelection{});
  EXPECT_EQ(read({"VESK_CAPTURE_AUDIO=system"}).audio, base::AudioSelection{});
  const base::Extensions e = read({"VESK_CAPTURE_AUDIO=only:31,7"});
  EXPECT_EQ(e.error, "");
  EXPECT_EQ(e.audio, (base::AudioSelection{Mode::only, {31, 7}}));
  // Process ids start at 1, so 0 spoils the value. The result is the plain default, not an exclude
  // selection with an empty list.
  EXPECT_EQ(read({"VESK_CAPTURE_AUDIO=exclude:0"}).audio, base::AudioSelection{}) << "a bad value selects nothing";
}

TEST(ExtensionsTest, ABadVariableLeavesTheOthersRead) {
  const base::Extensions e = read({"VESK_CAPTURE_THUMBNAILS=0", "VESK_CAPTURE_THUMBNAIL_SIZE=big"});
  EXPECT_FALSE(e.thumbnails);
  // The unreadable size leaves the default width in place, while the valid entry before it has
  // still switched thumbnails off.
  EXPECT_EQ(e.thumbnailWidth, 320);
  EXPECT_NE(e.error, "");
}

TEST(ExtensionsTest, EveryNameInTheTableIsInTheNamespaceAndUnique) {
  std::vector<std::string_view> seen;
  for (const ExtensionVariable& v : extensionVariables()) {
    EXPECT_TRUE(v.name.starts_with(kExtensionPrefix)) << v.name;
    // Counted before the name is added, so each name is compared with the earlier ones and not
    // with itself; a duplicate would give 1 at its second appearance.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), v.name), 0) << v.name;
    seen.push_back(v.name);
  }
}

}  // namespace
}  // namespace vesk::cli
