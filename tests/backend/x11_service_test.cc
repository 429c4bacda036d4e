// The X11 capture service against private Xvfb servers: connection errors,
// displays from RandR, windows the tests create themselves over XCB (with and
// without a window manager), and the service's threads and filters.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/pulse/pulse_audio_source.h"
#include "platform/x11/content_enumeration.h"
#include "platform/x11/x11_capture_service.h"
#include "platform/x11/x11_types.h"
#include "platform/x11/xcb_reply.h"
#include "x_server.h"

namespace vesk::platform::x11 {
namespace {

using namespace std::chrono_literals;
using backend::ScopedEnv;
using backend::XServer;
using backend::XServerOptions;

// The UTF-8 bytes of U+FFFD, the replacement character. The "invalid utf8" case expects one of
// them in place of the single stray byte 0xFF.
const std::string kFffd = "\xEF\xBF\xBD";

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
// void. A failed start therefore records the error text and hands back null, so callers must test
// the pointer before using it.
std::unique_ptr<XServer> startServer(const XServerOptions& options) {
  std::string error;
  auto server = XServer::start(options, &error);
  EXPECT_NE(server, nullptr) << error;
  return server;
}

// Polls until the condition holds; false when it still does not after `limit`.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition runs before the deadline is looked at, so it is tried at least once even with a
  // zero limit. A condition that turns true during a slow last try still counts as success.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A display number no server listens on (neither socket answers).
std::string unusedDisplay() {
  for (int n = 4321; n < 4400; ++n) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    bool answered = false;
    // Offset 1 leaves the first byte of sun_path zero, which on Linux names a socket in the
    // abstract namespace. Offset 0 gives the ordinary socket file. An X server may listen on
    // either, so a number is free only when both connects fail.
    for (std::size_t offset : {std::size_t{1}, std::size_t{0}}) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path + offset, path.data(), path.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // Abstract socket names are compared over their full length, so the length passed must end
      // right after the path. For ":4321" the path has 20 bytes, giving the offset of sun_path
      // plus 21 in the abstract case and plus 20 for the file. Once one socket has answered, the
      // short circuit skips the second connect.
      answered =
          answered || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr),
                                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size())) == 0;
      ::close(fd);
    }
    if (!answered) return std::string(":").append(std::to_string(n));
  }
  return ":4399";
}

// A client that makes and changes windows the way applications and window
// managers do. Its windows go away with it.
class TestClient {
 public:
  explicit TestClient(Connection connection) : connection_(std::move(connection)) {}

  static std::unique_ptr<TestClient> connect(const XServer& server) {
    auto connection = Connection::open(server.address());
    // The streamed part of a gtest assertion is evaluated only when it fails, so error() is not
    // called on a result that holds a connection. The check after it turns the failure into a null
    // client for the caller to assert on.
    EXPECT_TRUE(connection.has_value()) << connection.error().localizedDescription;
    if (!connection) return nullptr;
    return std::make_unique<TestClient>(std::move(connection).value());
  }

  xcb_connection_t* c() const { return connection_.get(); }
  xcb_window_t root() const { return connection_.screen()->root; }

  // Passing 0 for only_if_exists makes the server create the atom when it is new, so tests can use
  // made-up names such as _VESK_UNKNOWN_TYPE. Each call is a round trip, and a failed one gives
  // XCB_ATOM_NONE.
  xcb_atom_t atom(const std::string& name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c(), xcb_intern_atom(c(), 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // A new, unmapped InputOutput window on top of its siblings. With
  // usPosition, window managers keep the position asked for.
  xcb_window_t create(int x, int y, int width, int height, bool overrideRedirect = false,
                      xcb_window_t parent = XCB_NONE) {
    const xcb_window_t w = xcb_generate_id(c());
    // The protocol reads these values in ascending order of the mask bits: back pixel first, then
    // override-redirect. Another attribute has to be inserted at its bit's place, or the server
    // assigns the values to the wrong attributes.
    const std::uint32_t values[] = {connection_.screen()->black_pixel, overrideRedirect ? 1u : 0u};
    const bool ok = check(xcb_create_window_checked(
        c(), XCB_COPY_FROM_PARENT, w, parent == XCB_NONE ? root() : parent, static_cast<std::int16_t>(x),
        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, connection_.screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
        values));
    EXPECT_TRUE(ok) << "create_window";
    // WM_NORMAL_HINTS: flags USPosition | USSize, then x, y, width, height.
    std::vector<std::uint32_t> hints(18, 0);
    hints[0] = 1 | 2;
    hints[1] = static_cast<std::uint32_t>(x);
    hints[2] = static_cast<std::uint32_t>(y);
    hints[3] = static_cast<std::uint32_t>(width);
    hints[4] = static_cast<std::uint32_t>(height);
    // The hints are in place before create() returns, and so before a caller can map the window. A
    // window manager reads them when it takes a window over at map time, so setting them later
    // could leave it at a spot the manager chose.
    setLongs(w, "WM_NORMAL_HINTS", "WM_SIZE_HINTS", hints);
    return w;
  }

  // Format 8 counts in bytes, and the count comes from size() rather than from a terminator. That
  // lets values with embedded zero bytes, such as the two halves of WM_CLASS, reach the server
  // whole.
  bool setText(xcb_window_t w, const std::string& property, const std::string& type, const std::string& bytes) {
    return check(xcb_change_property_checked(c(), XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 8,
                                             static_cast<std::uint32_t>(bytes.size()), bytes.data()));
  }

  // Format 32 counts items, not bytes, so two values are sent with a length of 2. XCB takes them
  // as packed 32-bit integers on 64-bit machines too, unlike Xlib with its longs.
  bool setLongs(xcb_window_t w, const std::string& property, const std::string& type,
                const std::vector<std::uint32_t>& values) {
    return check(xcb_change_property_checked(c(), XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 32,
                                             static_cast<std::uint32_t>(values.size()), values.data()));
  }

  // These requests go through check(), which waits for the server's verdict. When one returns, the
  // server has processed it, and a different connection opened afterwards sees the effect. Under a
  // window manager a map request for an ordinary window is only redirected to the manager, so
  // tests there must also wait for the manager to act.
  bool map(xcb_window_t w) { return check(xcb_map_window_checked(c(), w)); }
  bool unmap(xcb_window_t w) { return check(xcb_unmap_window_checked(c(), w)); }
  bool destroy(xcb_window_t w) { return check(xcb_destroy_window_checked(c(), w)); }
  bool raise(xcb_window_t w) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    return check(xcb_configure_window_checked(c(), w, XCB_CONFIG_WINDOW_STACK_MODE, &above));
  }

  // A client message to the root, as pagers send them to the window manager.
  bool tellWindowManager(xcb_window_t w, const std::string& type, std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atom(type);
    std::copy(data.begin(), data.end(), event.data.data32);
    // With this mask the server passes the event to clients that selected substructure redirect or
    // notify on the root, which is where a window manager listens. Success means only that the
    // event was sent. The manager handles it later, so callers poll for the result.
    return check(xcb_send_event_checked(c(), 0, root(),
                                        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                        reinterpret_cast<const char*>(&event)));
  }

  // The 32-bit values of a property, empty when it is missing.
  std::vector<std::uint32_t> longs(xcb_window_t w, const std::string& property) {
    // The requested length is in 32-bit units, so up to 4096 values (16 KiB) are read. Any
    // property type is accepted, since the callers read atoms, windows and cardinals alike.
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c(), xcb_get_property(c(), 0, w, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
    if (!reply || reply->format != 32) return {};
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The value length is in bytes: 12 bytes make 3 values. The values are copied out because the
    // buffer belongs to the reply, which is freed on return.
    return std::vector<std::uint32_t>(v, v + xcb_get_property_value_length(reply.get()) / 4);
  }

  // Viewable means the window and all its ancestors are mapped. A client inside a frame is thus
  // not viewable until the frame is shown as well, which is more than its own map request having
  // gone through.
  bool viewable(xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(c(), xcb_get_window_attributes(c(), w), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  // The window's parent (XCB_NONE when it is gone).
  xcb_window_t parent(xcb_window_t w) {
    Reply<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(c(), xcb_query_tree(c(), w), nullptr));
    return reply ? reply->parent : XCB_NONE;
  }

  // Where the window's inside starts on the root, by adding up the offsets of
  // it and its ancestors: independent of TranslateCoordinates.
  std::pair<int, int> rootOrigin(xcb_window_t w) {
    // Each position is relative to the inside of the parent and points at the outer edge of the
    // border, so both the offset and the border width are added per level. With offsets (5, 25),
    // (3, 2) and (200, 150) and no borders the result is (208, 177). A window that disappears
    // during the walk gives -100000 for both, which no expected frame in these tests matches.
    int x = 0, y = 0;
    while (w != root() && w != XCB_NONE) {
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c(), xcb_get_geometry(c(), w), nullptr));
      if (!g) return {-100000, -100000};
      x += g->x + g->border_width;
      y += g->y + g->border_width;
      w = parent(w);
    }
    return {x, y};
  }

 private:
  // Waits for the server to process the request and records any X error as a non-fatal failure
  // with its code and request number. Callers that ignore the returned bool therefore still fail
  // their test. Those that cannot go on without the request assert on it.
  bool check(xcb_void_cookie_t cookie) {
    Reply<xcb_generic_error_t> error(xcb_request_check(c(), cookie));
    if (error) ADD_FAILURE() << "X error " << int{error->error_code} << " for request " << int{error->major_code};
    return error == nullptr;
  }

  Connection connection_;
};

// Windows in the enumeration's order, reduced to the given ids.
std::vector<xcb_window_t> orderOf(const std::vector<std::shared_ptr<const X11Window>>& windows,
                                  const std::set<xcb_window_t>& ids) {
  // Dropping other ids matters because the tests of a suite share one server, where frames, helper
  // windows or windows of other clients may exist. An id listed twice appears twice here, so
  // comparing with an expected order also reveals duplicates.
  std::vector<xcb_window_t> order;
  for (const auto& w : windows) {
    if (ids.contains(w->windowID)) order.push_back(w->windowID);
  }
  return order;
}

// Returns a shared pointer by value, so the record stays alive even when the list passed in is a
// temporary. An absent id gives null, which several tests use as the expected answer.
std::shared_ptr<const X11Window> find(const std::vector<std::shared_ptr<const X11Window>>& windows, xcb_window_t id) {
  for (const auto& w : windows) {
    if (w->windowID == id) return w;
  }
  return nullptr;
}

// A fixture with one server for the suite, and XAUTHORITY pointing at its
// cookie for each test.
template <bool kWindowManager>
class ServerTest : public ::testing::Test {
 protected:
  // Runs once before the first test of a suite. The tests of that suite then share the server and
  // whatever state they leave on it, so they look only at windows they created themselves. If the
  // start fails the pointer stays null and SetUp stops each test.
  static void SetUpTestSuite() {
    XServerOptions options;
    options.width = 1280;
    options.height = 720;
    options.windowManager = kWindowManager;
    server_ = startServer(options).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so server() is not dereferenced while
  // there is no server.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    auth_.emplace("XAUTHORITY", server_->authFile());
  }

  const XServer& server() const { return *server_; }

  // Opens a new connection for each call, so the answer reflects what the server holds and nothing
  // cached by the client that made the windows. Failures are recorded here and come back as an
  // empty list, which callers then see as missing windows.
  std::vector<std::shared_ptr<const X11Window>> windows(bool excludingDesktop, bool onScreenOnly) {
    auto connection = Connection::open(server_->address());
    EXPECT_TRUE(connection.has_value());
    if (!connection) return {};
    auto result = enumerateWindows(*connection, excludingDesktop, onScreenOnly);
    EXPECT_TRUE(result.has_value()) << result.error().localizedDescription;
    return result ? *result : std::vector<std::shared_ptr<const X11Window>>{};
  }

  // One variable per template argument, not per suite: the suites built on ServerTest<false> are
  // aliases of the same class and share it. This works because gtest finishes one suite, including
  // its teardown, before it sets up the next, so the pointer is deleted and cleared before it is
  // assigned again.
  static inline XServer* server_ = nullptr;
  // Held in an optional because the value is known only in SetUp, after the server has started.
  // gtest builds a fresh fixture for every test, so the variable is set anew each time.
  std::optional<ScopedEnv> auth_;
};

// --- Connections ---

using X11ConnectionTest = ServerTest<false>;

TEST_F(X11ConnectionTest, OpensWithTheServersCookie) {
  auto connection = Connection::open(server().address());
  ASSERT_TRUE(connection.has_value()) << connection.error().localizedDescription;
  EXPECT_FALSE(connection->broken());
  // The address carries no screen suffix, so the default screen 0 is expected. The sizes below are
  // the ones the fixture asked the server for.
  EXPECT_EQ(connection->screenNumber(), 0);
  EXPECT_EQ(connection->screen()->width_in_pixels, 1280);
  EXPECT_EQ(connection->screen()->height_in_pixels, 720);

  // The address's authority file is presented, not the environment's.
  {
    ScopedEnv wrong("XAUTHORITY", server().directory() + "/missing");
    EXPECT_TRUE(Connection::open(server().address()).has_value());
  }

  // Moving hands the connection over; the moved-from owner holds none.
  Connection moved = std::move(connection).value();
  EXPECT_FALSE(moved.broken());
  EXPECT_NE(moved.get(), nullptr);
}

TEST_F(X11ConnectionTest, ExplainsWhyItCannotConnect) {
  const std::string wrongCookieFile = server().directory() + "/wrong-cookie";
  {
    // The server's own file with the cookie's bytes flipped.
    std::FILE* in = std::fopen(server().authFile().c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::string bytes(4096, '\0');
    // Shrinks the buffer to the bytes actually read. The flip below counts back from the end, so
    // it would touch padding instead of the cookie if the string kept its 4096 bytes.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
    std::fclose(in);
    // The cookie is the last 16 bytes of the entry. Complementing changes every one of them but
    // keeps the length and the entry's header, so the entry still matches the display and it is
    // the server that turns the cookie down.
    for (std::size_t i = bytes.size() - 16; i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
    std::FILE* out = std::fopen(wrongCookieFile.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  const std::string unused = unusedDisplay();
  struct Case {
    const char* name;
    ServerAddress server;  // the display, as $DISPLAY names it, and the authority file
    std::string expected;  // the whole description
  };
  // A missing file, an unnamed file and a wrong cookie are expected to give the same sentence, so
  // one string serves all three cases.
  const std::string refused =
      "X server " + server().display() + " refused the connection: permission denied (authorization)";
  const std::vector<Case> cases{
      {"no DISPLAY", {"", server().authFile()}, "cannot open display: DISPLAY is not set"},
      {"nothing listens", {unused, server().authFile()}, "cannot connect to X server " + unused},
      {"not a display name",
       {"no-colon", server().authFile()},
       "cannot open display: invalid display name \"no-colon\""},
      {"no cookie file", {server().display(), server().directory() + "/missing"}, refused},
      {"no authority file named", {server().display(), ""}, refused},
      {"wrong cookie", {server().display(), wrongCookieFile}, refused},
      {"no screen 3",
       {server().display() + ".3", server().authFile()},
       "X server " + server().display() + ".3 has no screen 3"},
  };
  // The environment names the right cookie: the refusals come from the
  // addresses' files alone.
  ScopedEnv authority("XAUTHORITY", server().authFile());
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto connection = Connection::open(c.server);
    // The capture is ended before any assertion. A fatal one returns from the test, and would
    // otherwise leave stderr redirected for the tests that follow.
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(connection.has_value()) << c.name;
    EXPECT_EQ(connection.error().localizedDescription, c.expected) << c.name;
    // A refusal is found before xcb would print the server's reason.
    EXPECT_EQ(stderrText, "") << c.name;
  }
}

TEST_F(X11ConnectionTest, NoticesWhenTheServerGoes) {
  // A server of its own, because stopping the suite's shared one would break the other tests. The
  // options are the defaults, since the size plays no part here.
  auto own = startServer({});
  ASSERT_NE(own, nullptr);
  ScopedEnv authority("XAUTHORITY", own->authFile());
  auto connection = Connection::open(own->address());
  ASSERT_TRUE(connection.has_value());
  own.reset();  // stops the server
  // XCB learns that the peer has gone only when it reads or writes, so a request with a reply is
  // forced first. Without it broken() could still be false right after the server stops.
  Reply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(connection->get(), xcb_get_input_focus(connection->get()), nullptr));
  EXPECT_EQ(focus, nullptr);
  EXPECT_TRUE(connection->broken());
  // On a dead connection the enumeration must return an error. An empty list would look like a
  // screen without windows.
  auto windows = enumerateWindows(*connection, false, false);
  ASSERT_FALSE(windows.has_value());
  EXPECT_EQ(windows.error().localizedDescription, "lost the connection to the X server");
}

// --- Displays ---

using X11DisplayTest = ServerTest<false>;

TEST_F(X11DisplayTest, OneMonitorIsOneDisplayNamedByItsOutput) {
  auto connection = Connection::open(server().address());
  ASSERT_TRUE(connection.has_value());
  auto displays = enumerateDisplays(*connection);
  ASSERT_TRUE(displays.has_value());
  ASSERT_EQ(displays->size(), 1u);
  const X11Display& d = *displays->front();
  EXPECT_EQ(d.width, 1280);
  EXPECT_EQ(d.height, 720);
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.y, 0);
  EXPECT_EQ(d.root, connection->screen()->root);
  EXPECT_FALSE(d.name.empty());

  // The id is one of the screen's RandR outputs, not the root.
  xcb_connection_t* c = connection->get();
  // Asks for the current resources, which the server answers from what it knows without probing
  // the hardware again. The result serves as an independent list of valid output ids to compare
  // with.
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, connection->screen()->root), nullptr));
  ASSERT_NE(resources, nullptr);
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
  const std::set<std::uint32_t> outputIds(
      outputs, outputs + xcb_randr_get_screen_resources_current_outputs_length(resources.get()));
  EXPECT_TRUE(outputIds.contains(d.displayID)) << d.displayID;

  // Another connection (as another process would) sees the same id.
  auto other = Connection::open(server().address());
  ASSERT_TRUE(other.has_value());
  auto again = enumerateDisplays(*other);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front()->displayID, d.displayID);
}

TEST(X11DisplayLayoutTest, MonitorsInRandrOrderWithThePrimaryFirst) {
  auto server = startServer({});
  ASSERT_NE(server, nullptr);
  ScopedEnv authority("XAUTHORITY", server->authFile());
  auto client = TestClient::connect(*server);
  ASSERT_NE(client, nullptr);
  // Two monitors without outputs, the second one primary: RandR lists them
  // ahead of the output's own monitor. (xcb's SetMonitor request comes out
  // too long with libxcb 1.15, so xrandr makes them.)
  auto addMonitor = [&](const std::string& name, bool primary, const std::string& geometry) {
    // In xrandr a leading asterisk marks the monitor as primary, and the single quotes keep the
    // shell from expanding it. The geometry is width/mm x height/mm + x + y, so
    // "400/100x300/100+100+50" is 400 by 300 pixels at (100, 50). The final "none" means that no
    // output belongs to the monitor.
    const std::string command = "DISPLAY=" + server->display() + " xrandr --setmonitor " + (primary ? "'*" : "'") +
                                name + "' " + geometry + " none >>" + server->directory() + "/xrandr.log 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // RandR identifies a monitor by the atom of its name, so interning the same string gives the
    // id that the display is expected to carry.
    return client->atom(name);
  };
  const xcb_atom_t side = addMonitor("vesk-side", false, "400/100x300/100+100+50");
  const xcb_atom_t left = addMonitor("vesk-left", true, "512/100x768/100+0+0");

  auto connection = Connection::open(server->address());
  ASSERT_TRUE(connection.has_value());
  xcb_connection_t* c = connection->get();
  // The last argument asks for active monitors only. The names are then fetched by atom and copied
  // with an explicit length, because X replies do not terminate strings with a zero.
  Reply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection->screen()->root, 1), nullptr));
  ASSERT_NE(monitors, nullptr);
  std::vector<std::string> randrOrder;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, it.data->name), nullptr));
    randrOrder.emplace_back(xcb_get_atom_name_name(name.get()),
                            static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
  }
  // The two monitors made above plus the one belonging to the server's own output.
  ASSERT_EQ(randrOrder.size(), 3u);

  auto displays = enumerateDisplays(*connection);
  ASSERT_TRUE(displays.has_value());
  ASSERT_EQ(displays->size(), 3u);
  // The primary first, the others as RandR has them.
  std::vector<std::string> expected{"vesk-left"};
  // The expected order is built from RandR's answer instead of being written down. The test thus
  // fixes only that the primary moves to the front and the rest keep their order, not which order
  // a given server version reports.
  for (const auto& name : randrOrder) {
    if (name != "vesk-left") expected.push_back(name);
  }
  std::vector<std::string> names;
  for (const auto& d : *displays) names.push_back(d->name);
  EXPECT_EQ(names, expected);

  const X11Display& primary = *displays->at(0);
  EXPECT_EQ(primary.displayID, left);  // no output: named by its name atom
  EXPECT_EQ(primary.width, 512);
  EXPECT_EQ(primary.height, 768);
  // This one is looked up by name because its index depends on RandR's order. Only the primary has
  // a fixed place, at the front.
  for (const auto& d : *displays) {
    if (d->name == "vesk-side") {
      EXPECT_EQ(d->displayID, side);
      EXPECT_EQ(d->x, 100);
      EXPECT_EQ(d->y, 50);
      EXPECT_EQ(d->width, 400);
      EXPECT_EQ(d->height, 300);
    }
  }
}

TEST(X11DisplayLayoutTest, WithoutRandrTheWholeScreenIsTheDisplay) {
  XServerOptions options;
  options.width = 800;
  options.height = 600;
  options.disabledExtensions = {"RANDR"};
  auto server = startServer(options);
  ASSERT_NE(server, nullptr);
  ScopedEnv authority("XAUTHORITY", server->authFile());
  auto connection = Connection::open(server->address());
  ASSERT_TRUE(connection.has_value());
  // Confirms the premise first: if the server still offered RandR, the checks below would exercise
  // the monitor path instead of the fallback.
  ASSERT_FALSE(xcb_get_extension_data(connection->get(), &xcb_randr_id)->present);
  auto displays = enumerateDisplays(*connection);
  ASSERT_TRUE(displays.has_value());
  ASSERT_EQ(displays->size(), 1u);
  // With no outputs and no monitor atoms to take an id from, the root window's own id stands for
  // the display.
  EXPECT_EQ(displays->front()->displayID, connection->screen()->root);
  EXPECT_EQ(displays->front()->width, 800);
  EXPECT_EQ(displays->front()->height, 600);
}

// --- Windows without a window manager ---

using X11WindowTest = ServerTest<false>;

TEST_F(X11WindowTest, DescribesWindowsFromTheirProperties) {
  auto client = TestClient::connect(server());
  ASSERT_NE(client, nullptr);
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  // Linux keeps at most 15 characters of a process name, so the expected name is cut the same way.
  // A program called x11_service_test, with 16 characters, would appear as x11_service_tes.
  const std::string ownName = std::string(program_invocation_short_name).substr(0, 15);
  // One window with its expected record. Empty optionals mean that no title or no application may
  // be reported. The trailing members have defaults so that a case names just what differs from a
  // mapped, managed-style window on layer 0, and id is filled in when the window is created.
  struct Spec {
    const char* name;
    std::function<void(TestClient&, xcb_window_t)> setup;
    std::optional<std::string> title;
    std::optional<RunningApplication> app;
    std::int64_t layer = 0;
    bool mapped = true;
    bool overrideRedirect = false;
    xcb_window_t id = XCB_NONE;
  };
  std::vector<Spec> specs{
      {"utf8 name and class",
       [](TestClient& t, xcb_window_t w) {
         // The UTF-8 property must win over WM_NAME, which is set to "ignored" to prove it. The
         // literal is split after \x9C because a hex escape takes every hex digit that follows,
         // and the b and e of "ber" would be swallowed.
         t.setText(w, "_NET_WM_NAME", "UTF8_STRING",
                   "\xC3\x9C"
                   "ber \xE2\x98\x83");
         t.setText(w, "WM_NAME", "STRING", "ignored");
         // The explicit length keeps both zero-terminated parts: 6 bytes of instance and 6 bytes
         // of class make 12. Built from the literal alone, the string would end at the first zero.
         // Both parts go into the identifier, while the class alone becomes the application name.
         t.setText(w, "WM_CLASS", "STRING", std::string("alpha\0Alpha\0", 12));
       },
       "\xC3\x9C"
       "ber \xE2\x98\x83",
       RunningApplication{"x11.alpha.Alpha", "Alpha"}},
      {"latin1 WM_NAME", [](TestClient& t, xcb_window_t w) { t.setText(w, "WM_NAME", "STRING", "caf\xE9"); },
       "caf\xC3\xA9", std::nullopt},
      {"invalid utf8", [](TestClient& t, xcb_window_t w) { t.setText(w, "_NET_WM_NAME", "UTF8_STRING", "bad\xFF"); },
       "bad" + kFffd, std::nullopt},
      {"utf8 typed STRING",
       [](TestClient& t, xcb_window_t w) { t.setText(w, "_NET_WM_NAME", "STRING", "\xE2\x98\x83 snow"); },
       "\xE2\x98\x83 snow", std::nullopt},
      {"compound text",
       [](TestClient& t, xcb_window_t w) {
         // ESC - L selects ISO 8859-5 for the high bytes, so BF E0 D8 are three Cyrillic letters.
         // ESC % G switches to UTF-8 for the snowman, and ESC % @ switches back. The converter has
         // to follow both kinds of switch inside one string.
         t.setText(w, "WM_NAME", "COMPOUND_TEXT", "\x1B-L\xBF\xE0\xD8 \x1B%G\xE2\x98\x83\x1B%@");
       },
       "\xD0\x9F\xD1\x80\xD0\xB8 \xE2\x98\x83", std::nullopt},
      // Titles are read up to 64 KiB; one cut inside a character loses that
      // character (no U+FFFD at the end).
      {"utf8 title cut at 64 KiB",
       [](TestClient& t, xcb_window_t w) {
         // The limit is 65536 bytes. After 65535 letters only E2, the first byte of the three-byte
         // euro sign, still fits, and that fragment must vanish and not turn into a replacement
         // character.
         t.setText(w, "_NET_WM_NAME", "UTF8_STRING", std::string(65535, 'a') + "\xE2\x82\xAC tail");
       },
       std::string(65535, 'a'), std::nullopt},
      {"compound text title cut at 64 KiB",
       [](TestClient& t, xcb_window_t w) {
         // The letter and the four-byte escape take 5 bytes, and 32766 two-byte characters take
         // 65532, which makes 65537. The cut at 65536 leaves half of the last character, so 32765
         // whole ones remain in the expected title.
         std::string text = "x\x1B$(B";
         for (int k = 0; k < 32766; ++k) text += "\x46\x7C";  // 日, one byte more than is read
         t.setText(w, "WM_NAME", "COMPOUND_TEXT", text);
       },
       [] {
         std::string title = "x";
         for (int k = 0; k < 32765; ++k) title += "\xE6\x97\xA5";
         return title;
       }(),
       std::nullopt},
      {"dock",
       [](TestClient& t, xcb_window_t w) {
         t.setText(w, "_NET_WM_NAME", "UTF8_STRING", "panel");
         // The window type decides the layer: a dock is expected on layer 1, above normal windows
         // at 0.
         t.setLongs(w, "_NET_WM_WINDOW_TYPE", "ATOM", {t.atom("_NET_WM_WINDOW_TYPE_DOCK")});
       },
       "panel", std::nullopt, 1},
      {"desktop",
       [](TestClient& t, xcb_window_t w) {
         // The type property is a list in order of preference. The first entry is one the service
         // cannot know, so it must go on to the second, which puts the window on the desktop
         // layer, -1.
         t.setLongs(w, "_NET_WM_WINDOW_TYPE", "ATOM",
                    {t.atom("_VESK_UNKNOWN_TYPE"), t.atom("_NET_WM_WINDOW_TYPE_DESKTOP")});
       },
       std::nullopt, std::nullopt, -1},
      {"process name without class",
       [pid](TestClient& t, xcb_window_t w) { t.setLongs(w, "_NET_WM_PID", "CARDINAL", {pid}); }, std::nullopt,
       RunningApplication{"x11.process." + ownName, ownName}},
      {"another machine's process",
       [pid](TestClient& t, xcb_window_t w) {
         // A process id means something only on the machine it came from. This one belongs to a
         // running local process, yet with a foreign WM_CLIENT_MACHINE no application may be
         // derived from it.
         t.setLongs(w, "_NET_WM_PID", "CARDINAL", {pid});
         t.setText(w, "WM_CLIENT_MACHINE", "STRING", "elsewhere.invalid");
       },
       std::nullopt, std::nullopt},
      {"untitled", [](TestClient&, xcb_window_t) {}, std::nullopt, std::nullopt},
      {"unmapped", [](TestClient& t, xcb_window_t w) { t.setText(w, "WM_NAME", "STRING", "hidden"); }, "hidden",
       std::nullopt, 0, false},
      {"override-redirect", [](TestClient& t, xcb_window_t w) { t.setText(w, "WM_NAME", "STRING", "popup"); }, "popup",
       std::nullopt, 3, true, true},
  };
  std::set<xcb_window_t> ids;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    auto& s = specs[i];
    // Position and size differ for each index, so a record mixed up with a neighbour's shows as a
    // wrong frame. For index 2 the window lies at (84, 51) and measures 302 by 198. The checks
    // below repeat the same formulas and must change with them.
    const int x = 10 + 37 * static_cast<int>(i), y = 5 + 23 * static_cast<int>(i);
    s.id = client->create(x, y, 300 + static_cast<int>(i), 200 - static_cast<int>(i), s.overrideRedirect);
    // The properties are set before the window is mapped, as applications do, and the returned id
    // is stored in the case so that later loops can find its record.
    s.setup(*client, s.id);
    if (s.mapped) {
      ASSERT_TRUE(client->map(s.id));
    }
    ids.insert(s.id);
  }

  const auto all = windows(false, false);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& s = specs[i];
    const auto w = find(all, s.id);
    ASSERT_NE(w, nullptr) << s.name;
    // Without a window manager nothing is reparented, so the client and the top-level window that
    // frames it are the same.
    EXPECT_EQ(w->client, s.id) << s.name;
    EXPECT_EQ(w->frameWindow, s.id) << s.name;
    EXPECT_EQ(w->title, s.title) << s.name;
    EXPECT_EQ(w->owningApplication.has_value(), s.app.has_value()) << s.name;
    // Compares the contents only when both sides have an application. A mismatch in presence has
    // already been reported by the line above and must not lead to dereferencing an empty
    // optional.
    if (w->owningApplication && s.app) {
      EXPECT_EQ(w->owningApplication->bundleIdentifier, s.app->bundleIdentifier) << s.name;
      EXPECT_EQ(w->owningApplication->applicationName, s.app->applicationName) << s.name;
    }
    EXPECT_EQ(w->windowLayer, s.layer) << s.name;
    EXPECT_EQ(w->isOnScreen, s.mapped) << s.name;
    EXPECT_EQ(w->frame.x, 10 + 37 * static_cast<double>(i)) << s.name;
    EXPECT_EQ(w->frame.y, 5 + 23 * static_cast<double>(i)) << s.name;
    EXPECT_EQ(w->frame.width, 300 + static_cast<double>(i)) << s.name;
    EXPECT_EQ(w->frame.height, 200 - static_cast<double>(i)) << s.name;
  }

  // Newest on top: front-most first is the reverse of creation.
  std::vector<xcb_window_t> expected;
  for (auto it = specs.rbegin(); it != specs.rend(); ++it) expected.push_back(it->id);
  EXPECT_EQ(orderOf(all, ids), expected);

  // Raising the oldest puts it in front.
  ASSERT_TRUE(client->raise(specs.front().id));
  // The old entry is erased before the id is inserted at the front. The other way round, find
  // would hit the new front entry and remove that one.
  expected.erase(std::find(expected.begin(), expected.end(), specs.front().id));
  expected.insert(expected.begin(), specs.front().id);
  EXPECT_EQ(orderOf(windows(false, false), ids), expected);

  // The filters: off-screen windows and desktop windows.
  const auto onScreen = windows(false, true);
  const auto noDesktop = windows(true, false);
  for (const auto& s : specs) {
    // The two filters are independent: the unmapped window drops out of the first list only, the
    // desktop window out of the second only.
    EXPECT_EQ(find(onScreen, s.id) != nullptr, s.mapped) << s.name;
    EXPECT_EQ(find(noDesktop, s.id) != nullptr, s.layer != -1) << s.name;
  }
}

TEST_F(X11WindowTest, FindsTheClientInsideAFrame) {
  auto client = TestClient::connect(server());
  ASSERT_NE(client, nullptr);
  // A frame as a window manager makes one: the client two levels down, and
  // only the client carries WM_STATE.
  const xcb_window_t frame = client->create(200, 150, 420, 330);
  const xcb_window_t inner = client->create(3, 2, 410, 320, false, frame);
  const xcb_window_t app = client->create(5, 25, 400, 300, false, inner);
  // The values are NormalState and no icon window. The presence of WM_STATE is what marks the
  // client, so the enumeration must look below the frame until it finds it.
  ASSERT_TRUE(client->setLongs(app, "WM_STATE", "WM_STATE", {1, 0}));
  ASSERT_TRUE(client->setText(app, "_NET_WM_NAME", "UTF8_STRING", "framed"));
  for (auto w : {app, inner, frame}) ASSERT_TRUE(client->map(w));

  const auto all = windows(false, true);
  // The frame and the container between must not show up as windows in their own right, or the
  // same content would be listed more than once.
  EXPECT_EQ(find(all, frame), nullptr);
  EXPECT_EQ(find(all, inner), nullptr);
  const auto w = find(all, app);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->frameWindow, frame);
  EXPECT_EQ(w->title, "framed");
  EXPECT_TRUE(w->isOnScreen);
  // The sums of the three offsets: 200 + 3 + 5 = 208 across and 150 + 2 + 25 = 177 down. The size
  // is the client's own, not the frame's 420 by 330.
  EXPECT_EQ(w->frame.x, 208);
  EXPECT_EQ(w->frame.y, 177);
  EXPECT_EQ(w->frame.width, 400);
  EXPECT_EQ(w->frame.height, 300);

  // Unmapping the frame takes the client off screen though it stays mapped.
  ASSERT_TRUE(client->unmap(frame));
  // Asks without the on-screen filter, because the window is now off screen and would otherwise be
  // left out of the list instead of being reported with the flag cleared.
  const auto after = find(windows(false, false), app);
  ASSERT_NE(after, nullptr);
  EXPECT_FALSE(after->isOnScreen);
}

TEST_F(X11WindowTest, ManyWindowsComingAndGoingAreNeverAnError) {
  auto client = TestClient::connect(server());
  ASSERT_NE(client, nullptr);
  // Windows that exist throughout the test. Every enumeration must find all of them, whatever the
  // other client does in the meantime.
  std::set<xcb_window_t> steady;
  for (int i = 0; i < 100; ++i) {
    const xcb_window_t w = client->create(i, i, 240, 160);
    client->setText(w, "_NET_WM_NAME", "UTF8_STRING", "steady " + std::to_string(i));
    client->map(w);
    steady.insert(w);
  }
  const auto started = std::chrono::steady_clock::now();
  const auto all = windows(false, true);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(orderOf(all, steady).size(), 100u);
  // A handful of round trips, not a few per window (generous for slow builds).
  EXPECT_LT(took, 2s);

  // Another client creates and destroys windows as fast as it can meanwhile.
  auto churner = TestClient::connect(server());
  ASSERT_NE(churner, nullptr);
  std::atomic<bool> stop{false};
  // The thread uses only its own client, while the main thread opens separate connections. Windows
  // can therefore disappear between the moment the tree is listed and the moment their properties
  // are queried.
  std::thread churn([&] {
    while (!stop) {
      std::vector<xcb_window_t> batch;
      for (int i = 0; i < 20; ++i) {
        batch.push_back(churner->create(0, 0, 50, 50));
        churner->map(batch.back());
      }
      for (auto w : batch) churner->destroy(w);
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto connection = Connection::open(server().address());
    ASSERT_TRUE(connection.has_value());
    auto result = enumerateWindows(*connection, false, false);
    ASSERT_TRUE(result.has_value()) << result.error().localizedDescription;
    // Errors for windows that have just gone must be skipped without losing any of the steady ones
    // or failing the whole call. How many of the churning windows appear is left open, as it
    // depends on timing.
    EXPECT_EQ(orderOf(*result, steady).size(), 100u);
  }
  // Must come before join: the thread leaves its loop only when it sees the flag, after finishing
  // its current batch of 20.
  stop = true;
  churn.join();
}

// --- Windows under a window manager ---

using X11ManagedWindowTest = ServerTest<true>;

// Creates titled windows at the given spots, maps them and waits until the
// window manager lists and shows each one.
std::vector<xcb_window_t> mapManaged(TestClient& client, const std::vector<std::pair<int, int>>& spots) {
  std::vector<xcb_window_t> created;
  // One window at a time, waiting for each before making the next. The stacking order then follows
  // the creation order, which the callers rely on when they expect the last window in front.
  for (std::size_t i = 0; i < spots.size(); ++i) {
    const xcb_window_t w = client.create(spots[i].first, spots[i].second, 320, 240);
    client.setText(w, "_NET_WM_NAME", "UTF8_STRING", "managed " + std::to_string(i));
    client.setText(w, "WM_CLASS", "STRING", std::string("managed\0Managed\0", 16));
    client.map(w);
    // Both conditions are needed. The client list and the mapping of the frame are separate steps
    // of the manager, and enumerating between them could find a window that is listed but not yet
    // shown, or the reverse.
    const bool managed = waitFor([&] {
      const auto list = client.longs(client.root(), "_NET_CLIENT_LIST_STACKING");
      return client.viewable(w) && std::find(list.begin(), list.end(), w) != list.end();
    });
    EXPECT_TRUE(managed) << "window " << i << " was not managed (viewable " << client.viewable(w) << ", WM_STATE "
                         << client.longs(w, "WM_STATE").size() << " values)";
    created.push_back(w);
  }
  return created;
}

TEST_F(X11ManagedWindowTest, ListsClientsFrontMostFirstWithTheirRootFrames) {
  auto client = TestClient::connect(server());
  ASSERT_NE(client, nullptr);
  const auto ids = mapManaged(*client, {{40, 60}, {400, 80}, {200, 300}});
  const std::set<xcb_window_t> idSet(ids.begin(), ids.end());

  const auto all = windows(false, true);
  // The newest window is on top, so the front-most-first list is the reverse of the creation
  // order.
  EXPECT_EQ(orderOf(all, idSet), (std::vector<xcb_window_t>{ids[2], ids[1], ids[0]}));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto w = find(all, ids[i]);
    ASSERT_NE(w, nullptr);
    // The client, not the window manager's frame, which is a root child.
    EXPECT_EQ(w->windowID, ids[i]);
    EXPECT_NE(w->frameWindow, ids[i]);
    EXPECT_EQ(client->parent(w->frameWindow), client->root());
    EXPECT_NE(client->parent(ids[i]), client->root());
    EXPECT_EQ(w->title, "managed " + std::to_string(i));
    ASSERT_TRUE(w->owningApplication.has_value());
    EXPECT_EQ(w->owningApplication->applicationName, "Managed");
    EXPECT_EQ(w->windowLayer, 0);  // no type: a normal window
    EXPECT_TRUE(w->isOnScreen);
    // The offset inside the frame depends on the manager's decorations, so the expected position
    // is measured on the server and not written down as a number. The size stays the 320 by 240
    // that the client asked for.
    const auto [x, y] = client->rootOrigin(ids[i]);
    EXPECT_EQ(w->frame.x, x);
    EXPECT_EQ(w->frame.y, y);
    EXPECT_EQ(w->frame.width, 320);
    EXPECT_EQ(w->frame.height, 240);
  }

  // Activating the oldest (as a pager does) brings it to the front.
  ASSERT_TRUE(client->tellWindowManager(ids[0], "_NET_ACTIVE_WINDOW", {2, 0, 0, 0, 0}));
  // Only the activated window moves; the other two keep their order behind it. The first value of
  // the message, 2, says that the request comes from a pager, which managers tend to obey more
  // readily than one from an application.
  const std::vector<xcb_window_t> raised{ids[0], ids[2], ids[1]};
  EXPECT_TRUE(waitFor([&] { return orderOf(windows(false, true), idSet) == raised; }))
      << "the activated window did not come to the front";
}

TEST_F(X11ManagedWindowTest, MinimisedAndOtherDesktopWindowsAreNotOnScreen) {
  auto client = TestClient::connect(server());
  ASSERT_NE(client, nullptr);
  const auto ids = mapManaged(*client, {{50, 50}, {300, 200}, {500, 100}});
  const xcb_window_t minimised = ids[0], elsewhere = ids[1], sticky = ids[2];

  // WM_CHANGE_STATE IconicState: minimise.
  ASSERT_TRUE(client->tellWindowManager(minimised, "WM_CHANGE_STATE", {3, 0, 0, 0, 0}));
  // _NET_WM_DESKTOP: to the third desktop, and to all of them.
  ASSERT_TRUE(client->tellWindowManager(elsewhere, "_NET_WM_DESKTOP", {2, 2, 0, 0, 0}));
  ASSERT_TRUE(client->tellWindowManager(sticky, "_NET_WM_DESKTOP", {0xFFFFFFFF, 2, 0, 0, 0}));
  // The manager handles the three messages in its own time, so the test waits until it has written
  // all the properties. A property that is still missing reads as an empty vector and compares
  // unequal, which keeps the wait going.
  EXPECT_TRUE(waitFor([&] {
    const auto desktop = client->longs(elsewhere, "_NET_WM_DESKTOP");
    const auto all = client->longs(sticky, "_NET_WM_DESKTOP");
    const auto state = client->longs(minimised, "_NET_WM_STATE");
    const xcb_atom_t hidden = client->atom("_NET_WM_STATE_HIDDEN");
    return desktop == std::vector<std::uint32_t>{2} && all == std::vector<std::uint32_t>{0xFFFFFFFF} &&
           std::find(state.begin(), state.end(), hidden) != state.end();
  })) << "the window manager did not apply the requests";

  // Without the filter all three are still listed and only the flag tells them apart. A window on
  // all desktops counts as on screen. The filtered list below must agree with the flags.
  const auto all = windows(false, false);
  for (auto [id, expected] : {std::pair{minimised, false}, std::pair{elsewhere, false}, std::pair{sticky, true}}) {
    const auto w = find(all, id);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->isOnScreen, expected) << id;
  }
  const auto onScreen = windows(false, true);
  EXPECT_EQ(find(onScreen, minimised), nullptr);
  EXPECT_EQ(find(onScreen, elsewhere), nullptr);
  EXPECT_NE(find(onScreen, sticky), nullptr);
}

TEST_F(X11ManagedWindowTest, DocksAndOverrideRedirectWindowsHaveTheirOwnLayers) {
  auto client = TestClient::connect(server());
  ASSERT_NE(client, nullptr);
  // A strip along the lower edge of the 1280 by 720 screen: 680 + 40 = 720.
  const xcb_window_t dock = client->create(0, 680, 1280, 40);
  client->setLongs(dock, "_NET_WM_WINDOW_TYPE", "ATOM", {client->atom("_NET_WM_WINDOW_TYPE_DOCK")});
  client->setText(dock, "_NET_WM_NAME", "UTF8_STRING", "dock");
  client->map(dock);
  // Override-redirect windows bypass the manager, so they are absent from its client list and have
  // to be found in the window tree. The menu's type gives layer 2, while the tip has no type and
  // takes layer 3 for being override-redirect.
  const xcb_window_t menu = client->create(600, 300, 150, 200, true);
  client->setLongs(menu, "_NET_WM_WINDOW_TYPE", "ATOM", {client->atom("_NET_WM_WINDOW_TYPE_POPUP_MENU")});
  client->map(menu);
  const xcb_window_t tip = client->create(640, 310, 80, 20, true);
  client->map(tip);
  const auto normal = mapManaged(*client, {{100, 100}}).front();
  // mapManaged waits just for the windows it makes. The dock was mapped on its own, so it needs
  // its own wait before the enumeration.
  ASSERT_TRUE(waitFor([&] {
    const auto list = client->longs(client->root(), "_NET_CLIENT_LIST_STACKING");
    return std::find(list.begin(), list.end(), dock) != list.end();
  }));

  const auto all = windows(false, true);
  const std::map<xcb_window_t, std::int64_t> expectedLayers{{dock, 1}, {menu, 2}, {tip, 3}, {normal, 0}};
  for (const auto& [id, layer] : expectedLayers) {
    const auto w = find(all, id);
    ASSERT_NE(w, nullptr) << id;
    EXPECT_EQ(w->windowLayer, layer) << id;
  }
  // Override-redirect windows are above everything the manager stacks.
  const auto order = orderOf(all, {dock, menu, tip, normal});
  // The size is asserted first because the next line takes two elements from the front without
  // checking. Menu and tip are compared as a set, leaving their order between themselves open.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(std::set<xcb_window_t>(order.begin(), order.begin() + 2), (std::set<xcb_window_t>{menu, tip}));
}

TEST(X11WindowManagerExitTest, FallsBackToTheWindowTreeWhenTheManagerIsGone) {
  // Has its own server, since the test takes the window manager away and leaves false properties
  // on the root.
  XServerOptions options;
  options.windowManager = true;
  auto server = startServer(options);
  ASSERT_NE(server, nullptr);
  ScopedEnv authority("XAUTHORITY", server->authFile());
  auto client = TestClient::connect(*server);
  ASSERT_NE(client, nullptr);
  const auto ids = mapManaged(*client, {{10, 10}, {200, 200}});
  const std::set<xcb_window_t> idSet(ids.begin(), ids.end());
  server->stopWindowManager();
  // The manager's save-set hands the clients back to the root.
  ASSERT_TRUE(
      waitFor([&] { return client->parent(ids[0]) == client->root() && client->parent(ids[1]) == client->root(); }));
  // A manager that died without cleaning up leaves its announcement and its
  // lists behind: a check window that does not name itself, a stale list.
  ASSERT_TRUE(client->setLongs(client->root(), "_NET_SUPPORTING_WM_CHECK", "WINDOW", {ids[0]}));
  // The stale list names only the second window. An enumeration that relied on it would miss the
  // first, so finding both shows that the window tree was used.
  ASSERT_TRUE(client->setLongs(client->root(), "_NET_CLIENT_LIST_STACKING", "WINDOW", {ids[1]}));

  auto connection = Connection::open(server->address());
  ASSERT_TRUE(connection.has_value());
  auto windows = enumerateWindows(*connection, false, false);
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(orderOf(*windows, idSet).size(), 2u);
  for (auto id : ids) {
    const auto w = find(*windows, id);
    ASSERT_NE(w, nullptr);
    // Back under the root, each client is its own top-level window again.
    EXPECT_EQ(w->frameWindow, id);
    const auto [x, y] = client->rootOrigin(id);
    EXPECT_EQ(w->frame.x, x);
    EXPECT_EQ(w->frame.y, y);
  }
}

// --- The service ---

using X11CaptureServiceTest = ServerTest<false>;

Result<std::shared_ptr<const ShareableContent>> contentOf(CaptureService& service, bool excludingDesktop,
                                                          bool onScreenOnly, std::thread::id* completedOn = nullptr) {
  // The thread id is written before set_value and read after get(). The promise orders the two, so
  // the plain member needs no lock.
  struct Outcome {
    std::promise<Result<std::shared_ptr<const ShareableContent>>> result;
    std::thread::id thread;
  };
  // Shared with the completion, which may still be returning when we go on.
  auto outcome = std::make_shared<Outcome>();
  // The future is taken before the request is made, because the completion may run on another
  // thread before getShareableContent returns.
  auto future = outcome->result.get_future();
  service.getShareableContent(excludingDesktop, onScreenOnly,
                              [outcome](Result<std::shared_ptr<const ShareableContent>> result) {
                                outcome->thread = std::this_thread::get_id();
                                outcome->result.set_value(std::move(result));
                              });
  // The limit turns a lost completion into a test failure instead of a hang. A completion that
  // arrives later still has somewhere to write, because it shares ownership of the outcome.
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    return base::unexpected(Error{"no completion"});
  }
  auto result = future.get();
  if (completedOn != nullptr) *completedOn = outcome->thread;
  return result;
}

TEST_F(X11CaptureServiceTest, DeliversContentOnAThreadOfItsOwn) {
  auto client = TestClient::connect(server());
  ASSERT_NE(client, nullptr);
  const xcb_window_t shown = client->create(30, 40, 300, 200);
  client->setText(shown, "_NET_WM_NAME", "UTF8_STRING", "shown");
  client->map(shown);
  const xcb_window_t unmapped = client->create(60, 70, 300, 200);

  X11CaptureService service(server().address(), std::make_shared<pulse::PulseAudioSource>());
  EXPECT_TRUE(service.preflightScreenCaptureAccess());
  EXPECT_TRUE(service.requestScreenCaptureAccess());
  EXPECT_TRUE(service.supportsStillImages());

  std::thread::id completedOn;
  auto content = contentOf(service, false, true, &completedOn);
  ASSERT_TRUE(content.has_value()) << content.error().localizedDescription;
  EXPECT_NE(completedOn, std::this_thread::get_id());
  ASSERT_EQ((*content)->displays.size(), 1u);
  EXPECT_EQ((*content)->displays[0]->width, 1280);
  // The shared content holds platform-neutral display records, so the cast checks that the object
  // behind the pointer really is the X11 kind with its extra fields.
  const auto* display = dynamic_cast<const X11Display*>((*content)->displays[0].get());
  ASSERT_NE(display, nullptr);

  std::set<xcb_window_t> listed;
  for (const auto& w : (*content)->windows) listed.insert(w->windowID);
  EXPECT_TRUE(listed.contains(shown));
  EXPECT_FALSE(listed.contains(unmapped));
  // Streams ask for every window; the same service, again.
  auto everything = contentOf(service, false, false);
  ASSERT_TRUE(everything.has_value());
  std::set<xcb_window_t> all;
  for (const auto& w : (*everything)->windows) all.insert(w->windowID);
  EXPECT_TRUE(all.contains(unmapped));
}

TEST_F(X11CaptureServiceTest, ReportsConnectionErrorsThroughTheCompletion) {
  struct Case {
    const char* name;
    // An empty optional removes the variable from the environment, while an empty string leaves it
    // set without a value. Both must lead to the same message.
    std::optional<std::string> display;
    std::optional<std::string> authority;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"no DISPLAY", std::nullopt, server().authFile(), "cannot open display: DISPLAY is not set"},
      {"empty DISPLAY", "", server().authFile(), "cannot open display: DISPLAY is not set"},
      {"refused", server().display(), server().directory() + "/missing",
       "X server " + server().display() + " refused the connection: permission denied (authorization)"},
  };
  // The composition root reads $DISPLAY and hands it to the service.
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  for (const auto& c : cases) {
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv authority("XAUTHORITY", c.authority);
    // Made inside the loop, after the variables are set, because the platform takes its display
    // and authority from the environment. A failed connection appears when content is asked for,
    // not here.
    const Platform platform = makePlatform();
    auto content = contentOf(*platform.capture, false, true);
    ASSERT_FALSE(content.has_value()) << c.name;
    EXPECT_EQ(content.error().localizedDescription, c.expected) << c.name;
  }
  // Once the server lets it in, the same kind of service connects, also
  // when made with the address itself.
  ScopedEnv display("DISPLAY", server().display());
  EXPECT_TRUE(contentOf(*makePlatform().capture, false, true).has_value());
  {
    // Without XAUTHORITY the cookie is looked for in $HOME/.Xauthority.
    const std::string home = server().directory() + "/home";
    std::filesystem::create_directories(home);
    ScopedEnv noAuthority("XAUTHORITY", std::nullopt);
    ScopedEnv homeDir("HOME", home);
    // Clears what an earlier run in the same directory may have left; removing a missing file is
    // not an error. The first request has to find no cookie, and copy_file below refuses to
    // overwrite an existing file.
    std::filesystem::remove(home + "/.Xauthority");
    auto without = contentOf(*makePlatform().capture, false, true);
    ASSERT_FALSE(without.has_value());
    EXPECT_NE(without.error().localizedDescription.find("refused the connection"), std::string::npos)
        << without.error().localizedDescription;
    // The file is the only thing that changes between the two requests, so the success that
    // follows shows that the cookie came from the home directory.
    std::filesystem::copy_file(server().authFile(), home + "/.Xauthority");
    EXPECT_TRUE(contentOf(*makePlatform().capture, false, true).has_value());
  }
  X11CaptureService service(server().address(), std::make_shared<pulse::PulseAudioSource>());
  EXPECT_TRUE(contentOf(service, false, true).has_value());
}

TEST_F(X11CaptureServiceTest, FiltersCopyWhatTheCaptureNeeds) {
  auto client = TestClient::connect(server());
  ASSERT_NE(client, nullptr);
  const xcb_window_t id = client->create(11, 22, 333, 222);
  client->setText(id, "_NET_WM_NAME", "UTF8_STRING", "filtered");
  client->map(id);
  X11CaptureService service(server().address(), std::make_shared<pulse::PulseAudioSource>());
  auto content = contentOf(service, false, true);
  ASSERT_TRUE(content.has_value());
  std::shared_ptr<const Window> window;
  for (const auto& w : (*content)->windows) {
    if (w->windowID == id) window = w;
  }
  ASSERT_NE(window, nullptr);
  // A reference into the content. It must not be used after the content is dropped further down.
  const auto& display = (*content)->displays.front();

  // The service returns the neutral filter type. The cast gives access to the X11 fields and shows
  // which kind of filter it made.
  auto displayFilter = std::dynamic_pointer_cast<X11ContentFilter>(service.makeDisplayFilter(display, {}));
  ASSERT_NE(displayFilter, nullptr);
  EXPECT_EQ(displayFilter->kind, X11ContentFilter::Kind::display);
  EXPECT_EQ(displayFilter->display.displayID, display->displayID);
  EXPECT_EQ(displayFilter->display.width, 1280);
  EXPECT_EQ(displayFilter->display.root, client->root());

  auto windowFilter = std::dynamic_pointer_cast<X11ContentFilter>(service.makeWindowFilter(window));
  ASSERT_NE(windowFilter, nullptr);
  EXPECT_EQ(windowFilter->kind, X11ContentFilter::Kind::window);
  EXPECT_EQ(windowFilter->window.client, id);
  EXPECT_EQ(windowFilter->window.frameWindow, id);
  EXPECT_EQ(windowFilter->window.frame.width, 333);
  EXPECT_EQ(windowFilter->window.title, "filtered");
  // A copy: the content can go.
  content = base::unexpected(Error{"dropped"});
  window.reset();
  EXPECT_EQ(windowFilter->window.windowID, id);

  // Plain records (not from this service) still give filters by their ids.
  auto plainWindow = std::make_shared<Window>();
  plainWindow->windowID = id;
  // A plain record has no X11 fields to copy, so the client has to come from windowID alone.
  auto plainFilter = std::dynamic_pointer_cast<X11ContentFilter>(service.makeWindowFilter(plainWindow));
  ASSERT_NE(plainFilter, nullptr);
  EXPECT_EQ(plainFilter->window.client, id);

  auto configuration = service.makeStreamConfiguration();
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(configuration->settings().width, StreamConfiguration::Settings{}.width);
  EXPECT_EQ(configuration->settings().pixelFormat, kPixelFormat32BGRA);
}

// A filter of no backend at all.
class ForeignFilter : public ContentFilter {};

TEST_F(X11CaptureServiceTest, RefusesFiltersOfAnotherService) {
  X11CaptureService service(server().address(), std::make_shared<pulse::PulseAudioSource>());
  StreamConfiguration configuration;
  // A foreign filter does not make the call fail: a stream still comes back, and the error is
  // delivered when capture starts. Callers thus have a single place to handle errors.
  auto stream = service.makeStream(std::make_shared<ForeignFilter>(), configuration, nullptr);
  ASSERT_NE(stream, nullptr);
  std::optional<Error> startError;
  // The lambda writes to a local, and the assertion follows at once without waiting. The refusal
  // must therefore be reported before startCapture returns.
  stream->startCapture([&](std::optional<Error> e) { startError = std::move(e); });
  ASSERT_TRUE(startError.has_value());
  EXPECT_NE(startError->localizedDescription.find("filter"), std::string::npos);

  // The outer optional tells whether the completion ran at all, the inner result whether it
  // brought an image or an error. Here too the completion must run before captureImage returns.
  std::optional<Result<std::shared_ptr<const Image>>> image;
  service.captureImage(std::make_shared<ForeignFilter>(), configuration,
                       [&](Result<std::shared_ptr<const Image>> r) { image = std::move(r); });
  ASSERT_TRUE(image.has_value());
  EXPECT_FALSE(image->has_value());
}

TEST_F(X11CaptureServiceTest, TakesSeveralStillImagesAtOnce) {
  X11CaptureService service(server().address(), std::make_shared<pulse::PulseAudioSource>());
  auto content = contentOf(service, false, true);
  ASSERT_TRUE(content.has_value());
  auto filter = service.makeDisplayFilter((*content)->displays.front(), {});
  auto configuration = service.makeStreamConfiguration();
  // A quarter of the screen's 1280 by 720 in each direction, so the images also show that the
  // configured size is applied and not the display's.
  configuration->setWidth(320);
  configuration->setHeight(180);

  constexpr int kImages = 8;
  std::mutex mutex;
  std::condition_variable done;
  std::vector<Result<std::shared_ptr<const Image>>> results;
  std::set<std::thread::id> threads;
  for (int i = 0; i < kImages; ++i) {
    // The completions run on other threads and share these locals by reference, so each takes the
    // mutex before touching them. The test must stay in this scope until the last one has
    // reported.
    service.captureImage(filter, *configuration, [&](Result<std::shared_ptr<const Image>> r) {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      results.push_back(std::move(r));
      done.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  // The predicate is checked before sleeping, so completions that finished before the wait began
  // are not missed.
  ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return results.size() == kImages; }));
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  // Eight requests may use at most four threads, so the service has to queue the rest instead of
  // starting a thread for each image.
  EXPECT_LE(threads.size(), 4u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().localizedDescription;
    EXPECT_EQ((*r)->pixels().width, 320);
    EXPECT_EQ((*r)->pixels().height, 180);
  }
}

TEST_F(X11CaptureServiceTest, MayBeReleasedFromItsOwnCompletion) {
  auto service = std::make_shared<X11CaptureService>(server().address(), std::make_shared<pulse::PulseAudioSource>());
  auto released = std::make_shared<std::promise<bool>>();
  auto future = released->get_future();
  std::weak_ptr<X11CaptureService> weak = service;
  // Taken before the shared pointer is moved into the completion, after which service is null and
  // could not be used for the call.
  auto* raw = service.get();
  // The completion holds the last reference and drops it on the service's thread.
  raw->getShareableContent(
      false, true, [owner = std::move(service), released](Result<std::shared_ptr<const ShareableContent>> r) mutable {
        // Destroys the service on the very thread that runs this completion, so the destructor
        // must not wait for that thread to end. The promise is used after the reset, which means
        // the completion has to outlive the service.
        owner.reset();
        // Set after the release, so that once the future is ready the weak pointer is already
        // expired. The lambda is mutable because resetting the captured pointer changes it.
        released->set_value(r.has_value());
      });
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_TRUE(weak.expired());
}

TEST(LinuxPlatformTest, MakesBothServicesWithoutConnecting) {
  // No server is reachable; making the platform must not notice. Without a
  // Wayland compositor named, the X11 service serves directly.
  ScopedEnv display("DISPLAY", unusedDisplay());
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  const Platform platform = makePlatform();
  ASSERT_NE(platform.capture, nullptr);
  ASSERT_NE(platform.codecs, nullptr);
  EXPECT_NE(dynamic_cast<X11CaptureService*>(platform.capture.get()), nullptr);
  // The answer is true although no server can be reached, which shows that asking for access does
  // not open a connection.
  EXPECT_TRUE(platform.capture->preflightScreenCaptureAccess());
  auto content = contentOf(*platform.capture, false, true);
  ASSERT_FALSE(content.has_value());
  // With a start position of 0, rfind returns 0 only when the text begins with the phrase. The
  // display name that follows varies with the number that was found free.
  EXPECT_EQ(content.error().localizedDescription.rfind("cannot connect to X server", 0), 0u);
}

}  // namespace
}  // namespace vesk::platform::x11
