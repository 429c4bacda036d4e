/*
 * Tests the command line in two stages: parsing as a pure function, then dispatch running as a
 * real coroutine. The parsing tests turn word lists into argv through Argv and compare the
 * resulting Invocation variant by value, with streamLine and streamArgs building matching inputs
 * and expectations. The number conversions are compared with reference versions built on
 * std::from_chars over random texts. The dispatch tests share a fixture whose bodies and exit
 * callback write to one record, so the order of events, the threads used and the flushed bytes can
 * be asserted once the main context has run on the test thread.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vesk::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Builds argv with a program name in front, as the parent passes it.
class Argv {
 public:
  // The program name goes in before any pointer is taken, because an insertion afterwards could
  // move the strings and leave pointers_ dangling. For {"list"} the array is {"vesk-capture",
  // "list", nullptr} and argc() is 2, since the terminating null is not counted.
  explicit Argv(std::vector<std::string> args) : storage_(std::move(args)) {
    storage_.insert(storage_.begin(), "vesk-capture");
    for (const std::string& s : storage_) pointers_.push_back(s.c_str());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage_.size()); }
  const char* const* argv() const { return pointers_.data(); }

 private:
  // Owns the characters that pointers_ refers to, so it must not change after the constructor, and
  // the Argv must outlive each use of argv().
  std::vector<std::string> storage_;
  std::vector<const char*> pointers_;
};

// The argv built here is gone when this returns, so the result has to own its texts. A kind that
// merely pointed into argv would dangle by the time a test compares it.
Invocation parse(const std::vector<std::string>& args) {
  const Argv a(args);
  return parseArguments(a.argc(), a.argv());
}

// Gives failure messages something readable for a variant. Once usage and list are ruled out,
// std::get takes StreamArguments for granted and would throw if the variant held anything else.
std::string describe(const Invocation& inv) {
  if (std::holds_alternative<UsageInvocation>(inv)) return "usage";
  if (std::holds_alternative<ListInvocation>(inv)) return "list";
  const auto& s = std::get<StreamArguments>(inv);
  return "stream{kind='" + s.kind + "' id=" + std::to_string(s.id) + " maxW=" + std::to_string(s.maxW) +
         " maxH=" + std::to_string(s.maxH) + " fps=" + std::to_string(s.fps) + " audio=" + (s.audio ? "1" : "0") + "}";
}

StreamArguments streamArgs(std::string kind, std::uint64_t id, std::int64_t w, std::int64_t h, std::int64_t fps,
                           bool audio) {
  return StreamArguments{std::move(kind), id, w, h, fps, audio};
}

struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  Invocation expected;
};

// A well-formed stream line with operand `index` (2..7 as in argv) replaced.
std::vector<std::string> streamLine(int index, std::string text) {
  // The operands differ from one another and from the defaults 1280, 720 and 30, so a value read
  // from the wrong position, or a default used by mistake, shows up in the comparison.
  std::vector<std::string> args{"stream", "display", "9", "111", "222", "33", "0"};
  // Index counts the program name, which args does not hold, hence the minus one: index 4 replaces
  // args[3], the "111" that becomes maxW.
  args[static_cast<std::size_t>(index - 1)] = std::move(text);
  return args;
}

std::vector<ParseCase> parseCases() {
  // Each limit is paired with its neighbour one step out of range, so a conversion that is off by
  // one at either end fails a case.
  const std::string u64Max = "18446744073709551615";
  const std::string u64Over = "18446744073709551616";
  const std::string i64Max = "9223372036854775807";
  const std::string i64Over = "9223372036854775808";
  const std::string i64Min = "-9223372036854775808";
  const std::string i64Under = "-9223372036854775809";

  const Invocation usage = UsageInvocation{};
  // Whole lines come first. The command word must match exactly, including case and spaces; list
  // ignores whatever follows it; stream needs at least six operands and ignores further ones. An
  // operand that does not convert does not reject the line: "window abc x y z 1" still streams,
  // with id 0 and 1280, 720 and 30.
  std::vector<ParseCase> cases = {
      {"no arguments", {}, usage},
      {"help", {"help"}, usage},
      {"empty word", {""}, usage},
      {"list", {"list"}, ListInvocation{}},
      {"list with further words", {"list", "extra", "--words", "stream"}, ListInvocation{}},
      {"list before a full stream line", {"list", "display", "1", "1", "1", "1", "1"}, ListInvocation{}},
      {"LIST", {"LIST"}, usage},
      {"List", {"List"}, usage},
      {"list with a trailing space", {"list "}, usage},
      {"list with a leading space", {" list"}, usage},
      {"streams", {"streams", "display", "1", "1280", "720", "30", "1"}, usage},
      {"Stream", {"Stream", "display", "1", "1280", "720", "30", "1"}, usage},
      {"stream alone", {"stream"}, usage},
      {"stream with five operands", {"stream", "display", "1", "1280", "720", "30"}, usage},
      {"stream with six operands",
       {"stream", "display", "1", "1280", "720", "30", "1"},
       streamArgs("display", 1, 1280, 720, 30, true)},
      {"stream with seven operands",
       {"stream", "display", "1", "1280", "720", "30", "1", "more"},
       streamArgs("display", 1, 1280, 720, 30, true)},
      {"stream window abc x y z 1",
       {"stream", "window", "abc", "x", "y", "z", "1"},
       streamArgs("window", 0, 1280, 720, 30, true)},
      {"every operand empty", {"stream", "", "", "", "", "", ""}, streamArgs("", 0, 1280, 720, 30, false)},
  };

  // id: the unsigned conversion, 0 for every text that is not a number.
  const std::vector<std::pair<std::string, std::uint64_t>> idTexts = {
      {"5", 5},
      {"+5", 5},
      {"007", 7},
      {"-0", 0},
      {"-000", 0},
      {"-7", 0},
      {"-07", 0},
      {" 5", 0},
      {"5 ", 0},
      {"", 0},
      {"0x10", 0},
      {"+", 0},
      {"-", 0},
      {"++5", 0},
      {"+-5", 0},
      {"5-", 0},
      {"1_000", 0},
      {"4294967296", 4294967296},
      {u64Max, kU64Max},
      {u64Over, 0},
      {"0" + u64Max, kU64Max},
      {"99999999999999999999", 0},
  };
  // A failed id and a real zero look the same here, so "-0" and "-7" cannot be told apart. The
  // comparison of parseUnsigned with referenceUnsigned does separate them, because there a failure
  // is an empty optional.
  for (const auto& [text, id] : idTexts) {
    cases.push_back({"id '" + text + "'", streamLine(3, text), streamArgs("display", id, 111, 222, 33, false)});
  }

  // maxW, maxH and fps: the signed conversion, each with its own default.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> signedTexts = {
      {"0", 0},
      {"-100", -100},
      {"+640", 640},
      {"0640", 640},
      {"-0", 0},
      {"1e3", std::nullopt},
      {"640px", std::nullopt},
      {"64.0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {" 640", std::nullopt},
      {"640 ", std::nullopt},
      {"6 40", std::nullopt},
      {"--5", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {i64Max, kI64Max},
      {i64Over, std::nullopt},
      {i64Min, kI64Min},
      {i64Under, std::nullopt},
  };
  struct SignedField {
    const char* name;
    int index;
    std::int64_t defaultValue;
  };
  // Runs the one table through all three operands, 21 texts by 3 fields, so the fields are held to
  // the same rules and differ only in their default.
  for (const SignedField field : {SignedField{"maxW", 4, 1280}, {"maxH", 5, 720}, {"fps", 6, 30}}) {
    for (const auto& [text, value] : signedTexts) {
      StreamArguments expected = streamArgs("display", 9, 111, 222, 33, false);
      // A reference into expected, so the assignment changes this one field and the other two keep
      // the values from streamLine. For maxH, "640px" has no value and the slot becomes 720, while
      // "0" is a number and stays 0.
      std::int64_t& slot = field.index == 4 ? expected.maxW : field.index == 5 ? expected.maxH : expected.fps;
      slot = value.value_or(field.defaultValue);
      cases.push_back({std::string(field.name) + " '" + text + "'", streamLine(field.index, text), expected});
    }
  }

  // Audio is on for the exact text "1" and nothing else. It does not follow the numeric rules:
  // "01" and "+1" leave it off, although the other operands accept leading zeros and a plus sign.
  for (const auto& [text, audio] : std::vector<std::pair<std::string, bool>>{{"1", true},
                                                                             {"0", false},
                                                                             {"01", false},
                                                                             {"true", false},
                                                                             {" 1", false},
                                                                             {"1 ", false},
                                                                             {"", false},
                                                                             {"+1", false},
                                                                             {"2", false}}) {
    cases.push_back({"audio '" + text + "'", streamLine(7, text), streamArgs("display", 9, 111, 222, 33, audio)});
  }

  // The parser does not judge the kind: unknown words, a trailing space and bytes that are not
  // UTF-8 must all arrive unchanged.
  for (const std::string kind : {"window", "Window", "screen", "display ", "\xff\xfe"}) {
    cases.push_back({"kind '" + kind + "'", streamLine(2, kind), streamArgs(kind, 9, 111, 222, 33, false)});
  }
  return cases;
}

TEST(ParseArgumentsTest, EveryCommandLineEdgeCase) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.name);
    const Invocation got = parse(c.args);
    EXPECT_EQ(got, c.expected) << "got " << describe(got) << ", expected " << describe(c.expected);
  }
}

// Hostile texts in every position: long, non-UTF-8, far out of range. Each
// has a definite answer, and none may crash (the sanitizer build runs this).
TEST(ParseArgumentsTest, HostileTextsGetDefinedResults) {
  // The long texts separate length from value: 100,000 nines overflow, but 100,000 zeros followed
  // by 7 is still the number 7, and a minus before nothing but zeros is 0 in both conversions.
  const std::string manyNines(100'000, '9');
  const std::string manyZerosThenSeven = std::string(100'000, '0') + "7";
  const std::string minusManyZeros = std::string(1, '-').append(100'000, '0');
  const std::string badBytes = "\x80\xff\xc3\x28\xed\xa0\x80";

  EXPECT_EQ(parse({manyNines}), Invocation{UsageInvocation{}});
  EXPECT_EQ(parse({badBytes}), Invocation{UsageInvocation{}});
  EXPECT_EQ(parse({"list", manyNines, badBytes}), Invocation{ListInvocation{}});

  struct Case {
    const char* name;
    std::string text;
    std::uint64_t id;
    std::optional<std::int64_t> value;  // none: the field's default
  };
  const std::vector<Case> cases = {
      {"100k nines", manyNines, 0, std::nullopt},
      {"minus 100k nines", "-" + manyNines, 0, std::nullopt},
      {"100k zeros then 7", manyZerosThenSeven, 7, 7},
      {"minus 100k zeros", minusManyZeros, 0, 0},
      {"non-UTF-8 bytes", badBytes, 0, std::nullopt},
      {"digits around invalid bytes",
       "12\xff"
       "34",
       0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kind = c.text;
    // One text fills all six operands at once. The kind keeps it whole, audio is off because none
    // of the texts is "1", and the numbers follow the two columns: the zeros ending in 7 give 7 in
    // all four numeric fields.
    EXPECT_EQ(
        parse({"stream", kind, c.text, c.text, c.text, c.text, c.text}),
        Invocation{streamArgs(kind, c.id, c.value.value_or(1280), c.value.value_or(720), c.value.value_or(30), false)});
  }
}

// The number conversions against the standard library's own decimal parser,
// over random texts made mostly of signs and digits.
std::optional<std::int64_t> referenceSigned(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. What
  // follows it must then be checked, or "+-5" would become "-5" and be accepted.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // from_chars stops at the first character it cannot use and reports no error, so "64.0" would
  // pass as 64 without the check on end. Overflow is reported through ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> referenceUnsigned(std::string_view text) {
  // A minus is allowed before zeros alone. "-000" gives 0, a lone "-" is too short for this line,
  // and "-7" falls through to be refused by the sign check below.
  if (text.size() >= 2 && text.front() == '-' && text.find_first_not_of('0', 1) == std::string_view::npos) return 0;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

TEST(ParseNumberTest, AgreesWithTheStandardParserOnRandomTexts) {
  // The fixed seed makes a failure repeatable with the same standard library. The engine's output
  // is fixed by the standard, but that of the distributions is not, so another library may produce
  // other texts.
  std::mt19937_64 rng(20240611);
  // Zeros and nines each fill 4 of the 21 places, which makes leading zeros and large values
  // common. Lengths up to 24 go past the 20 digits of the largest unsigned value, so overflow is
  // reached too.
  const std::string alphabet = "0123456789000999+- x\xff";
  std::uniform_int_distribution<std::size_t> lengthOf(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  int numbers = 0;
  for (int i = 0; i < 20'000; ++i) {
    std::string text(lengthOf(rng), '0');
    for (char& c : text) c = alphabet[pick(rng)];
    // Multiples of three alternate between even and odd, so both signs get their turn: i = 0 puts
    // a plus in front, i = 3 a minus.
    if (i % 3 == 0 && !text.empty()) text.front() = "+-"[i % 2];  // signs up front often
    ASSERT_EQ(parseSigned(text), referenceSigned(text)) << "'" << text << "'";
    ASSERT_EQ(parseUnsigned(text), referenceUnsigned(text)) << "'" << text << "'";
    if (referenceSigned(text)) ++numbers;
  }
  // The sample must exercise both sides of the answer.
  EXPECT_GT(numbers, 1000);
  EXPECT_LT(numbers, 19'000);
}

// --- dispatch -------------------------------------------------------------

struct FileCloser {
  // unique_ptr does not call its deleter for a null pointer, so a tmpfile that failed never
  // reaches fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// What reached the file's descriptor, bypassing (and not flushing) its stdio
// buffer.
std::string bytesOnDisk(std::FILE* f) {
  // pread leaves the file offset alone, so looking at the file does not disturb later writes
  // through f. A failed fstat returns a marker text, so that it is not mistaken for an empty file.
  struct stat st {};
  if (fstat(fileno(f), &st) != 0) return "<fstat failed>";
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t n = pread(fileno(f), bytes.data(), bytes.size(), 0);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

// A real runtime, memory-backed streams and a recording exit. The main
// context runs on the test thread until the first exit.
class DispatchTest : public ::testing::Test {
 protected:
  // The bodies write here from pool threads and the exit callback from the main context, hence the
  // mutex. The assertions read the fields directly, after runDispatch has returned.
  struct Events {
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<int> statuses;
    std::string outAtExit;
    std::thread::id exitThread;
    std::thread::id bodyThread;
    bool bodyOnPool = false;
    std::vector<StreamArguments> streamCalls;
    // Takes the mutex itself, so it must not be called with the lock held, as std::mutex is not
    // recursive. That is why the exit callback pushes to log directly.
    void add(std::string event) {
      std::lock_guard lock(mutex);
      log.push_back(std::move(event));
    }
  };

  void SetUp() override {
    ASSERT_TRUE(out_ && err_);
    // Fully buffered, so only an explicit flush moves the bytes to the file.
    ASSERT_EQ(std::setvbuf(out_.get(), outBuffer_, _IOFBF, sizeof outBuffer_), 0);
    io_.out = out_.get();
    io_.err = err_.get();
    // Records the call instead of ending the process, so unlike a real exit it returns to its
    // caller. The file is read at this very moment, so a flush that came after the exit would not
    // count.
    io_.exit = [this](int status) {
      {
        std::lock_guard lock(events_.mutex);
        events_.statuses.push_back(status);
        events_.log.push_back("exit " + std::to_string(status));
        events_.outAtExit = bytesOnDisk(out_.get());
        events_.exitThread = std::this_thread::get_id();
      }
      // Lets the first run_for in runDispatch return without using up its limit. The handler now
      // running still finishes; queued ones wait until the context is restarted.
      runtime_.mainContext().stop();
    };
    // The lambda is itself a coroutine, and its captures live in the closure, not in the coroutine
    // frame. The closure must therefore outlive the timer wait, which keeping it in a fixture
    // member allows.
    bodies_.runList = [this]() -> asio::awaitable<void> {
      events_.add("list start");
      {
        std::lock_guard lock(events_.mutex);
        events_.bodyThread = std::this_thread::get_id();
        events_.bodyOnPool = runtime_.pool().running_in_this_thread();
      }
      std::fputs("{\"sources\":[]}\n", io_.out);  // left in the buffer on purpose
      // Suspends, so that a dispatch that did not wait would exit first.
      asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
      co_await timer.async_wait(asio::use_awaitable);
      events_.add("list end");
    };
    bodies_.runStream = [this](const StreamArguments& a) -> asio::awaitable<void> {
      {
        std::lock_guard lock(events_.mutex);
        // Stores a copy, so the later comparison does not depend on how long the caller's object
        // lives.
        events_.streamCalls.push_back(a);
        events_.bodyThread = std::this_thread::get_id();
        events_.bodyOnPool = runtime_.pool().running_in_this_thread();
      }
      events_.add("stream");
      co_return;
    };
  }

  // Drives dispatch from the test thread. The argv stays in this frame throughout both runs, so
  // dispatch can still read it after a suspension. Ten seconds is a ceiling for a hang, not a
  // delay.
  void runDispatch(const std::vector<std::string>& args) {
    const Argv argv(args);
    // A test may call this several times, and run_for returns at once on a context that an earlier
    // call left stopped.
    runtime_.mainContext().restart();
    asio::co_spawn(runtime_.mainContext(), dispatch(argv.argc(), argv.argv(), bodies_, runtime_, io_), asio::detached);
    runtime_.mainContext().run_for(10s);
    // Lets a dispatch that wrongly carried on after its exit show it.
    runtime_.mainContext().restart();
    runtime_.mainContext().run_for(50ms);
    // Makes the error text visible to bytesOnDisk. out_ is deliberately not flushed here, because
    // flushing it is dispatch's duty and the list test checks it.
    std::fflush(err_.get());
  }

  exec::Runtime runtime_{2};
  File out_{std::tmpfile()};
  File err_{std::tmpfile()};
  char outBuffer_[4096];
  base::ProcessIO io_;
  CommandBodies bodies_;
  Events events_;
};

TEST_F(DispatchTest, UnrecognisedCommandLinesWriteTheUsageLineAndExitTwo) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"LIST"}, {"stream", "display", "1", "1280", "720", "30"}}) {
    events_.log.clear();
    events_.statuses.clear();
    // The order matters: pending bytes go out before the file is cut to nothing, and the rewind
    // brings the offset back to 0. Without it the next usage line would land at the old offset,
    // behind a gap of zero bytes.
    ASSERT_EQ(std::fflush(err_.get()), 0);
    ASSERT_EQ(ftruncate(fileno(err_.get()), 0), 0);
    std::rewind(err_.get());
    runDispatch(args);
    SCOPED_TRACE(args.empty() ? "no arguments" : args.front());
    EXPECT_EQ(events_.statuses, std::vector<int>{2});
    EXPECT_EQ(events_.log, std::vector<std::string>{"exit 2"}) << "no body may run";
    EXPECT_EQ(bytesOnDisk(err_.get()), std::string(kUsageLine));
    // Flushed first, so that output still sitting in the buffer would be caught as well.
    std::fflush(out_.get());
    EXPECT_EQ(bytesOnDisk(out_.get()), "");
  }
}

TEST_F(DispatchTest, ListRunsOnThePoolThenFlushesOutputAndExitsZero) {
  runDispatch({"list", "ignored"});
  // Shows that dispatch waits for the body: "list end" is logged after a 30 ms suspension, and the
  // exit must still come behind it.
  EXPECT_EQ(events_.log, (std::vector<std::string>{"list start", "list end", "exit 0"}));
  EXPECT_EQ(events_.statuses, std::vector<int>{0});
  EXPECT_TRUE(events_.bodyOnPool);
  EXPECT_NE(events_.bodyThread, std::this_thread::get_id());
  EXPECT_EQ(events_.exitThread, std::this_thread::get_id()) << "exit must come from the main context";
  EXPECT_EQ(events_.outAtExit, "{\"sources\":[]}\n") << "standard output must be flushed before the exit";
  EXPECT_EQ(bytesOnDisk(err_.get()), "");
}

TEST_F(DispatchTest, StreamReceivesItsOperandsExactly) {
  struct Case {
    std::vector<std::string> args;
    StreamArguments expected;
  };
  // Nothing is clamped or corrected on the way to the body: a negative width, a zero height and
  // both 64-bit extremes pass through. In the second case "x" and the empty text fall back to 720
  // and 30.
  const std::vector<Case> cases = {
      {{"stream", "Window", "+42", "-100", "0", "9223372036854775807", "1", "extra"},
       streamArgs("Window", 42, -100, 0, kI64Max, true)},
      {{"stream", "display", "18446744073709551615", "-9223372036854775808", "x", "", "0"},
       streamArgs("display", kU64Max, kI64Min, 720, 30, false)},
  };
  for (const Case& c : cases) {
    events_.log.clear();
    events_.statuses.clear();
    events_.streamCalls.clear();
    runDispatch(c.args);
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(events_.log, (std::vector<std::string>{"stream", "exit 0"}));
    // Stops the test here if the body did not run exactly once, since the next line reads element
    // 0.
    ASSERT_EQ(events_.streamCalls.size(), 1u);
    EXPECT_EQ(events_.streamCalls[0], c.expected);
    EXPECT_TRUE(events_.bodyOnPool);
    EXPECT_EQ(events_.exitThread, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace vesk::cli
