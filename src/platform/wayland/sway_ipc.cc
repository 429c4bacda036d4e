/*
 * Asks sway for its window tree over a Unix socket and flattens the JSON answer into a list of
 * windows, front-most first. querySwayWindows sends the get_tree request through swayRequest and
 * hands the reply text to parseSwayTree, where a Walker descends the tree and collects the views,
 * which are then sorted. Each request opens its own connection and fixes one deadline at its start
 * for connecting, sending and receiving. Nothing is kept between calls, and failures come back as
 * Error values.
 */
#include "platform/wayland/sway_ipc.h"

#include "base/unique_fd.h"
#include "platform/wayland_client/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace vesk::platform::wayland {

using wayland_client::connectUnixSocket;

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// Six magic bytes without a terminator, then a 4-byte length and a 4-byte type: 14 bytes in all.
constexpr std::size_t kHeaderSize = sizeof kMagic + 8;
// 64 MiB. The length comes from the peer, so it is held against this limit before memory for the
// reply is allocated.
constexpr std::uint32_t kLargestReply = 64u << 20;

// Waits until the descriptor is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // The cap keeps the value within poll's int; when a capped wait runs out, n is 0 and the loop
    // reads the clock again.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Tries to send first and waits just when the socket is full. MSG_NOSIGNAL turns a closed peer
// into an EPIPE failure instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Succeeds once exactly `size` bytes have arrived, however many pieces they come in; a size of 0
// succeeds without touching the socket.
bool receiveAll(int fd, char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLIN, deadline)) return false;
    } else {
      return false;  // closed or failed
    }
  }
  return true;
}

// find gives end() for a missing key and also for a node that is not an object, so these lookups
// do not throw on odd input.
std::optional<std::string> stringAt(const Json& node, const char* key) {
  const auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

double numberAt(const Json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool boolAt(const Json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into the parsed tree and holds while that tree lives. A key whose value is
// JSON null still gives a non-null pointer.
const Json* childAt(const Json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() ? &*it : nullptr;
}

struct Found {
  SwayWindow window;
  std::size_t focusRank = 0;  // visiting order along the focus lists: lower is more recent
};

struct Walker {
  std::vector<Found> found;
  std::size_t visited = 0;

  // Children of `node` ("nodes" and "floating_nodes"), most recently focused
  // first, as its "focus" list orders them; children it does not list follow
  // in tree order.
  static std::vector<std::pair<const Json*, bool>> childrenInFocusOrder(const Json& node) {
    std::vector<std::pair<const Json*, bool>> children;  // child, floating
    for (const char* key : {"floating_nodes", "nodes"}) {
      const Json* list = childAt(node, key);
      if (list == nullptr || !list->is_array()) continue;
      for (const Json& c : *list) {
        if (c.is_object()) children.emplace_back(&c, std::string_view(key) == "floating_nodes");
      }
    }
    const Json* focus = childAt(node, "focus");
    if (focus == nullptr || !focus->is_array()) return children;
    std::vector<std::pair<const Json*, bool>> ordered;
    for (const Json& id : *focus) {
      if (!id.is_number_integer()) continue;
      // Moves a listed child over once and nulls its slot, so a repeated id cannot place it twice.
      // With floating 7, tiled 3 and 5 and a focus list of [5, 7], the result is 5, 7, 3.
      for (auto& c : children) {
        if (c.first == nullptr) continue;  // already placed
        const Json* cid = childAt(*c.first, "id");
        if (cid != nullptr && cid->is_number_integer() && *cid == id) {
          ordered.push_back(c);
          c.first = nullptr;
          break;
        }
      }
    }
    for (const auto& c : children) {
      if (c.first != nullptr) ordered.push_back(c);
    }
    return ordered;
  }

  // Depth-first, passing the output's name and the hidden and floating marks down to the children.
  // Since children come in focus order, views are reached from most to least recently focused at
  // each level, which is what focusRank records.
  void walk(const Json& node, const std::string& output, bool scratchpad, bool floating) {
    const std::string type = stringAt(node, "type").value_or("");
    std::string out = output;
    bool hidden = scratchpad;
    if (type == "output") {
      out = stringAt(node, "name").value_or("");
      if (out == "__i3") hidden = true;  // holds the scratchpad
    } else if (type == "workspace" && stringAt(node, "name").value_or("") == "__i3_scratch") {
      hidden = true;
    }
    const auto children = childrenInFocusOrder(node);
    // A con with children is a split, not a window. The keys need just be present: an app_id of
    // null still marks a view, whose appId addView then takes from the X11 class.
    const bool isView = (type == "con" || type == "floating_con") && children.empty() &&
                        (childAt(node, "app_id") != nullptr || childAt(node, "window_properties") != nullptr ||
                         childAt(node, "shell") != nullptr);
    if (isView) {
      addView(node, out, hidden, floating);
      return;
    }
    // Once a container floats, everything inside it does too, even children from its "nodes" list.
    for (const auto& [child, childFloating] : children) walk(*child, out, hidden, floating || childFloating);
  }

  void addView(const Json& node, const std::string& output, bool hidden, bool floating) {
    const Json* id = childAt(node, "id");
    if (id == nullptr || !id->is_number_unsigned() || id->get<std::uint64_t>() > UINT32_MAX) return;
    Found f;
    f.focusRank = visited++;
    SwayWindow& w = f.window;
    w.id = static_cast<std::uint32_t>(id->get<std::uint64_t>());
    w.title = stringAt(node, "name");
    w.appId = stringAt(node, "app_id");
    if (!w.appId) {
      if (const Json* props = childAt(node, "window_properties"); props != nullptr && props->is_object()) {
        w.appId = stringAt(*props, "class");
      }
    }
    const Json* rect = childAt(node, "rect");
    const Json* inner = childAt(node, "window_rect");
    // Without a rect there is no place to report, so the view is left out; the rank it took leaves
    // a gap, which does not matter as ranks are just compared.
    if (rect == nullptr || !rect->is_object()) return;
    w.rect = Rect{numberAt(*rect, "x"), numberAt(*rect, "y"), numberAt(*rect, "width"), numberAt(*rect, "height")};
    // window_rect is relative to rect: a rect at 100,50 with a window_rect of 2,20 796x578 gives
    // 102,70 796x578. An empty or missing window_rect leaves the container's rect in use.
    if (inner != nullptr && inner->is_object() && numberAt(*inner, "width") > 0 && numberAt(*inner, "height") > 0) {
      // window_rect is the surface inside the container's borders and title.
      w.rect = Rect{w.rect.x + numberAt(*inner, "x"), w.rect.y + numberAt(*inner, "y"), numberAt(*inner, "width"),
                    numberAt(*inner, "height")};
    }
    w.visible = !hidden && boolAt(node, "visible");
    w.focused = boolAt(node, "focused");
    w.floating = floating || stringAt(node, "type").value_or("") == "floating_con";
    w.outputName = output;
    found.push_back(std::move(f));
  }
};

}  // namespace

Result<std::vector<SwayWindow>> parseSwayTree(std::string_view json) {
  const Json root = Json::parse(json.begin(), json.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object() || stringAt(root, "type").value_or("") != "root") {
    return base::unexpected(Error{"sway's window tree could not be read"});
  }
  Walker walker;
  walker.walk(root, "", false, false);
  // The first differing key decides: focused, visible, floating, then rank. Visible tiled rank 0,
  // hidden rank 1, focused rank 2 and visible floating rank 3 come out as ranks 2, 3, 0, 1.
  std::stable_sort(walker.found.begin(), walker.found.end(), [](const Found& a, const Found& b) {
    if (a.window.focused != b.window.focused) return a.window.focused;
    if (a.window.visible != b.window.visible) return a.window.visible;
    // Floating windows are stacked above the tiled ones of their workspace.
    if (a.window.visible && a.window.floating != b.window.floating) return a.window.floating;
    return a.focusRank < b.focusRank;
  });
  std::vector<SwayWindow> windows;
  windows.reserve(walker.found.size());
  for (auto& f : walker.found) windows.push_back(std::move(f.window));
  return windows;
}

Result<std::string> swayRequest(const std::string& socketPath, std::uint32_t type, std::string_view payload,
                                std::chrono::milliseconds timeout) {
  // Taken once: if connecting uses 300 of 1000 ms, 700 are left for everything after it.
  const auto deadline = Clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
    return base::unexpected(Error{"sway's IPC socket path \"" + socketPath + "\" is not usable"});
  }
  // Bounded like the rest: a sway that never accepts must not hold the
  // caller in connect(2).
  auto connected = connectUnixSocket(socketPath, deadline);
  if (!connected) {
    return base::unexpected(
        Error{"cannot connect to sway's IPC socket " + socketPath + ": " + connected.error().localizedDescription});
  }
  const base::UniqueFd fd = std::move(*connected);
  std::string message(kMagic, sizeof kMagic);
  const auto length = static_cast<std::uint32_t>(payload.size());
  // For get_tree with an empty payload the message is the bare 14-byte header, with length 0 and
  // type 4.
  message.append(reinterpret_cast<const char*>(&length), 4);  // the protocol uses the host's byte order
  message.append(reinterpret_cast<const char*>(&type), 4);
  message.append(payload);
  if (!sendAll(fd.get(), message.data(), message.size(), deadline)) {
    return base::unexpected(Error{"sway's IPC socket " + socketPath + " did not take the request"});
  }
  char header[kHeaderSize];
  if (!receiveAll(fd.get(), header, sizeof header, deadline) || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    return base::unexpected(Error{"sway's IPC socket " + socketPath + " gave no answer"});
  }
  std::uint32_t replyLength = 0;
  // Copied rather than cast, since the length sits at offset 6 of a char array, where a 4-byte
  // integer need not be aligned.
  std::memcpy(&replyLength, header + sizeof kMagic, 4);
  if (replyLength > kLargestReply) return base::unexpected(Error{"sway's IPC answer is too large"});
  std::string reply(replyLength, '\0');
  if (!receiveAll(fd.get(), reply.data(), reply.size(), deadline)) {
    return base::unexpected(Error{"sway's IPC answer was cut short"});
  }
  return reply;
}

Result<std::vector<SwayWindow>> querySwayWindows(const std::string& socketPath, std::chrono::milliseconds timeout) {
  auto tree = swayRequest(socketPath, kSwayGetTree, {}, timeout);
  if (!tree) return base::unexpected(tree.error());
  return parseSwayTree(*tree);
}

}  // namespace vesk::platform::wayland
