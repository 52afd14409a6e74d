// Shared pieces of the turtle tests: a fresh data folder over the simulated monitors, painted PNG data URLs of
// any size, designs and the runtime list as the stores build it.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "platform/env.h"
#include "platform/sim/control.h"
#include "settings_fixture.h"
#include "stores/custom_turtles.h"
#include "stores/display_layout.h"
#include "stores/settings_store.h"
#include "stores/turtle_runtime.h"

namespace turtle_test {

using settings_test::C;
using settings_test::J;

// A PNG of width x height grey pixels.
inline std::string png_bytes(std::uint32_t width, std::uint32_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height, 0x80);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

inline std::string paint(std::uint32_t width = 360, std::uint32_t height = 280) {
  return "data:image/png;base64," + base::crypto::base64_encode(png_bytes(width, height));
}

inline std::string design(std::string_view name = "Shelly", std::string_view skin = "v2_slider",
                          const std::string& picture = paint()) {
  return R"({"name":)" + json::quote(name) + R"(,"baseSkinId":")" + std::string(skin) + R"(","paint":")" + picture +
         R"("})";
}

inline std::string design_id(char digit) { return "turtle-" + std::string(32, digit); }

// Two simulated monitors: the primary one "P" at the origin and "R" to its right; answers their ids in list
// order.
inline std::vector<std::string> two_side_by_side() {
  platform::sim::MonitorSpec left;
  left.rect = {0, 0, 1920, 1080};
  left.primary = true;
  left.interface_name = "P";
  platform::sim::MonitorSpec right;
  right.rect = {1920, 0, 3840, 1080};
  right.interface_name = "R";
  platform::sim::set_monitors({left, right});
  return {"P", "R"};
}

// The settings tests' data folder, over the simulated monitors, with the turtle and layout locks cleared.
class TurtleTest : public settings_test::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    platform::sim::reset();
    platform::env::remove("YIB_MULTIDISPLAY_EXPERIMENTAL");
    stores::reset_settings_store_for_testing();
    stores::reset_custom_turtle_lock_for_testing();
    stores::reset_display_layout_lock_for_testing();
  }
  void TearDown() override {
    platform::env::remove("YIB_MULTIDISPLAY_EXPERIMENTAL");
    SettingsTest::TearDown();
  }

  std::vector<std::string> two_monitors() { return two_side_by_side(); }

  // One custom-turtle request as the framework's panels make it (may change) or as a pond (read only).
  base::Result<json::Value> request(std::string_view text, bool may_change = true) {
    auto held = stores::lock_custom_turtles();
    if (!held) return base::err(held.error());
    auto runtime = stores::turtle_runtime_list(dir_);
    if (!runtime) return base::err(runtime.error());
    return stores::custom_turtle_request(*held, dir_, J(text), may_change, *runtime);
  }
  std::string error_of(std::string_view text, bool may_change = true) {
    auto r = request(text, may_change);
    return r ? "ok" : r.error();
  }
};

}  // namespace turtle_test
