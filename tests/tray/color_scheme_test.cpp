/*
 * Tests the tray's colour-scheme helpers: peel_u32 unwrapping a uint32 from GVariant values inside
 * nested variant boxes, and the scheme and taskbar queries falling back to no scheme and a light
 * taskbar when the session bus cannot be reached.
 */
#include "tray/color_scheme.hpp"

#include <glib.h>

#include <gtest/gtest.h>

namespace velmor::tray {
namespace {

// Takes ownership of a floating variant for the test's scope.
struct Owned {
  GVariant* value;
  // g_variant_ref_sink takes over the floating reference the g_variant_new_* calls return, so the
  // destructor's unref frees the value.
  explicit Owned(GVariant* v) : value(g_variant_ref_sink(v)) {}
  ~Owned() { g_variant_unref(value); }
};

TEST(TrayColorScheme, PeelU32) {
  struct Case {
    const char* name;
    GVariant* value;
    std::optional<std::uint32_t> expected;
  };
  // Only an exact uint32 counts: signed, string and 64-bit values give nullopt even when their
  // number is 1.
  const Case cases[] = {
      {"plain 1", g_variant_new_uint32(1), 1u},
      {"variant 1", g_variant_new_variant(g_variant_new_uint32(1)), 1u},
      {"variant variant 1", g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(1))), 1u},
      {"variant 2", g_variant_new_variant(g_variant_new_uint32(2)), 2u},
      {"variant 0", g_variant_new_variant(g_variant_new_uint32(0)), 0u},
      {"signed 1", g_variant_new_variant(g_variant_new_int32(1)), std::nullopt},
      {"string", g_variant_new_variant(g_variant_new_string("1")), std::nullopt},
      {"uint64", g_variant_new_uint64(1), std::nullopt},
  };
  for (const auto& c : cases) {
    Owned owned(c.value);
    EXPECT_EQ(peel_u32(owned.value), c.expected) << c.name;
  }
  EXPECT_EQ(peel_u32(nullptr), std::nullopt);
}

TEST(TrayColorScheme, WithoutASessionBusTheDesktopIsLight) {
  const char* saved = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string previous = saved ? saved : "";
  // Points the bus address at a socket path that does not exist, so the connection fails; the old
  // value is restored below, since EXPECT failures do not stop the test.
  g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmor-test-bus", TRUE);
  EXPECT_EQ(linux_color_scheme(), std::nullopt);
  EXPECT_FALSE(taskbar_is_dark());
  if (saved) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), TRUE);
  } else {
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace velmor::tray
