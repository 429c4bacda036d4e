// The harness fails a test whose tool wrote a sanitizer's report on standard
// error, so that a sanitizer build of the tool checks every end-to-end run;
// the tool's own status lines pass.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "capture.h"

namespace vesk::e2e {
namespace {

TEST(SanitizerReport, AReportOnTheToolsStandardErrorFailsTheTest) {
  const char* const reports[] = {
      "READY 1280x720@30 audio=0\n==================\nWARNING: ThreadSanitizer: data race (pid=1)\n",
      "==================\nWARNING: ThreadSanitizer: thread leak (pid=1)\n",
      "==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n",
      "==1==ERROR: LeakSanitizer: detected memory leaks\n",
      "src/x.cc:3:7: runtime error: signed integer overflow\n",
  };
  for (const char* text : reports) {
    SCOPED_TRACE(text);
    EXPECT_NONFATAL_FAILURE(expectNoSanitizerReport(text), "sanitizer's report");
  }
}

TEST(SanitizerReport, StatusLinesAlonePass) {
  for (const char* text : {"", "READY 1280x720@30 audio=1\nvesk-capture stopped: the display is gone\n",
                           "capture_error: the X server refused the connection (Sanitizer)\n"}) {
    expectNoSanitizerReport(text);
  }
}

}  // namespace
}  // namespace vesk::e2e
