/*
 * Connects to the compositor that an environment names, gathers the interface names its registry
 * advertises, and reports whether the three needed for copying a window's own image are all
 * present. The callbacks fill a set on the caller's stack, so it has to outlive the round trip.
 */
#include <wayland-client.h>

#include <set>
#include <string>

#include "wayland_support.h"

namespace vesk::e2e::wayland {

namespace {

void onGlobal(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
  static_cast<std::set<std::string>*>(data)->insert(interface);
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

}  // namespace

bool offersImageCopyCapture(const Env& env) {
  const auto dir = env.get("XDG_RUNTIME_DIR");
  const auto name = env.get("WAYLAND_DISPLAY");
  if (!dir || !name) return false;
  // A full path keeps libwayland from looking in this process's own XDG_RUNTIME_DIR.
  wl_display* d = wl_display_connect((*dir + "/" + *name).c_str());
  if (d == nullptr) return false;
  std::set<std::string> globals;
  static const wl_registry_listener listener = {&onGlobal, &onGlobalRemove};
  wl_registry* registry = wl_display_get_registry(d);
  wl_registry_add_listener(registry, &listener, &globals);
  // Globals arrive as events; without this round trip the set would still be empty below.
  wl_display_roundtrip(d);
  wl_registry_destroy(registry);
  wl_display_disconnect(d);
  return globals.count("ext_image_copy_capture_manager_v1") != 0 &&
         globals.count("ext_foreign_toplevel_image_capture_source_manager_v1") != 0 &&
         globals.count("ext_foreign_toplevel_list_v1") != 0;
}

}  // namespace vesk::e2e::wayland
