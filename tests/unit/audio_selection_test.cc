/*
 * Runs parseAudioSelection over two tables of texts, one it must accept and one it must refuse.
 * Accepted texts are compared as a whole AudioSelection, mode and process list together; refused
 * ones by their exact error text, so rewording a message means changing the second table too.
 */
#include "base/audio_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::base {
namespace {

using Mode = AudioSelection::Mode;

TEST(ParseAudioSelection, AcceptsTheThreeForms) {
  struct Case {
    const char* text;
    Mode mode;
    std::vector<std::int64_t> processes;
  };
  // The list keeps the order given and its repeats: "only:0012,12" yields {12, 12}, not {12}.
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
    // Stops the test before *r is read from a failed parse.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (AudioSelection{c.mode, c.processes}));
  }
}

TEST(ParseAudioSelection, RefusesMalformedValuesSayingWhatIsWrong) {
  struct Case {
    const char* text;
    const char* mentions;
  };
  const char* const notAForm = "is not system, exclude:<pid>[,<pid>...] or only:<pid>[,<pid>...]";
  const char* const noPid = "names no process id";
  // n counts entries from 1, empty ones included: in "exclude:5,,6" the gap after 5 is entry 2.
  const auto badEntry = [](int n) {
    return "has a process id that is not a number from 1 to 2147483647 (entry " + std::to_string(n) + ")";
  };
  // Owning strings, since badEntry returns temporaries that a const char* would outlive.
  const std::pair<std::string, std::string> cases[] = {
      {"", notAForm},
      {"System", notAForm},
      {" system", notAForm},
      {"system:1", notAForm},
      {"exclude", notAForm},
      {"Only:1", notAForm},
      {"exclude:", noPid},
      {"only:", noPid},
      {"exclude:0", badEntry(1)},
      {"exclude:-5", badEntry(1)},
      {"exclude:+5", badEntry(1)},
      {"exclude:5,", badEntry(2)},
      {"exclude:,5", badEntry(1)},
      {"exclude:5,,6", badEntry(2)},
      {"exclude:5 ,6", badEntry(1)},
      {"exclude:5,6,7\n", badEntry(3)},
      {"only:2147483648", badEntry(1)},
      {"only:99999999999999999999", badEntry(1)},
      {"only:12a", badEntry(1)},
      {"only:0x10", badEntry(1)},
      {"only:" + std::string(5000, '7'), badEntry(1)},
  };
  for (const auto& [text, expected] : cases) {
    // Shortened so the 5000-digit case does not flood a failure report.
    SCOPED_TRACE(text.substr(0, 40));
    const auto r = parseAudioSelection(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
  }
}

}  // namespace
}  // namespace vesk::base
