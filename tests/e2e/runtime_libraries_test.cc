// An X11 capture never maps the libraries only the Wayland, GNOME and portal
// backends use: they are loaded when the choice reaches those backends.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <fstream>
#include <sstream>
#include <string>

#include "capture.h"
#include "services.h"

namespace vesk::e2e {
namespace {

// The lines of /proc/PID/maps that map one of the libraries.
std::string mappedDesktopLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  std::ostringstream found;
  while (std::getline(maps, line)) {
    for (const char* library :
         {"libwayland-client", "libpipewire-0.3", "libgio-2.0", "libgobject-2.0", "libglib-2.0"}) {
      if (line.find(library) != std::string::npos) found << line << "\n";
    }
  }
  return found.str();
}

TEST(RuntimeLibraries, AnX11StreamWithAudioMapsNoneOfTheWaylandOrScreenCastLibraries) {
  Desktop d({.tone = true});
  d.addWindow({.width = 600, .height = 400, .animate = true});
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, true), d.env());
  ASSERT_TRUE(s.waitForFrames(3, Millis(5000))) << s.errText();
  ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() > 0; }, Millis(12000))) << "no audio";
  std::ifstream maps("/proc/" + std::to_string(s.pid()) + "/maps");
  std::string first;
  ASSERT_TRUE(std::getline(maps, first)) << "cannot read the tool's memory map";
  EXPECT_EQ(mappedDesktopLibraries(s.pid()), "");
}

}  // namespace
}  // namespace vesk::e2e
