// Which visuals the X11 capture takes, and how long the rows of their images
// are, from connection set-up data built here byte by byte the way the
// server sends it: visuals no test server offers (channels in another
// order, another byte order, DirectColor) are refused as clearly as the
// ones it does.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/capture_transfer.h"

namespace vesk::platform::x11 {
namespace {

struct Format {
  std::uint8_t depth, bitsPerPixel, scanlinePad;
};

struct Visual {
  std::uint8_t visualClass;
  std::uint32_t red, green, blue;
};

// The set-up data of a server with `formats` and one screen whose only depth
// (besides 1) is `depth` with one visual, id kVisual.
class FakeSetup {
 public:
  static constexpr xcb_visualid_t kVisual = 0x21;

  FakeSetup(std::vector<Format> formats, std::uint8_t depth, Visual visual, bool lsbFirst = true) {
    xcb_setup_t header{};
    header.status = 1;
    header.protocol_major_version = 11;
    header.roots_len = 1;
    header.pixmap_formats_len = static_cast<std::uint8_t>(formats.size());
    header.image_byte_order = lsbFirst ? XCB_IMAGE_ORDER_LSB_FIRST : XCB_IMAGE_ORDER_MSB_FIRST;
    append(setup_, header);
    for (const Format& f : formats) {
      xcb_format_t format{};
      format.depth = f.depth;
      format.bits_per_pixel = f.bitsPerPixel;
      format.scanline_pad = f.scanlinePad;
      append(setup_, format);
    }

    xcb_screen_t screen{};
    screen.root_visual = kVisual;
    screen.root_depth = depth;
    screen.allowed_depths_len = 2;
    append(screen_, screen);
    xcb_depth_t one{};  // depth 1 has no visuals
    one.depth = 1;
    append(screen_, one);
    xcb_depth_t withVisual{};
    withVisual.depth = depth;
    withVisual.visuals_len = 1;
    append(screen_, withVisual);
    xcb_visualtype_t type{};
    type.visual_id = kVisual;
    type._class = visual.visualClass;
    type.bits_per_rgb_value = depth == 30 ? 10 : 8;
    type.colormap_entries = 256;
    type.red_mask = visual.red;
    type.green_mask = visual.green;
    type.blue_mask = visual.blue;
    append(screen_, type);
  }

  const xcb_setup_t* setup() const { return reinterpret_cast<const xcb_setup_t*>(setup_.data()); }
  const xcb_screen_t* screen() const { return reinterpret_cast<const xcb_screen_t*>(screen_.data()); }

 private:
  // Words, so that the structures are as aligned as xcb's own buffer.
  template <class T>
  static void append(std::vector<std::uint32_t>& to, const T& value) {
    static_assert(sizeof(T) % 4 == 0);
    const std::size_t at = to.size();
    to.resize(at + sizeof(T) / 4);
    std::memcpy(to.data() + at, &value, sizeof(T));
  }

  std::vector<std::uint32_t> setup_;
  std::vector<std::uint32_t> screen_;
};

constexpr std::uint8_t kTrueColor = XCB_VISUAL_CLASS_TRUE_COLOR;
constexpr std::uint8_t kDirectColor = XCB_VISUAL_CLASS_DIRECT_COLOR;
const std::vector<Format> kFormats{{1, 1, 32}, {16, 16, 32}, {24, 32, 32}, {30, 32, 32}, {32, 32, 32}};

TEST(X11PixelFormat, OnlyLittleEndianTrueColorWithTheChannelsInTheirPlacesIsTaken) {
  struct Case {
    const char* name;
    std::uint8_t depth;
    Visual visual;
    bool lsbFirst;
    // None: refused; else the conversion (none for BGRA as it is).
    std::optional<std::optional<capture_core::SourceLayout>> taken;
  };
  using capture_core::SourceLayout;
  const std::optional<SourceLayout> asItIs;
  const std::vector<Case> cases{
      {"depth 24", 24, {kTrueColor, 0xff0000, 0xff00, 0xff}, true, asItIs},
      {"depth 32", 32, {kTrueColor, 0xff0000, 0xff00, 0xff}, true, asItIs},
      {"depth 16 (5:6:5)", 16, {kTrueColor, 0xf800, 0x7e0, 0x1f}, true, SourceLayout::rgb565},
      {"depth 30 (10:10:10)", 30, {kTrueColor, 0x3ff00000, 0xffc00, 0x3ff}, true, SourceLayout::xrgb2101010},
      // The same depths with blue and red swapped, or a channel too wide.
      {"depth 24, blue first", 24, {kTrueColor, 0xff, 0xff00, 0xff0000}, true, std::nullopt},
      {"depth 16, blue first", 16, {kTrueColor, 0x1f, 0x7e0, 0xf800}, true, std::nullopt},
      {"depth 16, 5:5:5", 16, {kTrueColor, 0x7c00, 0x3e0, 0x1f}, true, std::nullopt},
      {"depth 30, blue first", 30, {kTrueColor, 0x3ff, 0xffc00, 0x3ff00000}, true, std::nullopt},
      {"depth 30, 8-bit channels", 30, {kTrueColor, 0xff0000, 0xff00, 0xff}, true, std::nullopt},
      // Another byte order or visual class.
      {"depth 24, big-endian", 24, {kTrueColor, 0xff0000, 0xff00, 0xff}, false, std::nullopt},
      {"depth 30, big-endian", 30, {kTrueColor, 0x3ff00000, 0xffc00, 0x3ff}, false, std::nullopt},
      {"depth 24, DirectColor", 24, {kDirectColor, 0xff0000, 0xff00, 0xff}, true, std::nullopt},
      {"depth 30, DirectColor", 30, {kDirectColor, 0x3ff00000, 0xffc00, 0x3ff}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeSetup server(kFormats, c.depth, c.visual, c.lsbFirst);
    const auto format = pixelFormatOf(server.setup(), server.screen(), FakeSetup::kVisual, "the screen");
    ASSERT_EQ(format.has_value(), c.taken.has_value()) << (format ? "taken" : format.error().localizedDescription);
    if (format) {
      EXPECT_EQ(format->converted, *c.taken);
      EXPECT_EQ(format->bitsPerPixel, c.depth == 16 ? 16 : 32);
    } else {
      const std::string& why = format.error().localizedDescription;
      EXPECT_EQ(
          why.rfind("the screen uses a pixel format that cannot be captured (depth " + std::to_string(c.depth), 0), 0U)
          << why;
    }
  }
  const FakeSetup server(kFormats, 24, {kTrueColor, 0xff0000, 0xff00, 0xff});
  const auto unknown = pixelFormatOf(server.setup(), server.screen(), FakeSetup::kVisual + 1, "the window");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().localizedDescription, "the window has a visual that its screen does not list");
}

// An image's rows are padded to the server's scanline pad for the depth: a
// row of 81 pixels of 16 bits is 164 bytes where rows are padded to 32 bits,
// not 162.
TEST(X11PixelFormat, RowsArePaddedToTheScanlinePadOfTheirDepth) {
  struct Case {
    Format format;
    int width;
    std::size_t bytesPerRow;
  };
  const Case cases[] = {
      {{16, 16, 32}, 81, 164}, {{16, 16, 32}, 80, 160}, {{16, 16, 32}, 1, 4},  {{16, 16, 16}, 81, 162},
      {{16, 16, 8}, 81, 162},  {{24, 32, 32}, 81, 324}, {{24, 24, 32}, 5, 16}, {{30, 32, 32}, 3, 12},
      {{24, 32, 64}, 3, 16},   {{16, 16, 64}, 81, 168}, {{16, 16, 32}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.format.bitsPerPixel} << " bits a pixel, rows padded to "
                                    << int{c.format.scanlinePad} << " bits, " << c.width << " wide");
    const std::uint8_t depth = c.format.depth;
    const Visual visual = depth == 16   ? Visual{kTrueColor, 0xf800, 0x7e0, 0x1f}
                          : depth == 30 ? Visual{kTrueColor, 0x3ff00000, 0xffc00, 0x3ff}
                                        : Visual{kTrueColor, 0xff0000, 0xff00, 0xff};
    const FakeSetup server({{1, 1, 32}, c.format}, depth, visual);
    const auto format = pixelFormatOf(server.setup(), server.screen(), FakeSetup::kVisual, "the screen");
    if (c.format.bitsPerPixel == 24) {
      // A packed 24-bit format is refused, but its rows still follow the pad.
      ASSERT_FALSE(format);
      EXPECT_EQ((PixelFormat{std::nullopt, 24, c.format.scanlinePad}.bytesPerRow(c.width)), c.bytesPerRow);
      continue;
    }
    ASSERT_TRUE(format) << format.error().localizedDescription;
    EXPECT_EQ(format->scanlinePad, c.format.scanlinePad);
    EXPECT_EQ(format->bytesPerRow(c.width), c.bytesPerRow);
  }
}

}  // namespace
}  // namespace vesk::platform::x11
