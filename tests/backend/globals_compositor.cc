/*
 * Advertises wl_shm, an output and one version 1 global per requested name on a private socket;
 * binding the output or a named global creates no resource. All set-up precedes the thread that
 * runs the loop, and path_ stays empty unless the socket was added.
 */
#include "globals_compositor.h"

#include <stdlib.h>
#include <wayland-server.h>

#include <filesystem>

namespace vesk::backend {

namespace {

void bindNothing(wl_client*, void*, std::uint32_t, std::uint32_t) {}

}  // namespace

GlobalsCompositor::GlobalsCompositor(const std::vector<std::string>& interfaces) : names_(interfaces) {
  char dir[] = "/tmp/vesk-globals-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  display_ = wl_display_create();
  if (display_ == nullptr) return;
  const std::string path = dir_ + "/globals-0";
  if (wl_display_add_socket(display_, path.c_str()) != 0) return;
  path_ = path;
  wl_display_init_shm(display_);
  wl_global_create(display_, &wl_output_interface, 3, nullptr, &bindNothing);
  for (const auto& name : names_) {
    // Heap-allocated so its address stays put while interfaces_ grows; its name points into
    // names_, which must not change while the display lives.
    auto iface = std::make_unique<wl_interface>();
    *iface = wl_interface{name.c_str(), 1, 0, nullptr, 0, nullptr};
    wl_global_create(display_, iface.get(), 1, nullptr, &bindNothing);
    interfaces_.push_back(std::move(iface));
  }
  thread_ = std::thread([d = display_] { wl_display_run(d); });
}

GlobalsCompositor::~GlobalsCompositor() {
  if (display_ != nullptr) {
    if (thread_.joinable()) {
      wl_display_terminate(display_);
      thread_.join();
    }
    wl_display_destroy(display_);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace vesk::backend
