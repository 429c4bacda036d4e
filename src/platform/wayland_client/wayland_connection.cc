/*
 * Sets up a compositor connection within a time limit and keeps a table of the compositor's
 * outputs. Opening gets a socket, hands it to libwayland and makes two round trips: the first
 * brings the globals, which are bound as they are announced, the second the events of the objects
 * bound. Listeners write straight into the Output records, whose addresses must therefore hold
 * while their proxies live. Those handlers run inside dispatchOnce, which a round trip calls until
 * its answer comes.
 */
#include "platform/wayland_client/wayland_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/wayland_client/unix_socket.h"

namespace vesk::platform::wayland_client {

namespace {

constexpr std::uint32_t kOutputVersion = 4;  // name and description events
constexpr std::uint32_t kXdgOutputManagerVersion = 3;
constexpr std::uint32_t kScreencopyVersion = 3;  // buffer_done and linux_dmabuf events

// Entries follow the protocol's event order: geometry, mode, done, scale, name, description. Done
// is ignored, so fields change one by one as events come, not as a set.
const wl_output_listener kOutputListener = {
    [](void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const char*,
       const char*, std::int32_t transform) { static_cast<Output*>(data)->transform = transform; },
    [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
      // An output may also announce modes it is not using, and their sizes must not replace the
      // current one.
      if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
      auto* o = static_cast<Output*>(data);
      o->modeWidth = width;
      o->modeHeight = height;
    },
    [](void*, wl_output*) {},
    [](void* data, wl_output*, std::int32_t factor) { static_cast<Output*>(data)->scale = factor > 0 ? factor : 1; },
    [](void* data, wl_output*, const char* name) {
      auto* o = static_cast<Output*>(data);
      // Fills a gap only, so the xdg-output name stays whichever protocol's event comes first.
      if (o->name.empty() && name != nullptr) o->name = name;
    },
    [](void* data, wl_output*, const char* description) {
      auto* o = static_cast<Output*>(data);
      if (description != nullptr) o->description = description;
    },
};

const zxdg_output_v1_listener kXdgOutputListener = {
    [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
      auto* o = static_cast<Output*>(data);
      o->x = x;
      o->y = y;
    },
    [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
      auto* o = static_cast<Output*>(data);
      o->logicalWidth = width;
      o->logicalHeight = height;
    },
    [](void*, zxdg_output_v1*) {},
    [](void* data, zxdg_output_v1*, const char* name) {
      // The xdg-output name is the one both protocols agree on; it wins.
      if (name != nullptr) static_cast<Output*>(data)->name = name;
    },
    [](void* data, zxdg_output_v1*, const char* description) {
      auto* o = static_cast<Output*>(data);
      // The other way round from the name: a description from wl_output wins, and this one stands
      // in while there is none.
      if (description != nullptr && o->description.empty()) o->description = description;
    },
};

// The name libwayland would connect to: $WAYLAND_DISPLAY, else wayland-0.
std::string socketNameFor(const CompositorAddress& address) {
  return address.display.empty() ? std::string("wayland-0") : address.display;
}

// Where libwayland looks for the socket a name names: an absolute path as it
// is, else the name in the runtime directory (which must be an absolute
// path). None when that directory is not set.
std::optional<std::string> socketPathFor(const std::string& socketName, const std::string& runtimeDirectory) {
  // front() needs a name that is not empty, which socketNameFor ensures with its default.
  if (socketName.front() == '/') return socketName;
  if (runtimeDirectory.empty() || runtimeDirectory.front() != '/') return std::nullopt;
  return runtimeDirectory + "/" + socketName;
}

// The error, with what libwayland logged on this thread since the last call.
Error withClientLog(Error error) {
  const std::string log = takeClientLog();
  if (!log.empty()) error.localizedDescription += " (libwayland: " + log + ")";
  return error;
}

}  // namespace

void destroyOutput(wl_output* output) {
  // Release is a request, which tells the compositor that the client is done with the output.
  // Objects of an older version do not know it and are only freed on the client's side.
  if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
    wl_output_release(output);
  } else {
    wl_output_destroy(output);
  }
}

void destroyRegistry(wl_registry* registry) { wl_registry_destroy(registry); }
void destroyShm(wl_shm* shm) { wl_shm_destroy(shm); }
void destroyCallback(wl_callback* callback) { wl_callback_destroy(callback); }
void destroyXdgOutput(zxdg_output_v1* output) { zxdg_output_v1_destroy(output); }
void destroyXdgOutputManager(zxdg_output_manager_v1* manager) { zxdg_output_manager_v1_destroy(manager); }
void destroyScreencopyManager(zwlr_screencopy_manager_v1* manager) { zwlr_screencopy_manager_v1_destroy(manager); }
void destroyScreencopyFrame(zwlr_screencopy_frame_v1* frame) { zwlr_screencopy_frame_v1_destroy(frame); }

// The logical size already allows for rotation and scale. Without it, a 3840x2160 mode with
// transform 1 and scale 2 is 2160 / 2 = 1080 points wide.
std::int32_t Output::pointWidth() const {
  if (logicalWidth > 0) return logicalWidth;
  const bool turned = (transform & 1) != 0;  // 90 and 270 degrees swap the sides
  return (turned ? modeHeight : modeWidth) / std::max(1, scale);
}

std::int32_t Output::pointHeight() const {
  if (logicalHeight > 0) return logicalHeight;
  const bool turned = (transform & 1) != 0;
  // For the same turned 3840x2160 output at scale 2 this gives 3840 / 2 = 1920.
  return (turned ? modeWidth : modeHeight) / std::max(1, scale);
}

Error connectionLostError() { return Error{"the Wayland compositor connection was lost"}; }

Result<std::unique_ptr<Connection>> Connection::open(const CompositorAddress& address,
                                                     std::chrono::milliseconds timeout) {
  // One deadline covers the connect and both round trips, so a slow connect leaves less time for
  // the rest.
  const auto deadline = Clock::now() + timeout;
  std::unique_ptr<Connection> c(new Connection());
  c->socketName_ = socketNameFor(address);
  takeClientLog();  // what an earlier connection left is not about this one
  auto cannot = [&c](const std::string& why) {
    return base::unexpected(
        withClientLog(Error{"cannot connect to the Wayland compositor " + c->socketName_ + ": " + why}));
  };
  // A descriptor handed over already connected comes before any name.
  int fd = -1;
  if (address.handedSocket) {
    auto handed = address.handedSocket->take();
    // A value that cannot be used ends the open; only -1, for a descriptor already taken, goes on
    // to connect by name.
    if (!handed) return cannot(handed.error().localizedDescription);
    fd = *handed;
  }
  if (fd < 0) {
    // Connected here, without blocking past the deadline (a stuck
    // compositor's full listen queue would hold connect(2) for good), then
    // handed to libwayland.
    const auto path = socketPathFor(c->socketName_, address.runtimeDirectory);
    if (!path) return cannot("XDG_RUNTIME_DIR is invalid or not set in the environment");
    auto connected = connectUnixSocket(*path, deadline);
    if (!connected) return cannot(connected.error().localizedDescription);
    fd = connected->release();
  }
  // libwayland owns the descriptor from here, and closes it itself when it
  // cannot set the connection up.
  errno = 0;
  wl_display* d = wl_display_connect_to_fd(fd);
  if (d == nullptr) return cannot(errno != 0 ? std::strerror(errno) : "the connection could not be set up");
  c->display_ = DisplayHandle(d);
  c->registry_.reset(wl_display_get_registry(d));
  // Static because libwayland keeps the pointer to the listener, not a copy of it.
  static const wl_registry_listener listener = {&Connection::onGlobal, &Connection::onGlobalRemove};
  wl_registry_add_listener(c->registry_.get(), &listener, c.get());
  // First the globals, then what the outputs and xdg outputs say about
  // themselves.
  auto left = [deadline] {
    // Not below 1 ms, so a round trip begun with the time used up still gets a short try instead
    // of a zero or negative limit.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(1));
  };
  if (auto e = c->roundtrip(left())) return base::unexpected(withClientLog(*e));
  // The binds are made while the first trip dispatches, so only the end of a second one shows that
  // the events they caused have arrived.
  if (auto e = c->roundtrip(left())) return base::unexpected(withClientLog(*e));
  return c;
}

// Members go in reverse order: outputs, globals, registry, then the display.
Connection::~Connection() = default;

// Runs for the globals there at the start and for later ones, such as a display plugged in. The
// version bound is at most the advertised one, as the protocol requires, and at most the one the
// listeners have entries for.
void Connection::onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                          std::uint32_t version) {
  auto* c = static_cast<Connection*>(data);
  const std::string_view iface(interface);
  if (iface == wl_shm_interface.name && !c->shm_) {
    c->shm_.reset(static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1)));
  } else if (iface == wl_output_interface.name) {
    auto output = std::make_unique<Output>();
    output->globalName = name;
    output->output.reset(static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, kOutputVersion))));
    // The listener holds the Output's raw address. Moving the unique_ptr into the vector, or the
    // vector growing, leaves the Output itself in place.
    wl_output_add_listener(output->output.get(), &kOutputListener, output.get());
    c->outputs_.push_back(std::move(output));
    if (c->xdgOutputManager_) c->describeOutput(*c->outputs_.back());
  } else if (iface == zxdg_output_manager_v1_interface.name && !c->xdgOutputManager_) {
    c->xdgOutputManager_.reset(static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
        registry, name, &zxdg_output_manager_v1_interface, std::min(version, kXdgOutputManagerVersion))));
    // Globals may come in any order: outputs announced before the manager are described here,
    // later ones as they arrive.
    for (auto& o : c->outputs_) c->describeOutput(*o);
  } else if (iface == zwlr_screencopy_manager_v1_interface.name && !c->screencopy_) {
    c->screencopyVersion_ = std::min(version, kScreencopyVersion);
    c->screencopy_.reset(static_cast<zwlr_screencopy_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, c->screencopyVersion_)));
  }
}

// Only marks the output, because callers may still hold its pointer from findOutput; pruneRemoved
// frees it. The name of another kind of global matches nothing here.
void Connection::onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
  auto* c = static_cast<Connection*>(data);
  for (auto& o : c->outputs_) {
    if (o->globalName == name) o->removed = true;
  }
}

void Connection::describeOutput(Output& output) {
  // An output gets one xdg output at most, so describing it again changes nothing.
  if (output.xdgOutput || !output.output) return;
  output.xdgOutput.reset(zxdg_output_manager_v1_get_xdg_output(xdgOutputManager_.get(), output.output.get()));
  zxdg_output_v1_add_listener(output.xdgOutput.get(), &kXdgOutputListener, &output);
}

// The result stays owned by the connection. Removed outputs are passed over, so a display that
// comes back under the same name is found as its new record.
Output* Connection::findOutput(std::string_view name) const {
  for (const auto& o : outputs_) {
    if (!o->removed && o->name == name) return o.get();
  }
  return nullptr;
}

// Frees the records and their proxies, so no pointer to a removed output may be in use across this
// call.
void Connection::pruneRemoved() {
  std::erase_if(outputs_, [](const std::unique_ptr<Output>& o) { return o->removed; });
}

std::optional<Error> Connection::failure() const {
  wl_display* d = display_.get();
  if (d == nullptr) return connectionLostError();
  // A libwayland display error is final: once set it stays, so asking again later gives the same
  // answer.
  const int err = wl_display_get_error(d);
  if (err == 0) return std::nullopt;
  if (err == EPROTO) {
    const wl_interface* iface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t code = wl_display_get_protocol_error(d, &iface, &id);
    return Error{"the Wayland compositor reported a protocol error (" +
                 std::string(iface != nullptr ? iface->name : "unknown interface") + ", code " + std::to_string(code) +
                 ")"};
  }
  return connectionLostError();
}

// Waits once, then runs the handlers of whatever arrived. No error does not mean that something
// came: a timeout or a signal returns the same way, so callers loop on their own condition. A
// deadline already past makes it a check without waiting.
std::optional<Error> Connection::dispatchOnce(Clock::time_point deadline, int wakeFd, bool* woken) {
  if (woken != nullptr) *woken = false;
  if (auto f = failure()) return f;
  wl_display* d = display_.get();
  // This fails while events are still queued; they must be dispatched first, or the wait could
  // sleep on events already read. Once it succeeds, each path below has to read or cancel, since
  // other reading threads wait for that.
  while (wl_display_prepare_read(d) != 0) {
    if (wl_display_dispatch_pending(d) < 0) return failure().value_or(connectionLostError());
  }
  short events = POLLIN;
  // Requests sit in a buffer until flushed; without this the wait could be for the answer to a
  // request not yet sent.
  if (wl_display_flush(d) < 0) {
    if (errno != EAGAIN) {
      wl_display_cancel_read(d);
      return failure().value_or(connectionLostError());
    }
    events |= POLLOUT;  // the socket is full: wait until it takes more
  }
  const auto now = Clock::now();
  const auto wait = deadline > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                                   : std::chrono::nanoseconds(0);
  // Split for ppoll: 1.5 s becomes 1 second and 500,000,000 ns.
  const timespec timeout{static_cast<std::time_t>(wait.count() / 1'000'000'000),
                         static_cast<long>(wait.count() % 1'000'000'000)};
  pollfd fds[2] = {{wl_display_get_fd(d), events, 0}, {wakeFd, POLLIN, 0}};
  const int n = ::ppoll(fds, wakeFd >= 0 ? 2 : 1, &timeout, nullptr);
  if (n < 0 && errno != EINTR) {
    wl_display_cancel_read(d);
    return Error{"cannot wait for the Wayland compositor"};
  }
  // When only the wake descriptor fired, or the socket merely takes more data, there is nothing to
  // read. The rest of the requests go out with the next call's flush.
  if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    if (wl_display_read_events(d) < 0) return failure().value_or(connectionLostError());
  } else {
    wl_display_cancel_read(d);
  }
  // The descriptor is not drained here: until the caller does so, the next wait returns at once.
  if (woken != nullptr && wakeFd >= 0 && n > 0 && fds[1].revents != 0) *woken = true;
  // Reading only queues the events; the handlers run here.
  if (wl_display_dispatch_pending(d) < 0) return failure().value_or(connectionLostError());
  return failure();
}

// The compositor answers a sync after the requests sent before it, so the events those caused have
// been handled once done is true.
std::optional<Error> Connection::roundtrip(std::chrono::milliseconds timeout) {
  if (auto f = failure()) return f;
  bool done = false;
  static const wl_callback_listener listener = {
      [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
  // Declared after done and so destroyed before it: after a timeout, a late answer cannot write to
  // a variable that is gone.
  Proxy<wl_callback, &destroyCallback> sync(wl_display_sync(display_.get()));
  wl_callback_add_listener(sync.get(), &listener, &done);
  const auto deadline = Clock::now() + timeout;
  while (!done) {
    if (Clock::now() >= deadline) {
      return Error{"the Wayland compositor " + socketName_ + " did not answer within " +
                   std::to_string(timeout.count()) + " ms"};
    }
    // Other events may end a wait before the answer comes, so the loop goes on with the same
    // deadline.
    if (auto e = dispatchOnce(deadline)) return e;
  }
  return std::nullopt;
}

Error noScreencopyError(const Connection& c) {
  return Error{"the Wayland compositor " + c.socketName() +
               " offers no screen copies (no zwlr_screencopy_manager_v1: not a wlroots compositor)"};
}

}  // namespace vesk::platform::wayland_client
