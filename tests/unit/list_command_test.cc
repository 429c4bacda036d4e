/*
 * Runs the list command against a scripted capture service and image codec and compares the single
 * JSON line it returns, mostly byte for byte. A test fills in displays, windows, failures or
 * environment settings on its own ListRun, calls run, and then inspects both the line and the
 * requests the fakes recorded. The helpers build expected lines, parse a line strictly and unpack
 * a thumbnail, so the tests can tell a wrong format from wrong content. The cases go from
 * permission and enumeration failures to window selection, thumbnail sizes, completion order and
 * large inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cli/extension_variables.h"
#include "list/list_command.h"
#include "unit/list_test_support.h"

namespace vesk::list {
namespace {

using fake::makeDisplay;
using fake::makeWindow;
using platform::RunningApplication;

// The sources member is there, empty, on failure too, so a reader of the line finds the same four
// members whatever happened.
constexpr const char* kPermissionLine =
    R"({"ok":false,"permissionDenied":true,"error":"permission_denied","sources":[]})"
    "\n";
// A fixed ASCII line that holds none of the text that could not be encoded, which is why it can
// stand in for any such line.
constexpr const char* kFallback = R"({"ok":false,"permissionDenied":false,"error":"encode_failed","sources":[]})"
                                  "\n";

// The harness, plus the check that list never writes to standard error.
struct ListRun : testing::ListHarness {
  // Runs when the object leaves its scope, after the calls to run, so the tests need no check of
  // their own. The err member belongs to the base and still exists while this body runs.
  ~ListRun() { EXPECT_EQ(err.text(), "") << "list writes nothing to standard error"; }
};

// Bundle id first, then the shown name. Both are strings, so swapped arguments would still
// compile, but the bundle id rules would then be tested against the name.
RunningApplication app(std::string bundle, std::string name) { return {std::move(bundle), std::move(name)}; }

// Items must be finished JSON objects, as they are joined without any escaping. Member order and
// the lack of spaces are part of the expected bytes.
std::string successLine(const std::vector<std::string>& items) {
  std::string line = R"({"ok":true,"permissionDenied":false,"error":"","sources":[)";
  for (std::size_t i = 0; i < items.size(); ++i) line += (i ? "," : "") + items[i];
  return line + "]}\n";
}

// The line must be exactly one line of strict JSON.
nlohmann::json parseLine(const std::string& line) {
  // Needed beside the next check, which an empty line would pass: find returns npos, and size() -
  // 1 wraps around to the same value.
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "exactly one line";
  // Only the final newline is cut off. The parser throws on malformed JSON, which fails the
  // calling test.
  return nlohmann::json::parse(line.substr(0, line.size() - 1));
}

// Gives nullopt for an empty thumb, a wrong prefix, bad base64 or bytes without the JPEG start
// marker FF D8. A value therefore means that a whole data URL was built, and it carries the size
// and quality the encoder was given.
std::optional<fake::FakeJpeg> decodeThumb(const std::string& thumb) {
  constexpr std::string_view prefix = "data:image/jpeg;base64,";
  // With position 0, rfind can match only at the start of the string, so this is a prefix test
  // that doesn't search the whole thumb.
  if (thumb.rfind(prefix, 0) != 0) return std::nullopt;
  const auto bytes = testing::decodeBase64(std::string_view(thumb).substr(prefix.size()));
  // The size is tested before the two marker bytes are read, so a very short result is rejected
  // without reading past its end.
  if (!bytes || bytes->size() < 2 || (*bytes)[0] != 0xFF || (*bytes)[1] != 0xD8) return std::nullopt;
  return fake::decodeFakeJpeg(bytes->data(), bytes->size());
}

// ---------------------------------------------------------------------------
// Permission and enumeration failures

TEST(RunListTest, WithoutPermissionAsksOnceAndRequestsNoContent) {
  ListRun h;
  h.capture.permission = false;
  // A display is ready to be listed, so a run that went on after the refusal would show it in the
  // line.
  h.capture.content->displays.push_back(makeDisplay(1, 1920, 1080));
  EXPECT_EQ(h.run(), kPermissionLine);
  EXPECT_EQ(h.capture.requestCalls.load(), 1);
  EXPECT_TRUE(h.capture.contentRequests().empty());
  EXPECT_TRUE(h.capture.stillImageRequests().empty());
}

TEST(RunListTest, AVariableItCannotFollowIsTheLinesErrorAndNothingIsAsked) {
  ListRun h;
  h.capture.content->displays.push_back(makeDisplay(1, 1920, 1080));
  // readExtensions returns normally for a bad value; the problem comes out later, as the error of
  // the line that run gives. The quotes around the value are escaped there because the message is
  // a JSON string.
  h.env.extensions = cli::readExtensions(std::vector<const char*>{"VESK_CAPTURE_THUMBNAILS=no"});
  EXPECT_EQ(h.run(), R"({"ok":false,"permissionDenied":false,"error":"VESK_CAPTURE_THUMBNAILS: \"no\" is not 0 or 1",)"
                     R"("sources":[]})"
                     "\n");
  EXPECT_TRUE(h.capture.contentRequests().empty());
  EXPECT_TRUE(h.capture.stillImageRequests().empty());
  EXPECT_EQ(h.capture.requestCalls.load(), 0);
}

// A host that sets the variables to their defaults gets what a host that
// sets none gets, byte for byte.
TEST(RunListTest, TheDefaultsSpelledOutGiveTheSameLineAsNoVariables) {
  // Each call has its own ListRun with the same display and window, so the environment is the only
  // thing that can make two lines differ.
  auto listWith = [](std::vector<const char*> environment) {
    ListRun h;
    h.env.extensions = cli::readExtensions(environment);
    h.capture.content->displays = {makeDisplay(7, 2560, 1440)};
    h.capture.content->windows = {makeWindow(40, "Doc", 1000.5, 700.5, app("com.apple.Pages", "Pages"))};
    return h.run();
  };
  // An unrelated variable is accepted and has no effect; this run is the reference for the one
  // with the defaults written out.
  const std::string none = listWith({"HOME=/root"});
  EXPECT_EQ(listWith({"VESK_CAPTURE_TIMESTAMPS=0", "VESK_CAPTURE_THUMBNAILS=1", "VESK_CAPTURE_THUMBNAIL_SIZE=320x180",
                      "VESK_CAPTURE_AUDIO=system"}),
            none);
  const auto parsed = parseLine(none);
  ASSERT_EQ(parsed["sources"].size(), 2u);
  // Without this, the two lines could also be equal because both lacked thumbnails.
  EXPECT_NE(parsed["sources"][0]["thumb"], "");
}

TEST(RunListTest, AsksForDesktopWindowsAndOnScreenWindowsOnly) {
  ListRun h;
  h.run();
  const auto requests = h.capture.contentRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].excludingDesktopWindows);
  EXPECT_TRUE(requests[0].onScreenWindowsOnly);
  // The harness grants permission unless a test turns it off, and list then goes straight to the
  // content without asking for it.
  EXPECT_EQ(h.capture.requestCalls.load(), 0);
}

TEST(RunListTest, EnumerationFailureIsClassifiedAndKeepsItsText) {
  struct Case {
    std::string description;
    // Holds the text after JSON escaping, so it differs from description where that has quotes or
    // newlines.
    std::string errorMember;  // as written in the line
    bool permissionDenied;
  };
  // The mixed-case rows show that the telling words are found whatever their ASCII case. The last
  // row has non-ASCII letters in place of two of them and must not match. An empty description is
  // still a failure, only with an empty error text.
  const std::vector<Case> cases = {
      {"The user declined TCCs for application, window, display capture",
       "The user declined TCCs for application, window, display capture", true},
      {"User DECLINED", "User DECLINED", true},
      {"TCC said no", "TCC said no", true},
      {"Missing Screen Recording PerMission", "Missing Screen Recording PerMission", true},
      {"The stream failed to start", "The stream failed to start", false},
      {"", "", false},
      {"Quote \" and\nnewline, no word", R"(Quote \" and\nnewline, no word)", false},
      {"PERM\xC4\xB0SS\xC4\xB0ON", "PERM\xC4\xB0SS\xC4\xB0ON", false},
  };
  for (const auto& c : cases) {
    ListRun h;
    h.capture.contentError = platform::Error{c.description};
    // Unlike a refused permission, which has the fixed text permission_denied, an enumeration
    // error keeps its own description even when it is classified as a denial.
    const std::string expected = std::string(R"({"ok":false,"permissionDenied":)") +
                                 (c.permissionDenied ? "true" : "false") + R"(,"error":")" + c.errorMember +
                                 R"(","sources":[]})" + "\n";
    const std::string line = h.run();
    EXPECT_EQ(line, expected) << c.description;
    // Parsing the line back must return the original description, which shows that the escaping
    // loses nothing.
    EXPECT_EQ(parseLine(line)["error"].get<std::string>(), c.description);
    EXPECT_TRUE(h.capture.stillImageRequests().empty());
  }
}

TEST(RunListTest, TextThatIsNotUtf8GivesTheFallbackLine) {
  {
    ListRun h;
    // The byte FF can't occur anywhere in UTF-8. The error text itself can't be encoded here, so
    // the fallback replaces it too.
    h.capture.contentError = platform::Error{"bad \xFF description"};
    EXPECT_EQ(h.run(), kFallback);
  }
  {
    ListRun h;
    // C3 opens a two-byte sequence that the title never completes. One bad title costs the whole
    // line: the result is the fallback, not a list without that window.
    h.capture.content->windows.push_back(makeWindow(5, std::string("title \xC3"), 800, 600, app("a.b", "A")));
    EXPECT_EQ(h.run(), kFallback);
  }
  {
    ListRun h;
    // Here the app name is at fault: E2 needs continuation bytes after it, and 28 is not one. The
    // title is valid, so this shows that the app member is covered as well.
    h.capture.content->windows.push_back(makeWindow(5, "t", 800, 600, app("a.b", "\xE2\x28\xA1")));
    EXPECT_EQ(h.run(), kFallback);
  }
}

// ---------------------------------------------------------------------------
// Sources

TEST(RunListTest, NoSourcesGivesAnEmptyList) {
  ListRun h;
  EXPECT_EQ(h.run(), successLine({}));
}

TEST(RunListTest, MissingContentAndMissingEntriesListNothingForThem) {
  {
    ListRun h;
    // Null content counts as nothing to list, not as a failure, so the line still says ok.
    h.capture.content = nullptr;
    EXPECT_EQ(h.run(), successLine({}));
  }
  {
    ListRun h;
    h.capture.stillImages = false;
    // The null entry is skipped but keeps its place in the numbering, so the display after it is
    // Display 2 and not Display 1.
    h.capture.content->displays = {nullptr, makeDisplay(9, 800, 600)};
    h.capture.content->windows = {nullptr, makeWindow(3, "W", 800, 600)};
    EXPECT_EQ(h.run(),
              successLine({
                  R"({"id":9,"kind":"display","title":"Display 2","app":"","width":800,"height":600,"thumb":""})",
                  R"({"id":3,"kind":"window","title":"W","app":"","width":800,"height":600,"thumb":""})",
              }));
  }
}

TEST(RunListTest, DisplaysAreNumberedByPositionAndNeverFiltered) {
  ListRun h;
  h.capture.stillImages = false;
  // Ids above 2^31 must print as unsigned numbers, 4294967295 and not -1. The 100x50 and 0x0
  // displays are listed although windows of those sizes would be rejected.
  h.capture.content->displays = {makeDisplay(4294967295u, 1512, 982), makeDisplay(1, 100, 50),
                                 makeDisplay(2147483648u, 0, 0)};
  EXPECT_EQ(
      h.run(),
      successLine({
          R"({"id":4294967295,"kind":"display","title":"Display 1","app":"","width":1512,"height":982,"thumb":""})",
          R"({"id":1,"kind":"display","title":"Display 2","app":"","width":100,"height":50,"thumb":""})",
          R"({"id":2147483648,"kind":"display","title":"Display 3","app":"","width":0,"height":0,"thumb":""})",
      }));
}

// Every window rule, in the service's order; listed rows give the item the
// line must hold. Rejected rows are spread before the sixteenth listed one,
// so they must not count toward the limit.
TEST(RunListTest, WindowRulesAndTheSixteenWindowLimit) {
  // One window and the rule it tests; why is printed when that window is wrongly listed or wrongly
  // left out.
  struct Row {
    const char* why;
    std::shared_ptr<fake::FakeWindow> window;
    const char* item;  // null: not listed
  };
  // Every ordered comparison with NaN is false, so a bare "less than the minimum" test would let
  // it through. Infinity is above any minimum but has no integer value to print.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto mail = app("com.example.mail", "Mail");
  // Sizes are compared before truncation: 219.9 is too narrow, while 220.7 by 140.99 passes and
  // prints as 220 by 140. A title is trimmed and, if nothing is left, replaced by the app name,
  // which is never trimmed, so a name of spaces still counts. The int64 limit lies near 9.22e18,
  // between the rows with 9.2e18 and 1e19.
  const std::vector<Row> rows = {
      {"ordinary window", makeWindow(100, "Inbox", 800, 600, mail),
       R"({"id":100,"kind":"window","title":"Inbox","app":"Mail","width":800,"height":600,"thumb":""})"},
      {"layer 1", makeWindow(101, "Menu", 800, 600, mail, 1), nullptr},
      {"layer -1", makeWindow(102, "Below", 800, 600, mail, -1), nullptr},
      {"off screen", makeWindow(103, "Hidden", 800, 600, mail, 0, false), nullptr},
      {"219.9 wide", makeWindow(104, "Narrow", 219.9, 600, mail), nullptr},
      {"139.9 high", makeWindow(105, "Flat", 800, 139.9, mail), nullptr},
      {"exactly 220 by 140", makeWindow(106, "Smallest", 220, 140, mail),
       R"({"id":106,"kind":"window","title":"Smallest","app":"Mail","width":220,"height":140,"thumb":""})"},
      {"fractions truncated", makeWindow(107, "Fractions", 220.7, 140.99, mail),
       R"({"id":107,"kind":"window","title":"Fractions","app":"Mail","width":220,"height":140,"thumb":""})"},
      {"dock", makeWindow(108, "Dock", 800, 600, app("com.apple.dock", "Dock")), nullptr},
      {"control centre", makeWindow(109, "CC", 800, 600, app("com.apple.controlcenter", "Control Centre")), nullptr},
      {"notifications", makeWindow(110, "N", 800, 600, app("com.apple.notificationcenterui", "Notifications")),
       nullptr},
      {"window manager", makeWindow(111, "WM", 800, 600, app("com.apple.WindowManager", "WindowManager")), nullptr},
      {"system UI server", makeWindow(112, "UI", 800, 600, app("com.apple.SystemUIServer", "SystemUIServer")), nullptr},
      {"bundle id compared with its case", makeWindow(113, "Dock?", 800, 600, app("com.apple.Dock", "Dock")),
       R"({"id":113,"kind":"window","title":"Dock?","app":"Dock","width":800,"height":600,"thumb":""})"},
      {"white-space title takes the app name",
       makeWindow(114, " \t\xE3\x80\x80\n", 800, 600, app("com.apple.finder", "Finder")),
       R"({"id":114,"kind":"window","title":"Finder","app":"Finder","width":800,"height":600,"thumb":""})"},
      {"no title takes the app name", makeWindow(115, std::nullopt, 800, 600, app("com.apple.Notes", "Notes")),
       R"({"id":115,"kind":"window","title":"Notes","app":"Notes","width":800,"height":600,"thumb":""})"},
      {"blank title and empty app name", makeWindow(116, "  ", 800, 600, app("com.example.x", "")), nullptr},
      {"titled, without an app", makeWindow(117, "Untitled", 800, 600),
       R"({"id":117,"kind":"window","title":"Untitled","app":"","width":800,"height":600,"thumb":""})"},
      {"neither app nor title", makeWindow(118, std::nullopt, 800, 600), nullptr},
      {"app name of spaces is not empty", makeWindow(119, std::nullopt, 800, 600, app("com.example.s", "   ")),
       R"({"id":119,"kind":"window","title":"   ","app":"   ","width":800,"height":600,"thumb":""})"},
      {"title trimmed, app name not",
       makeWindow(120, "\n  Report.pdf \xC2\xA0", 800, 600, app("com.apple.Preview", " Preview ")),
       R"({"id":120,"kind":"window","title":"Report.pdf","app":" Preview ","width":800,"height":600,"thumb":""})"},
      {"NaN width", makeWindow(121, "NaN", nan, 600, mail), nullptr},
      {"NaN height", makeWindow(122, "NaN", 800, nan, mail), nullptr},
      {"infinite width", makeWindow(123, "Inf", inf, 600, mail), nullptr},
      {"infinite height", makeWindow(124, "Inf", 800, -inf, mail), nullptr},
      {"width beyond int64", makeWindow(125, "Huge", 1e19, 600, mail), nullptr},
      {"width just inside int64", makeWindow(126, "Big", 9.2e18, 600, mail),
       R"({"id":126,"kind":"window","title":"Big","app":"Mail","width":9200000000000000000,"height":600,"thumb":""})"},
      {"text with escapes and non-ASCII",
       makeWindow(127, "Caf\xC3\xA9 \"q\" \\ \xE6\x96\x87\xE6\x9B\xB8 \xF0\x9F\x98\x80\ttab", 800, 600, mail),
       R"({"id":127,"kind":"window","title":"Caf)"
       "\xC3\xA9"
       R"( \"q\" \\ )"
       "\xE6\x96\x87\xE6\x9B\xB8 \xF0\x9F\x98\x80"
       R"(\ttab","app":"Mail","width":800,"height":600,"thumb":""})"},
      {"id above 2^31", makeWindow(4294967295u, "Top", 800, 600, mail),
       R"({"id":4294967295,"kind":"window","title":"Top","app":"Mail","width":800,"height":600,"thumb":""})"},
      {"filler 13", makeWindow(200, "Thirteen", 800, 600, mail),
       R"({"id":200,"kind":"window","title":"Thirteen","app":"Mail","width":800,"height":600,"thumb":""})"},
      {"filler rejected", makeWindow(201, "Off", 800, 600, mail, 0, false), nullptr},
      {"filler 14", makeWindow(202, "Fourteen", 800, 600, mail),
       R"({"id":202,"kind":"window","title":"Fourteen","app":"Mail","width":800,"height":600,"thumb":""})"},
      {"filler 15", makeWindow(203, "Fifteen", 800, 600, mail),
       R"({"id":203,"kind":"window","title":"Fifteen","app":"Mail","width":800,"height":600,"thumb":""})"},
      {"filler rejected", makeWindow(204, "Layer", 800, 600, mail, 3), nullptr},
      {"filler 16", makeWindow(205, "Sixteen", 800, 600, mail),
       R"({"id":205,"kind":"window","title":"Sixteen","app":"Mail","width":800,"height":600,"thumb":""})"},
  };
  // Would qualify, but come after the sixteenth listed window.
  const std::vector<std::shared_ptr<fake::FakeWindow>> beyondLimit = {
      makeWindow(300, "Seventeen", 800, 600, mail), makeWindow(301, "Late", 1920, 1080, mail),
      makeWindow(302, std::nullopt, 800, 600, app("com.example.late", "Late App"))};

  ListRun h;
  h.capture.stillImages = false;
  // The display comes first in the line and takes none of the sixteen window places, which is why
  // 17 sources are expected below.
  h.capture.content->displays.push_back(makeDisplay(1, 1920, 1080));
  std::vector<std::string> expected = {
      R"({"id":1,"kind":"display","title":"Display 1","app":"","width":1920,"height":1080,"thumb":""})"};
  for (const auto& row : rows) {
    h.capture.content->windows.push_back(row.window);
    // Expected items are collected in the order the windows are added, so the comparison also
    // requires list to keep the service's order.
    if (row.item) expected.push_back(row.item);
  }
  // Guards the table itself: with fewer listed rows, the windows added next would no longer lie
  // beyond the limit.
  ASSERT_EQ(expected.size(), 1u + 16u) << "the table must list exactly sixteen windows";
  for (const auto& w : beyondLimit) h.capture.content->windows.push_back(w);

  const std::string line = h.run();
  EXPECT_EQ(line, successLine(expected));
  const auto parsed = parseLine(line);
  EXPECT_EQ(parsed, parseLine(successLine(expected)));
  ASSERT_EQ(parsed["sources"].size(), 17u);
  std::set<std::uint64_t> listed;
  for (const auto& s : parsed["sources"]) listed.insert(s["id"].get<std::uint64_t>());
  // The comparison of whole lines says only that something differs; this names the rule behind
  // each wrong window. It works because no window shares the display's id of 1.
  for (const auto& row : rows) EXPECT_EQ(listed.count(row.window->windowID), row.item ? 1u : 0u) << row.why;
}

// What one source's thumbnail must be. The size is checked twice, in the capture request and in
// the encoded image; display selects which half of the filter holds the id.
struct Expect {
  std::uint64_t id;
  bool display;
  std::int64_t width, height;
  double quality;
};

// Lists three displays and three windows with thumbnails in a boxW x boxH box
// and checks each request and thumb against `expected`.
void checkThumbnailsAt(std::int64_t boxW, std::int64_t boxH, const std::vector<Expect>& expected) {
  ListRun h;
  // The box is set directly, so these cases depend on the fitting alone and not on how the
  // variable is read.
  h.env.extensions.thumbnailWidth = boxW;
  h.env.extensions.thumbnailHeight = boxH;
  const auto mail = app("com.example.mail", "Mail");
  h.capture.content->displays = {makeDisplay(1, 1920, 1080), makeDisplay(2, 200, 100), makeDisplay(3, 1000, 1000)};
  // Window 11 is on layer 1 and must not be listed. It has no entry in expected, so a capture made
  // for it would break the count of requests.
  h.capture.content->windows = {makeWindow(10, "A", 220.7, 140.2, mail), makeWindow(11, "Off", 900, 900, mail, 1),
                                makeWindow(12, "B", 1280.9, 720.9, mail)};
  const std::string line = h.run();

  const auto requests = h.capture.stillImageRequests();
  ASSERT_EQ(requests.size(), expected.size());
  for (const auto& e : expected) {
    // Requests are looked up by id because their order is not part of the contract checked here.
    // The sources further down are compared by position, since the order of the line is.
    const auto r = std::find_if(requests.begin(), requests.end(), [&](const auto& q) {
      return e.display ? (q.filter->display && q.filter->display->displayID == e.id)
                       : (q.filter->window && q.filter->window->windowID == e.id);
    });
    ASSERT_NE(r, requests.end()) << e.id;
    EXPECT_EQ(r->settings.width, e.width) << e.id;
    EXPECT_EQ(r->settings.height, e.height) << e.id;
    EXPECT_FALSE(r->settings.showsCursor) << e.id;
    if (e.display) {
      // A display is captured with all its windows; none is filtered out of the picture.
      EXPECT_EQ(r->filter->excludedWindows, 0u);
    }
  }

  // An escaped slash is valid JSON and the parser would turn it back into a plain one, so it has
  // to be looked for in the raw line. Each thumb has slashes, at least in its image/jpeg prefix.
  EXPECT_EQ(line.find("\\/"), std::string::npos);
  const auto parsed = parseLine(line);
  ASSERT_EQ(parsed["sources"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& source = parsed["sources"][i];
    EXPECT_EQ(source["id"].get<std::uint64_t>(), expected[i].id);
    const auto jpeg = decodeThumb(source["thumb"].get<std::string>());
    // An assertion, because the lines below read through the optional, which must hold a value.
    ASSERT_TRUE(jpeg) << source["thumb"];
    EXPECT_EQ(jpeg->width, expected[i].width);
    EXPECT_EQ(jpeg->height, expected[i].height);
    EXPECT_DOUBLE_EQ(jpeg->quality, expected[i].quality);
  }
}

TEST(RunListTest, ThumbnailsAreRequestedPerSourceAtTheirFittedSize) {
  struct Box {
    std::int64_t width, height;  // the box asked for (the default is 320x180)
    std::vector<Expect> expected;
  };
  // Displays are encoded at quality 0.62 and windows at 0.58. In the 64x64 box, window 10 has the
  // width as its limiting side: 140 * 64 / 220 is about 40.7, which rounds to 41 and goes down to
  // the even 40. The 200x100 display keeps its size in both larger boxes, as nothing is enlarged.
  const Box boxes[] = {
      {320,
       180,
       {{1, true, 320, 180, 0.62},
        {2, true, 200, 100, 0.62},
        {3, true, 180, 180, 0.62},
        {10, false, 220, 140, 0.58},
        {12, false, 320, 180, 0.58}}},
      // A larger box, as VESK_CAPTURE_THUMBNAIL_SIZE asks for: the same
      // fitting, never enlarged.
      {640,
       360,
       {{1, true, 640, 360, 0.62},
        {2, true, 200, 100, 0.62},
        {3, true, 360, 360, 0.62},
        {10, false, 220, 140, 0.58},
        {12, false, 640, 360, 0.58}}},
      {64,
       64,
       {{1, true, 64, 36, 0.62},
        {2, true, 64, 32, 0.62},
        {3, true, 64, 64, 0.62},
        {10, false, 64, 40, 0.58},
        {12, false, 64, 36, 0.58}}},
  };
  for (const Box& box : boxes) {
    SCOPED_TRACE(std::to_string(box.width) + "x" + std::to_string(box.height));
    checkThumbnailsAt(box.width, box.height, box.expected);
  }
}

// Without thumbnails for any reason, the line is the same except for thumbs.
TEST(RunListTest, EveryWayOfMissingThumbnailsGivesTheSameLine) {
  const std::string expected = successLine({
      R"({"id":7,"kind":"display","title":"Display 1","app":"","width":2560,"height":1440,"thumb":""})",
      R"({"id":8,"kind":"display","title":"Display 2","app":"","width":1280,"height":1024,"thumb":""})",
      R"({"id":40,"kind":"window","title":"Doc","app":"Pages","width":1000,"height":700,"thumb":""})",
  });
  struct Case {
    const char* name;
    // Applied after the sources are set and before run, so each case changes one thing in
    // otherwise equal input.
    std::function<void(ListRun&)> script;
    bool expectRequests;
  };
  // The first two cases stop before any capture; the other three fail during or after one. In all
  // five the list itself still succeeds, and a failed thumbnail is just an empty string.
  const std::vector<Case> cases = {
      {"no still images", [](ListRun& h) { h.capture.stillImages = false; }, false},
      {"thumbnails turned off", [](ListRun& h) { h.env.extensions.thumbnails = false; }, false},
      {"every capture fails",
       [](ListRun& h) {
         // Called with the filter of each capture; returning an error for every one leaves no
         // source with a picture.
         h.capture.stillImageError = [](const fake::FakeContentFilter&) {
           return std::optional<platform::Error>(platform::Error{"denied"});
         };
       },
       true},
      {"no image destination", [](ListRun& h) { h.codecs.failDestinationCreate = true; }, true},
      {"finalizing fails", [](ListRun& h) { h.codecs.failFinalize = true; }, true},
  };
  for (const auto& c : cases) {
    ListRun h;
    h.capture.content->displays = {makeDisplay(7, 2560, 1440), makeDisplay(8, 1280, 1024)};
    h.capture.content->windows = {makeWindow(40, "Doc", 1000.5, 700.5, app("com.apple.Pages", "Pages"))};
    c.script(h);
    EXPECT_EQ(h.run(), expected) << c.name;
    // Three requests are one for each of the two displays and the window: a failure at one source
    // doesn't stop the others from being tried.
    EXPECT_EQ(h.capture.stillImageRequests().size(), c.expectRequests ? 3u : 0u) << c.name;
    if (!c.expectRequests) {
      // With thumbnails out of the question, not even a capture configuration may be created.
      EXPECT_TRUE(h.capture.configurations().empty()) << c.name;
    }
  }
}

TEST(RunListTest, CompletionOrderDoesNotChangeTheLine) {
  auto runWith = [](bool reverse) {
    ListRun h;
    // Ids 0 to 5 match the positions in the line, which the delay below relies on. Widths differ
    // within each kind and quality differs between kinds, so a thumb attached to the wrong source
    // would change the line.
    for (std::uint32_t i = 0; i < 3; ++i) h.capture.content->displays.push_back(makeDisplay(i, 640 + 64 * i, 480));
    for (std::uint32_t i = 0; i < 3; ++i) {
      h.capture.content->windows.push_back(
          makeWindow(3 + i, std::string("W").append(std::to_string(i)), 400 + 40 * i, 300));
    }
    h.capture.stillImageDelay = [reverse](const fake::FakeContentFilter& f) {
      const int position = f.display ? static_cast<int>(f.display->displayID) : static_cast<int>(f.window->windowID);
      // Forward, the delays rise from 0 to 125 ms by position; reversed, position 0 waits 125 ms
      // and position 5 not at all, so the last source can finish first.
      return std::chrono::milliseconds(25 * (reverse ? 5 - position : position));
    };
    return h.run();
  };
  const std::string forward = runWith(false);
  const std::string reverse = runWith(true);
  EXPECT_EQ(forward, reverse);
  const auto parsed = parseLine(forward);
  ASSERT_EQ(parsed["sources"].size(), 6u);
  // Two lines with nothing but empty thumbs would be equal as well; this makes sure that the
  // pictures were really there.
  for (const auto& s : parsed["sources"]) EXPECT_TRUE(decodeThumb(s["thumb"].get<std::string>())) << s["id"];
}

TEST(RunListTest, ThousandsOfWindowsAndEnormousTitlesStillGiveOneLine) {
  ListRun h;
  const std::string huge(1 << 16, 'x');
  // The newlines at the front are white space to be trimmed, while each quote at the end must stay
  // and takes two characters in JSON.
  const std::string hugeWithBreaks = std::string(1 << 15, '\n') + "y" + std::string(1 << 15, '"');
  auto& windows = h.capture.content->windows;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    // Three of every four are off screen; the windows that get listed carry
    // enormous titles (the rest short ones, to keep the test small).
    const bool onScreen = i % 4 == 3;
    // On-screen windows have ids 3, 7, 11 and so on, and the sixteenth is 63, so the bound of 64
    // covers all the listed ones. Among them ids 3, 11, 19 get the plain title and ids 7, 15, 23
    // the one with breaks and quotes.
    const std::string title = !onScreen || i > 4 * 16 ? "w" : i % 8 == 3 ? huge : hugeWithBreaks;
    windows.push_back(makeWindow(i, title, 800, 600, app("com.example.app", std::to_string(i)), 0, onScreen));
  }
  h.capture.content->displays.push_back(makeDisplay(1, 1920, 1080));
  const std::string line = h.run();
  const auto parsed = parseLine(line);
  ASSERT_EQ(parsed["sources"].size(), 17u);
  for (std::size_t k = 0; k < 16; ++k) {
    const auto& s = parsed["sources"][k + 1];
    // Source k + 1 is the window at 4k + 3, since the display takes index 0 and only every fourth
    // window is on screen: k = 0 gives 3 and k = 15 gives 63.
    const std::uint32_t id = static_cast<std::uint32_t>(4 * k + 3);
    EXPECT_EQ(s["id"].get<std::uint32_t>(), id);
    // The leading newlines are gone after trimming, so the second kind of title comes back as y
    // followed by 32768 quotes.
    EXPECT_EQ(s["title"].get<std::string>(), id % 8 == 3 ? huge : std::string("y") + std::string(1 << 15, '"'));
    EXPECT_TRUE(decodeThumb(s["thumb"].get<std::string>()));
  }
}

TEST(RunListTest, HundredsOfDisplaysAreAllListed) {
  ListRun h;
  // Keeps the test to the listing itself; otherwise each of the 500 displays would be captured
  // too.
  h.capture.stillImages = false;
  for (std::uint32_t i = 0; i < 500; ++i) h.capture.content->displays.push_back(makeDisplay(1000 + i, 1920, 1080));
  const auto parsed = parseLine(h.run());
  ASSERT_EQ(parsed["sources"].size(), 500u);
  for (std::uint32_t i = 0; i < 500; ++i) {
    // Titles count from 1 by position and have nothing to do with the ids, which start at 1000
    // here. The limit of sixteen applies to windows alone.
    EXPECT_EQ(parsed["sources"][i]["title"].get<std::string>(), "Display " + std::to_string(i + 1));
    EXPECT_EQ(parsed["sources"][i]["id"].get<std::uint32_t>(), 1000 + i);
  }
}

}  // namespace
}  // namespace vesk::list
