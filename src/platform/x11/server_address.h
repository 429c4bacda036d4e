#pragma once

// The X server to reach, as the composition root reads it from the
// environment (tests make their own). No XCB here: the composition root
// names the server without seeing the library that connects to it.

#include <string>

namespace vesk::platform::x11 {

struct ServerAddress {
  std::string display;        // $DISPLAY; empty: none is named
  std::string authorityFile;  // $XAUTHORITY, else $HOME/.Xauthority; empty: none
};

}  // namespace vesk::platform::x11
