#pragma once

// The desktop libraries only some backends need (libwayland-client for
// wlroots compositors, PipeWire and GLib/GIO for GNOME and the portal) are
// not linked: the binary defines their functions itself, each a jump through
// a slot that the library's load fills, so that the tool starts where they
// are absent and an X11 run never maps them. The backends call the
// libraries' functions as usual and include their headers; a function this
// folder does not define fails the link.

#include <optional>
#include <span>
#include <string>

namespace vesk::platform::runtime_libraries {

enum class Library { waylandClient, pipewire, gio };

// The file dlopen is asked for: "libwayland-client.so.0",
// "libpipewire-0.3.so.0", "libgio-2.0.so.0".
const char* soname(Library library);

// Opens the library and fills the slots of its functions, once per process;
// every call gives the first one's answer. Nothing when its functions may be
// called; else why not, as dlopen words it ("libpipewire-0.3.so.0: cannot
// open shared object file: No such file or directory") or the name of a
// function it lacks. Thread-safe. A function of a library never loaded
// loads it on its first call, and ends the process with that reason on
// standard error when it cannot: callers that must not end ask here first.
std::optional<std::string> load(Library library);

// What load() does for one library, on slots of the caller's: opens soname
// (never closed: the libraries start threads and register types that outlive
// any owner) and looks up names[i] into slots[i]. On a failure no slot is
// changed.
std::optional<std::string> openInto(const char* soname, std::span<const char* const> names, std::span<void*> slots);

}  // namespace vesk::platform::runtime_libraries
