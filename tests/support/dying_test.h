#pragma once

// Shows that a test's services end with the test however it ends: a test of
// the binary is run again in a child process, starts its services, says what
// it started, and then fails, aborts or is killed; the parent looks for any
// of those processes afterwards.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"

namespace vesk::e2e {

// How the child test ends once its services run.
enum class TestEnd { failedAssertion, abort, killed };
// "FailedAssertion", "Abort", "Killed": names for the cases of a test table.
std::string testEndName(TestEnd end);
inline void PrintTo(TestEnd end, std::ostream* os) { *os << testEndName(end); }

struct DyingTestOutcome {
  std::optional<ExitStatus> status;  // nothing: it did not end
  bool endedAsAsked = false;         // exit status 1, SIGABRT or SIGKILL
  std::string marker;                // text in the environment of its services
  std::vector<ProcessIdentity> started;
  std::vector<pid_t> left;        // the processes of `started` or with `marker` that still run
  bool markerFolderLeft = false;  // `marker` names a folder, and it is still there
  std::string output;             // the child's standard output and error, for failure messages
};

// Runs `testName` (a disabled test of this binary that calls diesWith) in a
// child process and has it end as `end`; then waits a generous while for the
// last of its processes to go.
DyingTestOutcome runDyingTest(const std::string& testName, TestEnd end);

// In that child test: reports every process this test process started, with
// `marker` (say, its private folder: it must be gone afterwards, mounts and
// all), then ends as the parent asked. With a
// failed assertion it returns, and the test must return at once.
void diesWith(const std::string& marker);

}  // namespace vesk::e2e
