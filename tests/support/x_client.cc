/*
 * Asks an X server about its windows and sends it window requests, all over one xcb connection.
 * Each query sends its request and blocks for the reply; server errors are discarded and show up
 * as a null reply, which becomes an empty result, false or an exception. Requests without a reply
 * are followed by a round trip, except in createTopLevel, which only flushes at the end. The
 * screen picked in open points into setup data that belongs to the connection, so it is valid only
 * until the destructor disconnects.
 */
#include "x_client.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vesk::e2e {
namespace {

// Owns one reply or error from xcb (malloc'ed).
template <class T>
struct Freed {
  // Null when the request failed, which free accepts; callers test the object before using it.
  T* p = nullptr;
  // A copy would free the same reply twice.
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  explicit Freed(T* x) : p(x) {}
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace

std::unique_ptr<XConnection> XConnection::open(const std::string& display, const std::optional<Cookie>& cookie) {
  static char kName[] = "MIT-MAGIC-COOKIE-1";
  Cookie data{};
  // Stays zeroed without a cookie, so no credentials are sent. It is still passed by address,
  // because a null pointer would make xcb look them up in the user's authority file.
  xcb_auth_info_t auth{};
  if (cookie) {
    data = *cookie;
    auth.namelen = static_cast<int>(std::strlen(kName));
    auth.name = kName;
    auth.datalen = static_cast<int>(data.size());
    auth.data = reinterpret_cast<char*>(data.data());
  }
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, &screenNumber);
  if (xcb_connection_has_error(c) != 0) {
    // xcb returns a connection object even on failure, and that object has to be released as well.
    xcb_disconnect(c);
    return nullptr;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The screen number comes from the display string: ":1.0" gives 0 and stays on the first screen.
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  return std::unique_ptr<XConnection>(new XConnection(c, it.data));
}

// The server also destroys the windows this connection created once it closes.
XConnection::~XConnection() { xcb_disconnect(conn_); }

bool XConnection::hasExtension(const std::string& name) {
  Freed r(xcb_query_extension_reply(
      conn_, xcb_query_extension(conn_, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
  return r && r->present != 0;
}

xcb_atom_t XConnection::atom(const std::string& name) {
  // The 0 lets the server create a missing atom, so asking for a property that no one has set
  // finds nothing instead of throwing.
  Freed r(xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                nullptr));
  if (!r) throw std::runtime_error("cannot intern atom " + name);
  return r->atom;
}

std::optional<std::string> XConnection::property(xcb_window_t w, const std::string& name) {
  // The length counts 32-bit units, so up to 4 MiB are read and the rest is cut off. A property
  // that is set but empty gives an empty string, not nothing.
  Freed r(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, w, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr));
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(r.p));
  return std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
}

std::vector<std::uint32_t> XConnection::property32(xcb_window_t w, const std::string& name) {
  Freed r(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, w, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16), nullptr));
  if (!r || r->type == XCB_ATOM_NONE || r->format != 32) return {};
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
  // The value length is in bytes: three windows are 12 bytes, hence 3 items. They are copied out
  // before the reply is freed.
  return {v, v + xcb_get_property_value_length(r.p) / 4};
}

std::optional<xcb_window_t> XConnection::supportingWmCheck() {
  const auto v = property32(root(), "_NET_SUPPORTING_WM_CHECK");
  if (v.empty()) return std::nullopt;
  return v.front();
}

// Empty both when the property is missing and when it lists no windows.
std::vector<xcb_window_t> XConnection::clientList() { return property32(root(), "_NET_CLIENT_LIST"); }

std::optional<WindowGeometry> XConnection::geometry(xcb_window_t w) {
  Freed g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr));
  if (!g) return std::nullopt;
  // The geometry reply is relative to the parent, which may be a window manager's frame. A client
  // at (0, 24) in a borderless frame at (100, 50) translates to (100, 74). The window may vanish
  // between the two requests, so this reply is checked too.
  Freed t(xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, w, root(), 0, 0), nullptr));
  if (!t) return std::nullopt;
  return WindowGeometry{t->dst_x, t->dst_y, g->width, g->height};
}

std::uint32_t XConnection::rootPixel(int x, int y) {
  Freed img(xcb_get_image_reply(conn_,
                                xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), static_cast<std::int16_t>(x),
                                              static_cast<std::int16_t>(y), 1, 1, ~0U),
                                nullptr));
  if (!img || img->depth != 24 || xcb_get_image_data_length(img.p) < 4) {
    throw std::runtime_error("cannot read a pixel of the root window");
  }
  // Depth 24 TrueColor with 32 bits per pixel: the pixel is 0x00RRGGBB.
  const std::uint8_t* d = xcb_get_image_data(img.p);
  std::uint32_t v = 0;
  std::memcpy(&v, d, 4);
  // On a little-endian host, bytes 00 30 60 C0 from a big-endian server load as 0xC0603000 and
  // swap to 0x003060C0.
  if (xcb_get_setup(conn_)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST) v = __builtin_bswap32(v);
  return v & 0xffffffU;
}

void XConnection::warpPointer(int x, int y) {
  xcb_warp_pointer(conn_, XCB_NONE, root(), 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

// The server handles one client's requests in order, so the reply to this small query shows that
// the earlier ones are done.
void XConnection::sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

// The round trip covers the server only. Where a window manager redirects map requests, the server
// passes this one on to it, so the window may still be unmapped on return.
void XConnection::mapWindow(xcb_window_t w) {
  xcb_map_window(conn_, w);
  sync();
}

void XConnection::unmapWindow(xcb_window_t w) {
  xcb_unmap_window(conn_, w);
  sync();
}

void XConnection::resizeWindow(xcb_window_t w, int width, int height) {
  // The values must follow the order of the mask bits, width before height.
  const std::uint32_t values[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  xcb_configure_window(conn_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  sync();
}

void XConnection::destroyWindow(xcb_window_t w) {
  xcb_destroy_window(conn_, w);
  sync();
}

std::optional<bool> XConnection::viewable(xcb_window_t w) {
  // Viewable means that the window and all its ancestors are mapped, so a mapped window in an
  // unmapped frame gives false.
  Freed a(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr));
  if (!a) return std::nullopt;
  return a->map_state == XCB_MAP_STATE_VIEWABLE;
}

xcb_window_t XConnection::createTopLevel(int x, int y, int width, int height, const std::string& title) {
  const xcb_window_t w = xcb_generate_id(conn_);
  const std::uint32_t values[] = {screen_->white_pixel};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root(), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, values);
  // The title and class are set before the map request, so a window manager can read them as soon
  // as it sees the window.
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  // WM_CLASS holds two strings, each with its terminator; sizeof counts both, 22 bytes in all.
  static constexpr char kClass[] = "vesk-churn\0vesk-churn";
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass, kClass);
  xcb_map_window(conn_, w);
  xcb_flush(conn_);
  return w;
}

}  // namespace vesk::e2e
