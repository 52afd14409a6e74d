// The entry's changes to the generated configuration and its window_config line.
#include <gtest/gtest.h>

#include "app/config.h"
#include "app/entry.h"
#include "platform/env.h"

namespace {

namespace fw = platform::framework;

// Linear search by label; throwing when the label is absent makes a missing window fail the test
// instead of returning a reference to nothing.
const fw::WindowDefinition& window(const fw::Context& c, std::string_view label) {
  for (const auto& w : c.windows) {
    if (w.label == label) return w;
  }
  throw std::runtime_error("no window");
}

TEST(EntryConfig, PlaceholderWhileTheHostRunsAndPanelTestData) {
  // Cleared first, so a value left in the process environment cannot change the generated windows
  // that the first checks compare against.
  platform::env::remove("YIB_PANEL_TEST_DATA");
  const fw::Context original = app::generated_context();
  EXPECT_EQ(app::window_config_line(original, true),
            "window_config host_ok=true labels=[\"main\", \"editor\", \"settings\"]");
  EXPECT_EQ(app::window_config_line(original, false),
            "window_config host_ok=false labels=[\"main\", \"editor\", \"settings\"]");

  fw::Context legacy = app::generated_context();
  app::adjust_context(legacy, false);
  EXPECT_EQ(window(legacy, "main").url, window(original, "main").url);

  // With host_ok true, only "main" is redirected to the placeholder page and its data_directory is
  // emptied; "editor" keeps its generated url.
  fw::Context hosted = app::generated_context();
  app::adjust_context(hosted, true);
  EXPECT_EQ(window(hosted, "main").url, "http://yib.localhost/host-placeholder.html");
  EXPECT_EQ(window(hosted, "editor").url, window(original, "editor").url);
  EXPECT_EQ(window(hosted, "main").data_directory, "");

  struct Case {
    const char* value;
    bool applied;
  };
  // An empty value still counts as set and is applied to every window; the third value is refused,
  // so each window keeps its generated data_directory and browser arguments.
  for (const Case& c : {Case{"/tmp/panel data", true}, Case{"", true}, Case{"bad\xff\xfe", false}}) {
    ASSERT_TRUE(platform::env::set("YIB_PANEL_TEST_DATA", c.value));
    fw::Context ctx = app::generated_context();
    app::adjust_context(ctx, false);
    for (const auto& w : ctx.windows) {
      SCOPED_TRACE(w.label);
      if (c.applied) {
        EXPECT_EQ(w.data_directory, c.value);
        EXPECT_EQ(w.additional_browser_args, "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection");
      } else {
        EXPECT_EQ(w.data_directory, window(original, w.label).data_directory);
        EXPECT_EQ(w.additional_browser_args, window(original, w.label).additional_browser_args);
      }
    }
  }
  // Removed again so later tests in the same process see an unset variable.
  platform::env::remove("YIB_PANEL_TEST_DATA");
}

}  // namespace
