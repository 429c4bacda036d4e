// The loader of the libraries only some backends need: each loads with every
// function the binary defines for it, calls pass their arguments through
// untouched (variadic ones, floating point, arguments on the stack), also
// when the call itself loads the library, and a failure is a readable reason
// that leaves the slots alone.

#include "platform/runtime_libraries/runtime_library.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>

#include <array>
#include <cstdlib>
#include <ostream>
#include <string>

namespace vesk::platform::runtime_libraries {
namespace {

class EachLibrary : public ::testing::TestWithParam<Library> {};

TEST_P(EachLibrary, LoadsWithEveryFunctionItsTrampolinesName) {
  const std::optional<std::string> error = load(GetParam());
  EXPECT_FALSE(error) << *error;
  EXPECT_EQ(load(GetParam()), error) << "a second load answers as the first";
}

INSTANTIATE_TEST_SUITE_P(All, EachLibrary, ::testing::Values(Library::waylandClient, Library::pipewire, Library::gio),
                         [](const auto& info) {
                           const std::string file = soname(info.param);  // "libpipewire-0.3.so.0"
                           return file.substr(3, file.find_first_of("-.") - 3);
                         });

struct FailureCase {
  const char* name;
  const char* soname;
  std::array<const char*, 2> functions;
  const char* reasonHas;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class OpenFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(OpenFailure, IsAReasonNamingWhatIsMissingAndLeavesTheSlotsAlone) {
  const FailureCase& c = GetParam();
  int sentinel = 0;
  std::array<void*, 2> slots{&sentinel, &sentinel};
  const std::optional<std::string> error = openInto(c.soname, c.functions, slots);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find(c.reasonHas), std::string::npos) << *error;
  EXPECT_EQ(slots[0], &sentinel);
  EXPECT_EQ(slots[1], &sentinel);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenFailure,
                         ::testing::Values(FailureCase{"AbsentLibrary",
                                                       "libvesk-absent.so.0",
                                                       {"strlen", "strcmp"},
                                                       "libvesk-absent.so.0: cannot open shared object file"},
                                           FailureCase{"AbsentFunction",
                                                       "libc.so.6",
                                                       {"strlen", "vesk_no_such_function"},
                                                       "libc.so.6 has no function vesk_no_such_function"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenInto, RefusesAListThatDoesNotMatchItsSlots) {
  const std::array<const char*, 2> names{"strlen", "strcmp"};
  std::array<void*, 1> slots{nullptr};
  EXPECT_TRUE(openInto("libc.so.6", names, slots));
  EXPECT_EQ(slots[0], nullptr);
}

// Variadic calls with a double (passed in a vector register, counted in
// %al on x86-64) and, with more than six integer arguments, some on the
// stack.
std::string roundTripThroughGVariant() {
  GVariant* v = g_variant_ref_sink(g_variant_new("(sudbix)", "text", 7U, 2.5, TRUE, -3, G_GINT64_CONSTANT(1) << 40));
  gchar* printed = g_variant_print(v, FALSE);
  std::string result = printed;
  g_free(printed);
  const char* s = nullptr;
  guint32 u = 0;
  gdouble d = 0;
  gboolean b = FALSE;
  gint32 i = 0;
  gint64 x = 0;
  g_variant_get(v, "(&sudbix)", &s, &u, &d, &b, &i, &x);
  result += std::string(" | ") + s + " " + std::to_string(u) + " " + std::to_string(d) + " " + std::to_string(b) + " " +
            std::to_string(i) + " " + std::to_string(x);
  g_variant_unref(v);
  return result;
}

constexpr const char* kRoundTrip = "('text', 7, 2.5, true, -3, 1099511627776) | text 7 2.500000 1 -3 1099511627776";

TEST(Trampolines, PassVariadicFloatingPointAndStackArgumentsThrough) {
  ASSERT_FALSE(load(Library::gio));
  EXPECT_EQ(roundTripThroughGVariant(), kRoundTrip);
}

// In a process of its own (the death test runs the binary again), where
// nothing loaded GLib before: the first call goes through the lazy entry,
// which must keep every argument register while it loads.
TEST(Trampolines, AFirstCallLoadsItsLibraryAndKeepsItsArguments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool same = roundTripThroughGVariant() == kRoundTrip;
        // And a PipeWire function before any load of PipeWire.
        const bool pipewire = std::string(pw_get_library_version()).find('.') != std::string::npos;
        std::exit(same && pipewire ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk::platform::runtime_libraries
