#include "platform/audio_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::platform {
namespace {

using Mode = AudioSelection::Mode;

TEST(ParseAudioSelection, AcceptsTheThreeForms) {
  struct Case {
    const char* text;
    Mode mode;
    std::vector<std::int64_t> processes;
  };
  const Case cases[] = {
      {"system", Mode::system, {}},
      {"exclude:1", Mode::exclude, {1}},
      {"exclude:4242,17", Mode::exclude, {4242, 17}},
      {"only:2147483647", Mode::only, {2147483647}},
      {"only:0012,12", Mode::only, {12, 12}},  // leading zeros and repeats are harmless
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parseAudioSelection(c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (AudioSelection{c.mode, c.processes}));
  }
}

TEST(ParseAudioSelection, RefusesMalformedValuesSayingWhatIsWrong) {
  struct Case {
    const char* text;
    const char* mentions;
  };
  const Case cases[] = {
      {"", "unknown value \"\""},
      {"System", "unknown value \"System\""},
      {" system", "unknown value"},
      {"system:1", "unknown value"},
      {"exclude", "unknown value"},
      {"exclude:", "no process id"},
      {"only:", "no process id"},
      {"exclude:0", "bad process id \"0\""},
      {"exclude:-5", "bad process id \"-5\""},
      {"exclude:+5", "bad process id \"+5\""},
      {"exclude:5,", "bad process id \"\""},
      {"exclude:,5", "bad process id \"\""},
      {"exclude:5,,6", "bad process id \"\""},
      {"exclude:5 ,6", "bad process id \"5 \""},
      {"only:2147483648", "bad process id \"2147483648\""},
      {"only:99999999999999999999", "bad process id"},
      {"only:12a", "bad process id \"12a\""},
      {"only:0x10", "bad process id \"0x10\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parseAudioSelection(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << r.error();
  }
  // A long value is cut short in the message.
  const std::string huge = "only:" + std::string(5000, '7');
  const auto r = parseAudioSelection(huge);
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().size(), 300u) << r.error();
}

}  // namespace
}  // namespace vesk::platform
