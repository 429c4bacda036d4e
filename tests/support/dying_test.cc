/*
 * Runs a test of this same binary in a child process, has it end by a failed assertion, an abort
 * or SIGKILL, and watches whether what it started disappears. The wanted end and a report path
 * travel in environment variables. In the child, diesWith writes its marker and the started
 * processes to the report, then ends as asked; the parent takes the report's appearance as its
 * signal to go on.
 */
#include "dying_test.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "files.h"
#include "services.h"
#include "temp_dir.h"

namespace vesk::e2e {
namespace {

constexpr const char* kEndKey = "VESK_E2E_TEST_END";
constexpr const char* kReportKey = "VESK_E2E_TEST_REPORT";
// A private desktop starts within seconds even on a loaded machine.
constexpr Millis kUpTimeout(90000);
// The guardian acts at once; the bound is only there so that a fault fails
// the test instead of hanging it.
constexpr Millis kGoneTimeout(30000);

// diesWith compares these words on the other side, so both must change together; there, any word
// but "abort" and "killed" leads to the failed assertion.
const char* name(TestEnd end) {
  switch (end) {
    case TestEnd::failedAssertion:
      return "fail";
    case TestEnd::abort:
      return "abort";
    case TestEnd::killed:
      return "killed";
  }
  return "?";
}

}  // namespace

std::string testEndName(TestEnd end) {
  switch (end) {
    case TestEnd::failedAssertion:
      return "FailedAssertion";
    case TestEnd::abort:
      return "Abort";
    case TestEnd::killed:
      return "Killed";
  }
  return "?";
}

DyingTestOutcome runDyingTest(const std::string& testName, TestEnd end) {
  const TempDir dir;
  const auto report = dir / "report";
  const auto output = dir / "output";
  DyingTestOutcome o;
  SpawnOptions s = thisTestBinary(testName, Env::base().set(kEndKey, name(end)).set(kReportKey, report.string()));
  s.out = Redirect::toFile(output);
  s.err = Redirect::toFile(output);
  Child test(s);
  // Also stops when the child ends without a report; marker and started then stay empty.
  waitUntil(kUpTimeout, [&] { return std::filesystem::exists(report) || test.poll(); });
  std::istringstream lines(readFile(report));
  std::getline(lines, o.marker);
  // The start time goes with the pid because the system can give the number to another process
  // later.
  for (ProcessIdentity p; lines >> p.pid >> p.startTime;) o.started.push_back(p);
  // Polled first, so that no signal goes to a child already known to have ended.
  if (end == TestEnd::killed && !test.poll()) ::kill(test.pid(), SIGKILL);
  o.status = test.wait(kUpTimeout);
  if (o.status) {
    // A googletest program whose main returns RUN_ALL_TESTS() exits with 1 when a test failed.
    o.endedAsAsked = end == TestEnd::failedAssertion ? o.status->isExit(1)
                     : end == TestEnd::abort         ? o.status->signal == SIGABRT
                                                     : o.status->signal == SIGKILL;
  }
  waitUntil(kGoneTimeout, [&] {
    // Cleared on every try so that only the last look is reported. A process found both ways below
    // is listed twice.
    o.left.clear();
    for (const auto& p : o.started) {
      if (stillRuns(p)) o.left.push_back(p.pid);
    }
    if (!o.marker.empty()) {
      for (const pid_t pid : processesMentioning(o.marker)) o.left.push_back(pid);
    }
    // Only a marker that is an absolute path is looked for as a folder.
    o.markerFolderLeft = !o.marker.empty() && o.marker.front() == '/' && std::filesystem::exists(o.marker);
    return o.left.empty() && !o.markerFolderLeft;
  });
  o.output = readFile(output);
  return o;
}

void diesWith(const std::string& marker) {
  const char* end = std::getenv(kEndKey);
  const char* report = std::getenv(kReportKey);
  ASSERT_TRUE(end != nullptr && report != nullptr) << "runs only as the child of runDyingTest";
  std::string text = marker + "\n";
  for (const pid_t pid : startedHere()) {
    if (const auto p = processIdentity(pid)) text += std::to_string(p->pid) + " " + std::to_string(p->startTime) + "\n";
  }
  // Whole or not at all: the parent reads it as soon as it is there.
  const std::filesystem::path path(report);
  writeFile(path.string() + ".part", text);
  std::filesystem::rename(path.string() + ".part", path);
  const std::string how = end;
  if (how == "abort") std::abort();
  if (how == "killed") {
    // Keeps the test and its services alive until the parent's SIGKILL; returning would let the
    // normal clean-up run.
    for (;;) std::this_thread::sleep_for(Millis(1000));
  }
  // Does not end the process: control returns to the test, which finishes in the ordinary way.
  ADD_FAILURE() << "this test fails on purpose, its services running";
}

}  // namespace vesk::e2e
