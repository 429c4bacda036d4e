// vesk-test-window: a small X client with a known look, for the end-to-end
// tests and the demo desktop.
//
//   vesk-test-window [--title T] [--color RRGGBB] [--geometry WxH+X+Y]
//                    [--class NAME] [--type normal|dock] [--animate]
//                    [--ignore-stdin]
//
// It paints the whole window in one colour (with --animate, a bar also moves
// across it about 30 times a second, so every frame differs), prints
// "mapped <window-id-decimal>\n" on standard output once the window is mapped
// and painted, and then runs until standard input reaches end of file (unless
// --ignore-stdin), the window manager asks it to close, or the X connection
// breaks. Commands on standard input, one per line, each answered on standard
// output once the server has carried it out:
//   color RRGGBB   repaint in another colour      -> "color RRGGBB"
//   title T        set a new title                 -> "title"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test_window {
namespace {

using Clock = std::chrono::steady_clock;

// About 30 frames a second. loop() derives its poll timeout from this and steps its deadline by
// it.
constexpr auto kAnimationPeriod = std::chrono::milliseconds(33);

// The initial values stand for whatever the command line leaves out. `positioned` becomes true
// only when --geometry carries an offset, so the size hints claim a chosen position only then.
struct Options {
  std::string title = "vesk test window";
  std::uint32_t rgb = 0x3060c0;
  std::uint16_t width = 640;
  std::uint16_t height = 400;
  std::int16_t x = 0;
  std::int16_t y = 0;
  bool positioned = false;
  std::string windowClass = "vesk-test-window";
  std::string type = "normal";
  bool animate = false;
  bool ignoreStdin = false;
};

// Ends with status 2, which tells a bad command line apart from the 1 that run() returns for X
// trouble. --help also ends here.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "vesk-test-window: %s\n"
               "usage: vesk-test-window [--title T] [--color RRGGBB] [--geometry WxH[+X+Y]] [--class NAME]\n"
               "                        [--type normal|dock] [--animate] [--ignore-stdin]\n",
               why);
  std::exit(2);
}

// Takes exactly six hex digits of either case after an optional '#'. Each digit moves the value up
// four bits, so "3060c0" gives 0x3060c0; any other length or character gives nullopt.
std::optional<std::uint32_t> parseColor(std::string_view s) {
  if (s.size() == 7 && s[0] == '#') s.remove_prefix(1);
  if (s.size() != 6) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// WxH or WxH+X+Y (X and Y may be negative: WxH-10+20).
bool parseGeometry(const std::string& s, Options& o) {
  unsigned w = 0;
  unsigned h = 0;
  int x = 0;
  int y = 0;
  char sx = '+';
  char sy = '+';
  int used = 0;
  // %n stores the number of characters read and does not count in sscanf's result, so 2 means both
  // sizes were found. For "400x300-10+20" `used` becomes 7, and the offset is then parsed from
  // "-10+20".
  if (std::sscanf(s.c_str(), "%ux%u%n", &w, &h, &used) != 2) return false;
  if (w == 0 || h == 0 || w > 16384 || h > 16384) return false;
  if (static_cast<std::size_t>(used) != s.size()) {
    int rest = 0;
    if (std::sscanf(s.c_str() + used, "%c%d%c%d%n", &sx, &x, &sy, &y, &rest) != 4) return false;
    if (static_cast<std::size_t>(used + rest) != s.size()) return false;
    if ((sx != '+' && sx != '-') || (sy != '+' && sy != '-')) return false;
    // The sign went into sx or sy, so a second one, as in "+-5", shows up here as a negative
    // number and is refused. The upper limit keeps the value within int16_t, negated or not. `o`
    // is written only after these checks, so a refused offset leaves it unchanged.
    if (x < 0 || y < 0 || x > 16384 || y > 16384) return false;
    o.x = static_cast<std::int16_t>(sx == '-' ? -x : x);
    o.y = static_cast<std::int16_t>(sy == '-' ? -y : y);
    o.positioned = true;
  }
  o.width = static_cast<std::uint16_t>(w);
  o.height = static_cast<std::uint16_t>(h);
  return true;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Fetches the argument after the current option and advances `i`, so that the loop does not
    // take the value for an option of its own.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value after an option");
      return argv[++i];
    };
    if (a == "--title") {
      o.title = value();
    } else if (a == "--color") {
      const auto c = parseColor(value());
      if (!c) usage("--color takes RRGGBB");
      o.rgb = *c;
    } else if (a == "--geometry") {
      if (!parseGeometry(value(), o)) usage("--geometry takes WxH or WxH+X+Y");
    } else if (a == "--class") {
      o.windowClass = value();
    } else if (a == "--type") {
      o.type = value();
      if (o.type != "normal" && o.type != "dock") usage("--type takes normal or dock");
    } else if (a == "--animate") {
      o.animate = true;
    } else if (a == "--ignore-stdin") {
      o.ignoreStdin = true;
    } else if (a == "--help" || a == "-h") {
      usage("a window of one colour for tests");
    } else {
      usage("unknown option");
    }
  }
  return o;
}

// Scales an 8-bit channel into the bits of a TrueColor visual's mask.
std::uint32_t channelToPixel(std::uint32_t value8, std::uint32_t mask) {
  // An empty mask has no set bit at which the search below could stop.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1U) == 0) ++shift;
  const std::uint32_t max = mask >> shift;
  // Adding 127 rounds to the nearest step instead of down. With mask 0xf800 the shift is 11 and
  // max is 31: 255 gives 31, and 128 gives (3968 + 127) / 255 = 16, which is then moved up to bit
  // 11.
  return ((value8 * max + 127) / 255) << shift;
}

// One X connection with one window. run() sets everything up in a fixed order and then stays in
// loop(), where X events, input lines and the animation timer are all served on a single thread;
// handle() keeps the state that paint() draws from.
class Client {
 public:
  explicit Client(const Options& o) : o_(o) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (conn_ != nullptr) xcb_disconnect(conn_);
  }

  int run() {
    int screenNumber = 0;
    conn_ = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(conn_) != 0) {
      std::fprintf(stderr, "vesk-test-window: cannot connect to the X server\n");
      return 1;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // The default screen is known only by its number, so the iterator has to be stepped to it. The
    // colour masks must be known before createWindow(), which already computes pixels, and the
    // atoms before it sets properties.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    screen_ = it.data;
    findVisual();
    internAtoms();
    createWindow();
    if (!waitUntilMapped()) {
      std::fprintf(stderr, "vesk-test-window: the X connection broke before the window was mapped\n");
      return 1;
    }
    paint();
    // The line below tells the reader that the window is painted, so the server must have carried
    // out the drawing first. The flush matters because standard output is buffered when it is a
    // pipe.
    sync();
    std::printf("mapped %u\n", static_cast<unsigned>(window_));
    std::fflush(stdout);
    return loop();
  }

 private:
  enum AtomIndex {
    kNetWmName,
    kUtf8String,
    kWmProtocols,
    kWmDeleteWindow,
    kNetWmWindowType,
    kNetWmWindowTypeNormal,
    kNetWmWindowTypeDock,
    kNetWmPid,
    kAtomCount
  };

  // Copies the visual of the root window, the same one createWindow() uses, so that pixel() works
  // with the masks of this window.
  void findVisual() {
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem > 0; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == screen_->root_visual) visual_ = *v.data;
      }
    }
  }

  // Splits 0xRRGGBB into its channels and places each by the visual's own mask, so the result is
  // right for layouts other than 8 bits per channel too.
  std::uint32_t pixel(std::uint32_t rgb) const {
    return channelToPixel((rgb >> 16) & 0xff, visual_.red_mask) |
           channelToPixel((rgb >> 8) & 0xff, visual_.green_mask) | channelToPixel(rgb & 0xff, visual_.blue_mask);
  }

  void internAtoms() {
    static constexpr std::array<const char*, kAtomCount> names = {"_NET_WM_NAME",
                                                                  "UTF8_STRING",
                                                                  "WM_PROTOCOLS",
                                                                  "WM_DELETE_WINDOW",
                                                                  "_NET_WM_WINDOW_TYPE",
                                                                  "_NET_WM_WINDOW_TYPE_NORMAL",
                                                                  "_NET_WM_WINDOW_TYPE_DOCK",
                                                                  "_NET_WM_PID"};
    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
    // All requests go out before the first reply is awaited, which costs about one round trip
    // instead of one per atom. The order of `names` has to match AtomIndex, since the index links
    // the two.
    for (int i = 0; i < kAtomCount; ++i) {
      cookies[i] = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    }
    for (int i = 0; i < kAtomCount; ++i) {
      xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(conn_, cookies[i], nullptr);
      atoms_[i] = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
      std::free(r);
    }
  }

  void setProperty(xcb_atom_t property, xcb_atom_t type, std::uint8_t format, std::uint32_t count, const void* data) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, property, type, format, count, data);
  }

  // _NET_WM_NAME in UTF-8, and WM_NAME as Latin-1 STRING when the title fits
  // it (what ICCCM clients expect), else its UTF-8 bytes typed UTF8_STRING.
  void setTitle(const std::string& title) {
    setProperty(atoms_[kNetWmName], atoms_[kUtf8String], 8, static_cast<std::uint32_t>(title.size()), title.data());
    std::string latin1;
    bool fits = true;
    for (std::size_t i = 0; i < title.size() && fits; ++i) {
      const auto c = static_cast<unsigned char>(title[i]);
      if (c < 0x80) {
        latin1 += static_cast<char>(c);
      } else if ((c == 0xc2 || c == 0xc3) && i + 1 < title.size()) {
        const auto next = static_cast<unsigned char>(title[++i]);
        // In UTF-8, U+0080 to U+00FF take two bytes starting with 0xc2 or 0xc3. The low two bits
        // of the first and the low six of the second make the Latin-1 byte: 0xc3 0xa9 becomes 0xc0
        // | 0x29 = 0xe9. Other lead bytes mean that the title does not fit.
        latin1 += static_cast<char>(((c & 0x03U) << 6) | (next & 0x3fU));
      } else {
        fits = false;
      }
    }
    if (fits) {
      setProperty(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(latin1.size()), latin1.data());
    } else {
      setProperty(XCB_ATOM_WM_NAME, atoms_[kUtf8String], 8, static_cast<std::uint32_t>(title.size()), title.data());
    }
  }

  void createWindow() {
    window_ = xcb_generate_id(conn_);
    // The values must follow the order of the mask bits, background before events. The background
    // lets the server fill uncovered areas in the window's colour before paint() runs, and the two
    // event masks bring the expose, map, unmap and configure events that handle() relies on.
    const std::uint32_t values[] = {pixel(rgb_), XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen_->root, o_.x, o_.y, o_.width, o_.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    setTitle(o_.title);

    // WM_CLASS: instance and class, both the given name.
    std::string cls = o_.windowClass;
    // Each of the two strings needs its own terminating null, and both count in the property's
    // length: "ab" is sent as 6 bytes.
    cls.push_back('\0');
    cls += o_.windowClass;
    cls.push_back('\0');
    setProperty(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(cls.size()), cls.data());

    const xcb_atom_t type = o_.type == "dock" ? atoms_[kNetWmWindowTypeDock] : atoms_[kNetWmWindowTypeNormal];
    setProperty(atoms_[kNetWmWindowType], XCB_ATOM_ATOM, 32, 1, &type);
    setProperty(atoms_[kWmProtocols], XCB_ATOM_ATOM, 32, 1, &atoms_[kWmDeleteWindow]);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    setProperty(atoms_[kNetWmPid], XCB_ATOM_CARDINAL, 32, 1, &pid);

    // WM_NORMAL_HINTS with a user-given size (and position), so that the
    // window manager keeps both as asked.
    std::array<std::uint32_t, 18> hints{};
    constexpr std::uint32_t kUSPosition = 1;
    constexpr std::uint32_t kUSSize = 2;
    // The first word holds the flags that say which fields count: 3 with a position, 2 without.
    // The position fields are filled in either way, but without their flag they carry no request.
    hints[0] = kUSSize | (o_.positioned ? kUSPosition : 0);
    hints[1] = static_cast<std::uint32_t>(o_.x);
    hints[2] = static_cast<std::uint32_t>(o_.y);
    hints[3] = o_.width;
    hints[4] = o_.height;
    setProperty(XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, static_cast<std::uint32_t>(hints.size()),
                hints.data());

    gc_ = xcb_generate_id(conn_);
    const std::uint32_t gcValues[] = {pixel(rgb_), 0};
    xcb_create_gc(conn_, gc_, window_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, gcValues);
    // Mapping comes last, so that a window manager handling the map request finds the title,
    // class, type and hints already set.
    xcb_map_window(conn_, window_);
    xcb_flush(conn_);
  }

  // Handles one event; returns false when the client should end.
  bool handle(xcb_generic_event_t* e) {
    // The top bit marks events sent by another client, such as a window manager's close request.
    // Masking it off lets those reach the same cases as the server's own.
    switch (e->response_type & 0x7f) {
      case XCB_EXPOSE:
        exposed_ = true;
        if (mapped_) paint();
        break;
      case XCB_MAP_NOTIFY:
        if (reinterpret_cast<xcb_map_notify_event_t*>(e)->window == window_) mapped_ = true;
        break;
      case XCB_UNMAP_NOTIFY:
        if (reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window == window_) mapped_ = false;
        break;
      case XCB_CONFIGURE_NOTIFY: {
        const auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(e);
        if (c->window == window_) {
          // Only records the size; the paint follows with the Expose event that a resize brings,
          // and then covers the new area.
          width_ = c->width;
          height_ = c->height;
        }
        break;
      }
      case XCB_CLIENT_MESSAGE: {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m->type == atoms_[kWmProtocols] && m->data.data32[0] == atoms_[kWmDeleteWindow]) return false;
        break;
      }
      default:
        break;
    }
    return true;
  }

  // A window manager that is still starting up may drop a map request it
  // receives before it is ready, so the request is repeated until it works.
  bool waitUntilMapped() {
    auto retry = Clock::now() + std::chrono::milliseconds(250);
    // Both are needed: drawing into a window that is not yet viewable is lost, and the first
    // Expose shows that its contents can be painted.
    while (!(mapped_ && exposed_)) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        handle(e);
        std::free(e);
      }
      if (xcb_connection_has_error(conn_) != 0) return false;
      if (mapped_ && exposed_) break;
      if (!mapped_ && Clock::now() >= retry) {
        xcb_map_window(conn_, window_);
        xcb_flush(conn_);
        retry = Clock::now() + std::chrono::milliseconds(250);
      }
      // The short timeout wakes the loop even when no event comes, so that the retry deadline
      // above is noticed.
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return true;
  }

  // Sets the foreground of the shared gc_ and leaves it so; each caller passes its own colour, so
  // nothing depends on the previous one.
  void fill(std::uint32_t rgb, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    const std::uint32_t fg = pixel(rgb);
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &fg);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(conn_, window_, gc_, 1, &r);
  }

  void paint() {
    fill(rgb_, 0, 0, width_, height_);
    if (o_.animate) {
      // A bar in the inverse colour, one step further on every frame.
      const auto bar = static_cast<std::uint16_t>(width_ / 8 > 0 ? width_ / 8 : 1);
      // Starts just outside the left edge and wraps after passing the right one. At width 640 the
      // bar is 80 wide: frame 0 puts it at -80, frame 10 at 0, and frame 90 gives 720 % 720 - 80 =
      // -80 again.
      const auto x = static_cast<std::int16_t>((frame_ * 8) % (width_ + bar) - bar);
      fill(~rgb_ & 0xffffffU, x, 0, bar, height_);
    }
    xcb_flush(conn_);
  }

  // The server handles a connection's requests in order, so the reply to this one proves that the
  // earlier ones are done. Its content is of no interest.
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  void command(const std::string& line) {
    if (line.rfind("color ", 0) == 0) {
      if (const auto c = parseColor(line.substr(6))) {
        rgb_ = *c;
        const std::uint32_t bg = pixel(rgb_);
        // The background has to change along with rgb_, otherwise areas the server clears later
        // would briefly show the old colour.
        xcb_change_window_attributes(conn_, window_, XCB_CW_BACK_PIXEL, &bg);
        paint();
        sync();
        std::printf("color %06x\n", static_cast<unsigned>(rgb_));
        std::fflush(stdout);
      }
    } else if (line.rfind("title ", 0) == 0) {
      setTitle(line.substr(6));
      // Waits for the server before answering, so a test that reads the answer can query the new
      // title at once.
      sync();
      std::printf("title\n");
      std::fflush(stdout);
    }
  }

  // Reads what standard input has; returns false at end of file.
  bool readStdin() {
    char buf[512];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    input_.append(buf, static_cast<std::size_t>(n));
    for (auto nl = input_.find('\n'); nl != std::string::npos; nl = input_.find('\n')) {
      command(input_.substr(0, nl));
      input_.erase(0, nl + 1);
    }
    return true;
  }

  // Returns the exit status: 0 when the window is asked to close or standard input ends, 1 when
  // poll() fails or the X connection breaks.
  int loop() {
    auto next = Clock::now() + kAnimationPeriod;
    const bool watchStdin = !o_.ignoreStdin;
    for (;;) {
      int timeout = -1;
      if (o_.animate) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        // A frame already due gives 0, so poll() only checks and returns. Without animation the
        // timeout stays at -1 and the client sleeps until something arrives.
        timeout = left > 0 ? static_cast<int>(left) : 0;
      }
      std::array<pollfd, 2> fds{};
      fds[0] = {xcb_get_file_descriptor(conn_), POLLIN, 0};
      fds[1] = {0, POLLIN, 0};
      const int r = ::poll(fds.data(), watchStdin ? 2 : 1, timeout);
      if (r < 0 && errno != EINTR) return 1;
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        const bool go_on = handle(e);
        std::free(e);
        if (!go_on) return 0;
      }
      if (xcb_connection_has_error(conn_) != 0) return 1;
      // A pipe whose writer has gone may report POLLHUP without POLLIN, so that must lead to the
      // read which finds the end of file. POLLNVAL means that descriptor 0 is not open, which ends
      // the client as well.
      if (watchStdin && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        if ((fds[1].revents & POLLNVAL) != 0 || !readStdin()) return 0;
      }
      if (o_.animate && Clock::now() >= next) {
        ++frame_;
        if (mapped_) paint();
        // Stepping from the old deadline keeps the average rate steady. When that is still in the
        // past, after a stall longer than a period, counting restarts from now instead of painting
        // the missed frames in a burst.
        next += kAnimationPeriod;
        if (next < Clock::now()) next = Clock::now() + kAnimationPeriod;
      }
    }
  }

  // Held by reference, so the options must outlive the client, as they do in main(). It has to
  // stay declared before rgb_, width_ and height_, whose initial values are read through it.
  const Options& o_;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_visualtype_t visual_{};
  std::array<xcb_atom_t, kAtomCount> atoms_{};
  xcb_window_t window_ = XCB_NONE;
  xcb_gcontext_t gc_ = XCB_NONE;
  std::uint32_t rgb_ = o_.rgb;
  std::uint16_t width_ = o_.width;
  std::uint16_t height_ = o_.height;
  // Follows the map and unmap events, and paint() is skipped while it is false. exposed_ in
  // contrast stays true after the first Expose.
  bool mapped_ = false;
  bool exposed_ = false;
  int frame_ = 0;
  std::string input_;
};

}  // namespace
}  // namespace vesk::test_window

int main(int argc, char** argv) {
  const auto options = vesk::test_window::parseOptions(argc, argv);
  vesk::test_window::Client client(options);
  return client.run();
}
