#include "platform/x11/content_enumeration.h"

#include <unistd.h>
#include <xcb/randr.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/x11/window_properties.h"
#include "platform/x11/xcb_reply.h"

namespace vesk::platform::x11 {
namespace {

// A reply, or the X error code of a request that failed (0 when the
// connection broke before an answer came).
template <class T>
struct Answer {
  Reply<T> reply;
  std::uint8_t error = 0;
  explicit operator bool() const { return reply != nullptr; }
};

template <class T, class Cookie>
Answer<T> collect(xcb_connection_t* c, T* (*replyFn)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie) {
  xcb_generic_error_t* raw = nullptr;
  Answer<T> answer{Reply<T>(replyFn(c, cookie, &raw)), 0};
  const Reply<xcb_generic_error_t> error(raw);
  if (error) answer.error = error->error_code;
  return answer;
}

Error lostConnection() { return Error{"lost the connection to the X server"}; }

// Longest property value read, in 32-bit units: titles beyond 64 KiB are cut.
constexpr std::uint32_t kMaxPropertyLongs = 16384;
// How deep below a root child to look for the client window of a frame.
constexpr int kMaxClientDepth = 4;

enum AtomIndex : std::size_t {
  kUtf8String,
  kCompoundText,
  kWmState,
  kNetSupportingWmCheck,
  kNetClientListStacking,
  kNetClientList,
  kNetCurrentDesktop,
  kNetWmName,
  kNetWmWindowType,
  kNetWmState,
  kNetWmStateHidden,
  kNetWmDesktop,
  kNetWmPid,
  kAtomCount,
};

constexpr std::array<std::string_view, kAtomCount> kAtomNames{
    "UTF8_STRING",
    "COMPOUND_TEXT",
    "WM_STATE",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_CURRENT_DESKTOP",
    "_NET_WM_NAME",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_DESKTOP",
    "_NET_WM_PID",
};

constexpr std::array<std::string_view, 14> kWindowTypeNames{
    "_NET_WM_WINDOW_TYPE_NORMAL",     "_NET_WM_WINDOW_TYPE_DIALOG",  "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",    "_NET_WM_WINDOW_TYPE_MENU",    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DOCK",       "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",      "_NET_WM_WINDOW_TYPE_DND",
};

// The atoms enumeration needs. Only existing atoms are looked up (none is
// created): a missing atom means no window carries that property.
struct Atoms {
  std::array<xcb_atom_t, kAtomCount> named{};
  std::map<xcb_atom_t, WindowType> windowTypes;

  xcb_atom_t operator[](AtomIndex i) const { return named[i]; }
};

std::vector<xcb_intern_atom_cookie_t> requestAtoms(xcb_connection_t* c) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  auto request = [&](std::string_view name) {
    cookies.push_back(xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()));
  };
  for (auto name : kAtomNames) request(name);
  for (auto name : kWindowTypeNames) request(name);
  return cookies;
}

std::optional<Atoms> collectAtoms(xcb_connection_t* c, const std::vector<xcb_intern_atom_cookie_t>& cookies) {
  Atoms atoms;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    auto answer = collect(c, xcb_intern_atom_reply, cookies[i]);
    if (!answer) {
      for (std::size_t k = i + 1; k < cookies.size(); ++k) xcb_discard_reply(c, cookies[k].sequence);
      return std::nullopt;
    }
    if (i < kAtomCount) {
      atoms.named[i] = answer.reply->atom;
    } else if (answer.reply->atom != XCB_ATOM_NONE) {
      if (auto type = windowTypeFromAtomName(kWindowTypeNames[i - kAtomCount])) {
        atoms.windowTypes.emplace(answer.reply->atom, *type);
      }
    }
  }
  return atoms;
}

xcb_get_property_cookie_t requestProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
  // A property whose atom does not exist cannot be set; ask for something
  // harmless so that every slot has a cookie.
  return xcb_get_property(c, 0, w, property == XCB_ATOM_NONE ? xcb_atom_t{XCB_ATOM_WM_NAME} : property,
                          XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyLongs);
}

// The request for a property of an atom that exists; none for one that does
// not (no window can carry it, so there is nothing to ask).
std::optional<xcb_get_property_cookie_t> requestIfExists(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  return requestProperty(c, w, property);
}

// A property's value: present only when the property exists with the format.
struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  bool cut = false;                  // longer than kMaxPropertyLongs: only its start was read
  std::string bytes;                 // format 8
  std::vector<std::uint32_t> longs;  // format 32
};

std::optional<Property> readProperty(const Answer<xcb_get_property_reply_t>& answer, std::uint8_t format) {
  if (!answer || answer.reply->type == XCB_ATOM_NONE || answer.reply->format != format) return std::nullopt;
  const auto* value = static_cast<const char*>(xcb_get_property_value(answer.reply.get()));
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(answer.reply.get()));
  Property p;
  p.type = answer.reply->type;
  p.cut = answer.reply->bytes_after > 0;
  if (format == 8) {
    p.bytes.assign(value, length);
  } else {
    p.longs.resize(length / 4);
    if (!p.longs.empty()) std::memcpy(p.longs.data(), value, p.longs.size() * 4);
  }
  return p;
}

std::optional<std::uint32_t> firstLong(const std::optional<Property>& p) {
  if (!p || p->longs.empty()) return std::nullopt;
  return p->longs.front();
}

// --- Displays ---

X11Display wholeScreen(const xcb_screen_t& screen, int screenNumber) {
  X11Display d;
  d.displayID = screen.root;
  d.root = screen.root;
  d.width = screen.width_in_pixels;
  d.height = screen.height_in_pixels;
  d.name = "screen " + std::to_string(screenNumber);
  return d;
}

// The RandR questions of a display enumeration, asked together: the
// monitors go along with the version (a server below RandR 1.5 refuses that
// request, and its error is discarded), and the root's size as it is now
// (the set-up's is that of when the connection was made).
struct MonitorRequests {
  std::optional<xcb_randr_query_version_cookie_t> version;
  std::optional<xcb_randr_get_monitors_cookie_t> monitors;
  std::optional<xcb_get_geometry_cookie_t> root;
};

MonitorRequests requestMonitors(xcb_connection_t* c, xcb_window_t root) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext == nullptr || ext->present == 0) return {};
  return {xcb_randr_query_version(c, 1, 5), xcb_randr_get_monitors(c, root, 1), xcb_get_geometry(c, root)};
}

// Whether any of a monitor's rectangle is on a screen of width x height.
bool reachesTheScreen(const xcb_randr_monitor_info_t& m, int width, int height) {
  return m.x < width && m.y < height && m.x + m.width > 0 && m.y + m.height > 0;
}

// Monitors read, their names asked for but not yet collected.
struct FoundMonitor {
  X11Display display;
  bool primary = false;
  xcb_get_atom_name_cookie_t nameCookie{};
};

// The monitors that show some of the screen: one wholly off it (a rectangle
// set with xrandr --setmonitor past the screen's edge) has nothing to capture.
std::vector<FoundMonitor> readMonitors(xcb_connection_t* c, xcb_window_t root, const MonitorRequests& requests) {
  if (!requests.version || !requests.monitors || !requests.root) return {};
  auto version = collect(c, xcb_randr_query_version_reply, *requests.version);
  if (!version || (version.reply->major_version == 1 && version.reply->minor_version < 5)) {
    xcb_discard_reply(c, requests.monitors->sequence);
    xcb_discard_reply(c, requests.root->sequence);
    return {};
  }
  auto monitors = collect(c, xcb_randr_get_monitors_reply, *requests.monitors);
  auto screen = collect(c, xcb_get_geometry_reply, *requests.root);
  if (!monitors || !screen) return {};

  std::vector<FoundMonitor> found;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& m = *it.data;
    if (!reachesTheScreen(m, screen.reply->width, screen.reply->height)) continue;
    FoundMonitor f;
    f.primary = m.primary != 0;
    f.display.root = root;
    f.display.x = m.x;
    f.display.y = m.y;
    f.display.width = m.width;
    f.display.height = m.height;
    // An output's XID lasts as long as the server; a monitor defined without
    // outputs falls back to its name atom, which lasts as long.
    const int outputs = xcb_randr_monitor_info_outputs_length(it.data);
    f.display.displayID = outputs > 0 ? xcb_randr_monitor_info_outputs(it.data)[0] : m.name;
    f.nameCookie = xcb_get_atom_name(c, m.name);
    found.push_back(std::move(f));
  }
  return found;
}

std::vector<X11Display> nameMonitors(xcb_connection_t* c, std::vector<FoundMonitor> found) {
  std::vector<X11Display> result;
  for (auto& f : found) {
    if (auto name = collect(c, xcb_get_atom_name_reply, f.nameCookie)) {
      f.display.name.assign(xcb_get_atom_name_name(name.reply.get()),
                            static_cast<std::size_t>(xcb_get_atom_name_name_length(name.reply.get())));
    }
  }
  std::stable_partition(found.begin(), found.end(), [](const FoundMonitor& f) { return f.primary; });
  for (auto& f : found) {
    if (f.display.width > 0 && f.display.height > 0) result.push_back(std::move(f.display));
  }
  return result;
}

// --- Windows ---

// A window to describe: the client and the root child that holds it.
struct Candidate {
  xcb_window_t client = XCB_NONE;
  xcb_window_t frame = XCB_NONE;
};

// For each of the given root children, the client window at or below it (the
// nearest window with WM_STATE, breadth first), or the child itself.
std::map<xcb_window_t, xcb_window_t> findClients(xcb_connection_t* c, const Atoms& atoms,
                                                 const std::vector<xcb_window_t>& tops) {
  std::map<xcb_window_t, xcb_window_t> clientOf;
  if (atoms[kWmState] == XCB_ATOM_NONE) return clientOf;
  struct Probe {
    xcb_window_t top;
    xcb_window_t window;
  };
  std::vector<Probe> level;
  for (auto top : tops) level.push_back({top, top});
  for (int depth = 0; depth < kMaxClientDepth && !level.empty(); ++depth) {
    std::vector<xcb_get_property_cookie_t> stateCookies;
    for (const auto& p : level)
      stateCookies.push_back(xcb_get_property(c, 0, p.window, atoms[kWmState], atoms[kWmState], 0, 0));
    std::vector<Probe> deeper;
    for (std::size_t i = 0; i < level.size(); ++i) {
      auto state = collect(c, xcb_get_property_reply, stateCookies[i]);
      if (!state) continue;  // gone
      if (state.reply->type != XCB_ATOM_NONE) {
        clientOf.emplace(level[i].top, level[i].window);
      } else {
        deeper.push_back(level[i]);
      }
    }
    std::erase_if(deeper, [&](const Probe& p) { return clientOf.contains(p.top); });
    if (depth + 1 == kMaxClientDepth) break;
    std::vector<xcb_query_tree_cookie_t> treeCookies;
    for (const auto& p : deeper) treeCookies.push_back(xcb_query_tree(c, p.window));
    level.clear();
    for (std::size_t i = 0; i < deeper.size(); ++i) {
      auto tree = collect(c, xcb_query_tree_reply, treeCookies[i]);
      if (!tree) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree.reply.get());
      const int count = xcb_query_tree_children_length(tree.reply.get());
      for (int k = 0; k < count; ++k) level.push_back({deeper[i].top, children[k]});
    }
  }
  return clientOf;
}

// The client windows the window manager lists, front-most first, or none
// when no EWMH window manager runs.
std::optional<std::vector<xcb_window_t>> managedClients(xcb_connection_t* c, const Atoms& atoms, xcb_window_t root) {
  if (atoms[kNetSupportingWmCheck] == XCB_ATOM_NONE) return std::nullopt;
  auto rootCheck =
      readProperty(collect(c, xcb_get_property_reply, requestProperty(c, root, atoms[kNetSupportingWmCheck])), 32);
  const auto checkWindow = firstLong(rootCheck);
  if (!checkWindow) return std::nullopt;
  // The root's property outlives a window manager that exits; its check
  // window names itself only while it lives.
  auto selfCheck = readProperty(
      collect(c, xcb_get_property_reply, requestProperty(c, *checkWindow, atoms[kNetSupportingWmCheck])), 32);
  if (firstLong(selfCheck) != checkWindow) return std::nullopt;

  for (AtomIndex list : {kNetClientListStacking, kNetClientList}) {
    if (atoms[list] == XCB_ATOM_NONE) continue;
    auto clients = readProperty(collect(c, xcb_get_property_reply, requestProperty(c, root, atoms[list])), 32);
    if (!clients) continue;
    // Both lists run bottom to top (stacking) or oldest to newest (mapping).
    return std::vector<xcb_window_t>(clients->longs.rbegin(), clients->longs.rend());
  }
  return std::nullopt;
}

struct WindowRequests {
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t position;
  std::optional<xcb_get_property_cookie_t> netWmName;
  xcb_get_property_cookie_t wmName, wmClass;
  std::optional<xcb_get_property_cookie_t> windowType, wmState, desktop, pid;
  xcb_get_property_cookie_t clientMachine;
};

std::string localHostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return buf.data();
}

}  // namespace

namespace {

Result<std::vector<std::shared_ptr<const X11Display>>> displaysFrom(const Connection& connection,
                                                                    std::vector<FoundMonitor> found) {
  xcb_connection_t* c = connection.get();
  const xcb_screen_t& screen = *connection.screen();
  std::vector<X11Display> displays = nameMonitors(c, std::move(found));
  if (connection.broken()) return base::unexpected(lostConnection());
  if (displays.empty()) displays.push_back(wholeScreen(screen, connection.screenNumber()));
  std::vector<std::shared_ptr<const X11Display>> result;
  for (auto& d : displays) result.push_back(std::make_shared<const X11Display>(std::move(d)));
  return result;
}

// What a window enumeration asks first, sent before its replies are needed.
struct WindowListRequests {
  std::vector<xcb_intern_atom_cookie_t> atoms;
  xcb_query_tree_cookie_t tree;
};

WindowListRequests requestWindowList(xcb_connection_t* c, xcb_window_t root) {
  auto atoms = requestAtoms(c);
  return {std::move(atoms), xcb_query_tree(c, root)};
}

Result<std::vector<std::shared_ptr<const X11Window>>> windowsFrom(const Connection& connection,
                                                                  const WindowListRequests& first,
                                                                  bool excludingDesktopWindows,
                                                                  bool onScreenWindowsOnly);

}  // namespace

Result<std::vector<std::shared_ptr<const X11Display>>> enumerateDisplays(const Connection& connection) {
  xcb_connection_t* c = connection.get();
  const xcb_window_t root = connection.screen()->root;
  return displaysFrom(connection, readMonitors(c, root, requestMonitors(c, root)));
}

Result<std::vector<std::shared_ptr<const X11Window>>> enumerateWindows(const Connection& connection,
                                                                       bool excludingDesktopWindows,
                                                                       bool onScreenWindowsOnly) {
  return windowsFrom(connection, requestWindowList(connection.get(), connection.screen()->root),
                     excludingDesktopWindows, onScreenWindowsOnly);
}

namespace {

// The root's children that show something (InputOutput), top-most first,
// and which of them bypass the window manager (override-redirect).
struct TopLevels {
  std::vector<xcb_window_t> frontFirst;
  std::set<xcb_window_t> overrideRedirect;
};

std::optional<TopLevels> readTopLevels(xcb_connection_t* c, xcb_query_tree_cookie_t treeCookie) {
  auto tree = collect(c, xcb_query_tree_reply, treeCookie);
  if (!tree) return std::nullopt;
  // The tree lists them bottom to top.
  const xcb_window_t* childrenData = xcb_query_tree_children(tree.reply.get());
  const std::vector<xcb_window_t> children(childrenData,
                                           childrenData + xcb_query_tree_children_length(tree.reply.get()));
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  for (auto w : children) cookies.push_back(xcb_get_window_attributes(c, w));
  TopLevels tops;
  for (std::size_t i = 0; i < children.size(); ++i) {
    auto attrs = collect(c, xcb_get_window_attributes_reply, cookies[i]);
    if (!attrs || attrs.reply->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
    tops.frontFirst.push_back(children[i]);
    if (attrs.reply->override_redirect != 0) tops.overrideRedirect.insert(children[i]);
  }
  std::reverse(tops.frontFirst.begin(), tops.frontFirst.end());
  return tops;
}

// The windows to describe, front-most first, each once. With an EWMH window
// manager: the override-redirect tops (menus and tooltips stack above
// managed windows and are not in its list), then its clients in its order.
// Without one: every top, as the client at or below it.
std::vector<Candidate> candidatesFrom(xcb_connection_t* c, const Atoms& atoms, xcb_window_t root,
                                      const TopLevels& tops) {
  const auto clientOf = findClients(c, atoms, tops.frontFirst);
  std::vector<Candidate> candidates;
  std::set<xcb_window_t> seen;
  auto add = [&](xcb_window_t client, xcb_window_t frame) {
    if (seen.insert(client).second) candidates.push_back({client, frame});
  };
  if (auto managed = managedClients(c, atoms, root)) {
    for (auto top : tops.frontFirst) {
      if (tops.overrideRedirect.contains(top)) add(top, top);
    }
    std::map<xcb_window_t, xcb_window_t> frameOf;
    for (const auto& [top, client] : clientOf) frameOf.emplace(client, top);
    for (auto client : *managed) {
      const auto f = frameOf.find(client);
      add(client, f != frameOf.end() ? f->second : client);
    }
  } else {
    for (auto top : tops.frontFirst) {
      const auto f = clientOf.find(top);
      add(f != clientOf.end() ? f->second : top, top);
    }
  }
  return candidates;
}

WindowRequests requestWindow(xcb_connection_t* c, const Atoms& atoms, xcb_window_t root, xcb_window_t w) {
  return {
      xcb_get_window_attributes(c, w),
      xcb_get_geometry(c, w),
      xcb_translate_coordinates(c, w, root, 0, 0),
      requestIfExists(c, w, atoms[kNetWmName]),
      requestProperty(c, w, XCB_ATOM_WM_NAME),
      requestProperty(c, w, XCB_ATOM_WM_CLASS),
      requestIfExists(c, w, atoms[kNetWmWindowType]),
      requestIfExists(c, w, atoms[kNetWmState]),
      requestIfExists(c, w, atoms[kNetWmDesktop]),
      requestIfExists(c, w, atoms[kNetWmPid]),
      requestProperty(c, w, XCB_ATOM_WM_CLIENT_MACHINE),
  };
}

// A property, when its atom exists at all (else it was not asked for).
std::optional<Property> optionalProperty(xcb_connection_t* c, const std::optional<xcb_get_property_cookie_t>& cookie,
                                         std::uint8_t format) {
  if (!cookie) return std::nullopt;
  return readProperty(collect(c, xcb_get_property_reply, *cookie), format);
}

// The first type this service knows wins: the list is in order of preference.
std::optional<WindowType> windowTypeOf(const Atoms& atoms, const std::optional<Property>& windowType) {
  if (!windowType) return std::nullopt;
  for (auto atom : windowType->longs) {
    if (const auto t = atoms.windowTypes.find(atom); t != atoms.windowTypes.end()) return t->second;
  }
  return std::nullopt;
}

// WM_NAME in the encoding its type names.
std::optional<TextProperty> wmNameText(const Atoms& atoms, const std::optional<Property>& wmName) {
  if (!wmName) return std::nullopt;
  const TextEncoding encoding = wmName->type == XCB_ATOM_STRING        ? TextEncoding::latin1
                                : wmName->type == atoms[kCompoundText] ? TextEncoding::compoundText
                                                                       : TextEncoding::utf8;
  return TextProperty{wmName->bytes, encoding, wmName->cut};
}

// What describing a window needs besides its own replies.
struct Listing {
  const Atoms& atoms;
  std::string hostName;
  std::optional<std::uint32_t> currentDesktop;
  bool excludingDesktopWindows = false;
  bool onScreenWindowsOnly = false;
};

// The window as the service lists it, from the replies to its requests; null
// when it went meanwhile, shows nothing, or the listing leaves it out.
std::shared_ptr<const X11Window> describeWindow(xcb_connection_t* c, const Candidate& candidate,
                                                const WindowRequests& r, const Listing& listing) {
  const Atoms& atoms = listing.atoms;
  // Collect every reply (in order) even for a window that turns out gone.
  auto attrs = collect(c, xcb_get_window_attributes_reply, r.attributes);
  auto geometry = collect(c, xcb_get_geometry_reply, r.geometry);
  auto position = collect(c, xcb_translate_coordinates_reply, r.position);
  auto netWmName = optionalProperty(c, r.netWmName, 8);
  auto wmName = readProperty(collect(c, xcb_get_property_reply, r.wmName), 8);
  auto wmClass = readProperty(collect(c, xcb_get_property_reply, r.wmClass), 8);
  auto windowType = optionalProperty(c, r.windowType, 32);
  auto wmState = optionalProperty(c, r.wmState, 32);
  auto desktop = optionalProperty(c, r.desktop, 32);
  auto pid = optionalProperty(c, r.pid, 32);
  auto clientMachine = readProperty(collect(c, xcb_get_property_reply, r.clientMachine), 8);
  if (!attrs || !geometry || !position || attrs.reply->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) return nullptr;

  const std::optional<WindowType> type = windowTypeOf(atoms, windowType);
  if (listing.excludingDesktopWindows && type == WindowType::desktop) return nullptr;
  const xcb_atom_t hiddenAtom = atoms[kNetWmStateHidden];
  const bool hidden = wmState && hiddenAtom != XCB_ATOM_NONE &&
                      std::find(wmState->longs.begin(), wmState->longs.end(), hiddenAtom) != wmState->longs.end();
  const bool onScreen =
      isOnScreen(attrs.reply->map_state == XCB_MAP_STATE_VIEWABLE, hidden, firstLong(desktop), listing.currentDesktop);
  if (listing.onScreenWindowsOnly && !onScreen) return nullptr;

  std::optional<WmClass> parsedClass;
  if (wmClass) parsedClass = parseWmClass(wmClass->bytes);
  std::optional<std::string> process;
  // A process id means something only on the machine the client runs on.
  const bool local = !clientMachine || clientMachine->bytes == listing.hostName;
  if (!parsedClass && local) {
    if (const auto p = firstLong(pid)) process = processName(*p);
  }
  std::optional<TextProperty> netWmNameText;
  if (netWmName) netWmNameText = TextProperty{netWmName->bytes, TextEncoding::utf8, netWmName->cut};

  auto window = std::make_shared<X11Window>();
  window->windowID = candidate.client;
  window->client = candidate.client;
  window->frameWindow = candidate.frame;
  window->windowLayer = windowLayer(type, attrs.reply->override_redirect != 0);
  window->isOnScreen = onScreen;
  window->frame = Rect{static_cast<double>(position.reply->dst_x), static_cast<double>(position.reply->dst_y),
                       static_cast<double>(geometry.reply->width), static_cast<double>(geometry.reply->height)};
  window->title = windowTitle(netWmNameText, wmNameText(atoms, wmName));
  window->owningApplication = owningApplication(parsedClass, process);
  return window;
}

// The window list: the atoms and the root's children (asked for in
// `first`), the windows to describe, then every window's questions sent
// before the first answer is read.
Result<std::vector<std::shared_ptr<const X11Window>>> windowsFrom(const Connection& connection,
                                                                  const WindowListRequests& first,
                                                                  bool excludingDesktopWindows,
                                                                  bool onScreenWindowsOnly) {
  xcb_connection_t* c = connection.get();
  const xcb_window_t root = connection.screen()->root;
  const auto atoms = collectAtoms(c, first.atoms);
  if (!atoms) {
    xcb_discard_reply(c, first.tree.sequence);
    return base::unexpected(lostConnection());
  }
  const auto tops = readTopLevels(c, first.tree);
  if (!tops) return base::unexpected(lostConnection());
  const std::vector<Candidate> candidates = candidatesFrom(c, *atoms, root, *tops);
  if (connection.broken()) return base::unexpected(lostConnection());

  const auto currentDesktopCookie = requestIfExists(c, root, (*atoms)[kNetCurrentDesktop]);
  std::vector<WindowRequests> requests;
  requests.reserve(candidates.size());
  for (const auto& candidate : candidates) requests.push_back(requestWindow(c, *atoms, root, candidate.client));
  const Listing listing{*atoms, localHostName(), firstLong(optionalProperty(c, currentDesktopCookie, 32)),
                        excludingDesktopWindows, onScreenWindowsOnly};

  std::vector<std::shared_ptr<const X11Window>> windows;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto window = describeWindow(c, candidates[i], requests[i], listing)) windows.push_back(std::move(window));
  }
  if (connection.broken()) return base::unexpected(lostConnection());
  return windows;
}

}  // namespace

bool isXwayland(const Connection& connection, std::span<const std::shared_ptr<const X11Display>> displays) {
  for (const auto& d : displays) {
    if (d && d->name.starts_with("XWAYLAND")) return true;
  }
  static constexpr char kExtension[] = "XWAYLAND";
  xcb_connection_t* c = connection.get();
  const auto reply = collect(c, xcb_query_extension_reply, xcb_query_extension(c, sizeof kExtension - 1, kExtension));
  return reply && reply.reply->present != 0;
}

Result<std::shared_ptr<const ShareableContent>> enumerateContent(const Connection& connection,
                                                                 bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                                                 bool withholdXwayland) {
  // The first questions about displays and windows in one round trip.
  xcb_connection_t* c = connection.get();
  const xcb_window_t root = connection.screen()->root;
  const MonitorRequests monitors = requestMonitors(c, root);
  const WindowListRequests windowList = requestWindowList(c, root);
  // The monitors' names travel with the windows' first questions.
  std::vector<FoundMonitor> found = readMonitors(c, root, monitors);
  auto windows = windowsFrom(connection, windowList, excludingDesktopWindows, onScreenWindowsOnly);
  auto displays = displaysFrom(connection, std::move(found));
  if (!displays) return base::unexpected(displays.error());
  if (!windows) return base::unexpected(windows.error());
  auto content = std::make_shared<ShareableContent>();
  if (withholdXwayland && isXwayland(connection, *displays)) {
    content->displaysWithheld =
        "the X server is Xwayland, whose screen shows none of the Wayland desktop's windows: "
        "its displays would capture black";
  } else {
    content->displays.assign(displays->begin(), displays->end());
  }
  content->windows.assign(windows->begin(), windows->end());
  return std::shared_ptr<const ShareableContent>(std::move(content));
}

}  // namespace vesk::platform::x11
