#include "platform/wayland/compositor_probe.h"

#include "platform/wayland_client/wayland_connection.h"

namespace vesk::platform::wayland {

using wayland_client::Connection;
using wayland_client::noScreencopyError;

CompositorProbe probeCompositor(const CompositorAddress& address, std::chrono::milliseconds timeout) {
  if (address.display.empty()) return {};
  auto connection = Connection::open(address, timeout);
  if (!connection) return {CompositorProbe::Verdict::unusable, connection.error().localizedDescription};
  if ((*connection)->screencopy() == nullptr) {
    return {CompositorProbe::Verdict::unusable, noScreencopyError(**connection).localizedDescription};
  }
  return {CompositorProbe::Verdict::usable, {}};
}

}  // namespace vesk::platform::wayland
