// vesk-wayland-window: a small xdg-shell client with a known look, for the
// tests under compositors where no terminal runs (a headless KWin).
//
//   vesk-wayland-window [--title T] [--app-id ID] [--color RRGGBB] [--size WxH]
//                       [--minimized]
//
// It paints its whole surface in one colour from shared memory, prints
// "mapped\n" on standard output once the compositor has the painted window
// (asked minimised with --minimized), and runs until standard input reaches
// end of file, the compositor asks it to close, or the connection breaks.
// A line "color RRGGBB" on standard input repaints it in that colour at once.

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "xdg-shell-client-protocol.h"

namespace {

// Opens a connection to the compositor, gets a toplevel window configured, shows a painted buffer
// in it and then serves the socket and standard input from one poll loop. The listeners do little
// themselves: they record bound globals and two flags in the State that main passes as their data,
// and main reads these between dispatches. Order matters at the start: globals are bound first,
// then the bare surface is committed and its configure event acknowledged, and only then is a
// buffer attached. Each repaint goes through paint, which hands over a fresh shared memory buffer.
struct Options {
  std::string title = "vesk wayland window";
  std::string appId = "vesk-wayland-window";
  std::uint32_t rgb = 0x3060c0;
  int width = 640;
  int height = 400;
  bool minimized = false;
};

// Lives on main's stack and outlasts every dispatch. A pointer that is still null after the first
// round trip means the compositor did not announce that global.
struct State {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wmBase = nullptr;
  bool configured = false;
  bool closed = false;
};

// Exit status 2 marks a bad command line, while fail uses 1 for trouble at run time.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "vesk-wayland-window: %s\n"
               "usage: vesk-wayland-window [--title T] [--app-id ID] [--color RRGGBB] [--size WxH] [--minimized]\n",
               why);
  std::exit(2);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "vesk-wayland-window: %s\n", what);
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it: with --title at 1,
    // it returns argv[2], leaves i at 2, and the loop goes on at 3.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage("an option lacks its value");
      return argv[++i];
    };
    if (a == "--title") {
      o.title = value();
    } else if (a == "--app-id") {
      o.appId = value();
    } else if (a == "--color") {
      char* end = nullptr;
      const char* v = value();
      o.rgb = static_cast<std::uint32_t>(std::strtoul(v, &end, 16));
      // The length check refuses "fff"; the end pointer refuses "30zz00", where strtoul stops at
      // the first z.
      if (std::strlen(v) != 6 || *end != '\0') usage("--color takes RRGGBB");
    } else if (a == "--size") {
      if (std::sscanf(value(), "%dx%d", &o.width, &o.height) != 2 || o.width <= 0 || o.height <= 0) {
        usage("--size takes WxH");
      }
    } else if (a == "--minimized") {
      o.minimized = true;
    } else {
      usage("unknown argument");
    }
  }
  return o;
}

// Runs during main's first round trip, once for each global, and binds those whose interface name
// matches.
const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
      auto* s = static_cast<State*>(data);
      const std::string_view iface(interface);
      if (iface == wl_compositor_interface.name) {
        s->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
      } else if (iface == wl_shm_interface.name) {
        s->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
      } else if (iface == xdg_wm_base_interface.name) {
        s->wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
      }
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

const xdg_wm_base_listener kWmBaseListener = {
    [](void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); },
};

// The acknowledgement has to precede the commit that attaches the first buffer. Later configure
// events are acknowledged too.
const xdg_surface_listener kSurfaceListener = {
    [](void* data, xdg_surface* surface, std::uint32_t serial) {
      xdg_surface_ack_configure(surface, serial);
      static_cast<State*>(data)->configured = true;
    },
};

// The handlers stand in the order of the generated struct. The suggested size is ignored, so the
// window keeps the size from the options; the empty handlers are there because libwayland aborts
// on an event whose handler is null.
const xdg_toplevel_listener kToplevelListener = {
    [](void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {},
    [](void* data, xdg_toplevel*) { static_cast<State*>(data)->closed = true; },
    [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},
    [](void*, xdg_toplevel*, wl_array*) {},
};

// A buffer of the window's size painted `rgb`, opaque.
wl_buffer* paint(wl_shm* shm, int width, int height, std::uint32_t rgb) {
  // Four bytes a pixel: 640x400 gives a stride of 2560 and a size of 1024000.
  const int stride = width * 4;
  const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
  const int fd = memfd_create("vesk-wayland-window", MFD_CLOEXEC);
  // A new memfd is empty, so it must get its length before the mapping is written; touching pages
  // past the end would raise SIGBUS.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) fail("cannot make the buffer's memory");
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) fail("cannot map the buffer's memory");
  auto* pixels = static_cast<std::uint32_t*>(map);
  for (std::size_t i = 0; i < size / 4; ++i) pixels[i] = 0xff000000u | rgb;
  munmap(map, size);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  // The buffer keeps the pool's memory alive on the compositor's side, and libwayland sends its
  // own duplicate of the descriptor, so both can be let go here.
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) fail("cannot connect to the Wayland compositor");
  State s;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &s);
  wl_display_roundtrip(display);
  if (s.compositor == nullptr || s.shm == nullptr || s.wmBase == nullptr) fail("the compositor lacks xdg-shell");
  xdg_wm_base_add_listener(s.wmBase, &kWmBaseListener, &s);

  wl_surface* surface = wl_compositor_create_surface(s.compositor);
  xdg_surface* xsurface = xdg_wm_base_get_xdg_surface(s.wmBase, surface);
  xdg_surface_add_listener(xsurface, &kSurfaceListener, &s);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(xsurface);
  xdg_toplevel_add_listener(toplevel, &kToplevelListener, &s);
  xdg_toplevel_set_title(toplevel, o.title.c_str());
  xdg_toplevel_set_app_id(toplevel, o.appId.c_str());
  // This commit carries no buffer on purpose: xdg-shell answers it with the first configure event,
  // and attaching a buffer earlier is a protocol error.
  wl_surface_commit(surface);
  while (!s.configured) {
    if (wl_display_dispatch(display) < 0) fail("the connection broke before the window was configured");
  }
  wl_buffer* buffer = paint(s.shm, o.width, o.height, o.rgb);
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_damage(surface, 0, 0, o.width, o.height);
  wl_surface_commit(surface);
  if (o.minimized) xdg_toplevel_set_minimized(toplevel);
  // A round trip ends only when the compositor has handled the requests before it, so "mapped"
  // cannot be printed ahead of the painted commit.
  wl_display_roundtrip(display);
  wl_display_roundtrip(display);
  std::printf("mapped\n");
  // Standard output is fully buffered on a pipe, so without this a waiting reader would not see
  // the line.
  std::fflush(stdout);

  pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  std::string input;
  while (!s.closed) {
    // Repaint requests sit in the client's buffer until flushed; poll would otherwise sleep with
    // them unsent.
    wl_display_flush(display);
    if (poll(fds, 2, -1) < 0) break;
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char c[64];
      const ssize_t n = read(STDIN_FILENO, c, sizeof c);
      if (n <= 0) break;
      input.append(c, static_cast<std::size_t>(n));
      // Handles each complete line and keeps a partial one for the next read: "color ff0000\ncol"
      // repaints once and leaves "col". The erase is in the loop's step so that continue also
      // drops a line that does not match.
      for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
        unsigned rgb = 0;
        if (std::sscanf(input.substr(0, end).c_str(), "color %6x", &rgb) != 1) continue;
        // A new buffer each time: the compositor may still read the old one.
        wl_buffer_destroy(buffer);
        buffer = paint(s.shm, o.width, o.height, rgb);
        wl_surface_attach(surface, buffer, 0, 0);
        wl_surface_damage(surface, 0, 0, o.width, o.height);
        wl_surface_commit(surface);
      }
    }
    // Dispatch may block when nothing has arrived, which would leave standard input unheard, so it
    // runs only after poll reports the socket.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && wl_display_dispatch(display) < 0) break;
  }
  // xdg-shell wants the role objects gone before the surface: toplevel, then xdg_surface, then
  // wl_surface.
  xdg_toplevel_destroy(toplevel);
  xdg_surface_destroy(xsurface);
  wl_surface_destroy(surface);
  wl_buffer_destroy(buffer);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
