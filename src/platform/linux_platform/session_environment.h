#pragma once

// The desktop session's environment variables that decide what the tool
// captures and where it keeps its state: the one table of them. The
// composition root reads the environment only through SessionVariableName,
// which accepts a name from this table alone (anything else does not
// compile), and the manual page's ENVIRONMENT section is checked against it,
// so a variable the tool reads cannot go undocumented.

#include <array>
#include <string_view>

namespace vesk::platform {

struct SessionVariable {
  std::string_view name;
  // Read by a library the tool loads, as that library documents it, rather
  // than by the composition root (the audio server's address).
  bool readByLibrary = false;
};

inline constexpr std::array kSessionVariables = {
    SessionVariable{"DISPLAY"},
    SessionVariable{"XAUTHORITY"},
    SessionVariable{"HOME"},
    SessionVariable{"WAYLAND_DISPLAY"},
    SessionVariable{"WAYLAND_SOCKET"},
    SessionVariable{"XDG_RUNTIME_DIR"},
    SessionVariable{"SWAYSOCK"},
    SessionVariable{"DBUS_SESSION_BUS_ADDRESS"},
    SessionVariable{"PIPEWIRE_REMOTE"},
    SessionVariable{"XDG_STATE_HOME"},
    SessionVariable{"PULSE_SERVER", true},
    SessionVariable{"PULSE_RUNTIME_PATH", true},
};

// The name of a variable the composition root reads itself. Made only at
// compile time, from a name in kSessionVariables that no library reads in
// its place.
class SessionVariableName {
 public:
  // Implicit, so that a call site names the variable as a plain literal.
  consteval SessionVariableName(const char* name) : name_(name) {
    bool listed = false;
    for (const SessionVariable& v : kSessionVariables) listed = listed || (v.name == name && !v.readByLibrary);
    // Not a constant expression, so a name outside the table fails to compile.
    if (!listed) throw "not a variable of kSessionVariables";
  }
  const char* c_str() const { return name_; }

 private:
  const char* name_;
};

}  // namespace vesk::platform
