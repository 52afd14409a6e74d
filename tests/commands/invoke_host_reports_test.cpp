// The host reports, first run and autostart as the framework windows call them: the dispatcher's own part
// (which window it passes, the keys it overrides, where diag.log goes) over the real operations.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "commands/host_command_ops.h"
#include "invoke_fixture.h"
#include "platform/sim/control.h"

namespace {

using invoke_test::C;
using invoke_test::InvokeTest;
using invoke_test::J;

// Each test gets a fresh simulated platform, an attach log opened in dir_, reset game state and
// topology, and the real host operations. The services are lambdas that read this fixture's fields
// at call time, so a test can change host_active_ or wallpaper_ between calls and the next command
// sees it.
class InvokeHostReportsTest : public InvokeTest {
 protected:
  void SetUp() override {
    InvokeTest::SetUp();
    // The simulation is reset before its folder is set, so the folder under profile_ is what the
    // new test uses.
    platform::sim::reset();
    platform::sim::set_sim_folder(profile_ / "sim");
    // The attach log is reset before it is opened so that each test opens its own log; a failed
    // open is fatal and skips the test body.
    app::reset_attach_log_for_testing();
    ASSERT_TRUE(app::open_attach_log(dir_));
    commands::reset_game_state_for_testing();
    commands::reset_topology_for_testing();
    commands::add_host_command_ops(services_.host_ops);
    // A fixed shell version makes yib_version answer exactly "0.1.69".
    services_.host_ops.shell_version = [] { return std::string("0.1.69"); };
    services_.host_active = [this] { return host_active_; };
    services_.wallpaper_window = [this] { return wallpaper_; };
    // Records every label it is asked for and never finds a handle, so commands that need a window
    // take their no-window path.
    services_.window_handle = [this](std::string_view label) -> std::optional<platform::Hwnd> {
      asked_labels_.emplace_back(label);
      return std::nullopt;
    };
  }
  void TearDown() override {
    // Closes the attach log opened in SetUp before the base fixture tears down.
    app::reset_attach_log_for_testing();
    InvokeTest::TearDown();
  }

  bool host_active_ = false;
  std::optional<platform::Hwnd> wallpaper_;
  std::vector<std::string> asked_labels_;
};

TEST_F(InvokeHostReportsTest, ReportsAnswerTheirKinds) {
  // The virtual clock is in milliseconds: 1'700'000'000'000 ms is 1'700'000'000 s, the "at" that
  // the game state report gives below.
  base::clock::install_virtual(1'700'000'000'000);
  EXPECT_EQ(answer_text("yib_version"), R"("0.1.69")");
  EXPECT_TRUE(answer_text("machine_id").starts_with(R"("yib-)"));
  // Setting the game state answers null; the later get reports what this call stored, stamped with
  // the virtual time.
  EXPECT_EQ(answer_text("yib_game_state", R"({"enabled":true})"), "null");
  EXPECT_EQ(answer_text("yib_game_state_get"), R"("{\"state\":2,\"at\":1700000000}")");
  EXPECT_EQ(C(*J(answer_text("yib_topology_get")).find("topologyRevision")), "1");
  // Without a wallpaper window: the virtual screen, and no window to re-check.
  const json::Value geom = J(answer_text("yib_geom"));
  ASSERT_TRUE(geom.as_string());
  // Only the leading fields are fixed; the text after ww is not checked.
  EXPECT_TRUE(geom.as_string()->starts_with(R"({"vx":0,"vy":0,"vw":1920,"vh":1080,"wx":0,"wy":0,"ww":1920,)"))
      << *geom.as_string();
  // wallpaper_ is empty, so reconcile has no main window and fails with that text.
  EXPECT_EQ(answer_text("yib_reconcile"), "error: 找不到主窗口");
}

TEST_F(InvokeHostReportsTest, CapabilitiesNeverOfferScopedSettingsToFrameworkWindows) {
  // Turning multi-display mode on still leaves scopedSettings false for these windows.
  platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", "1");
  EXPECT_EQ(C(*J(answer_text("yib_capabilities")).find("scopedSettings")), "false");
}

TEST_F(InvokeHostReportsTest, InstanceContextNamesTheLegacyWallpaper) {
  struct Case {
    const char* label;
    bool host;
    const char* id;
    const char* role;
  };
  // "main" without the host is the legacy wallpaper page, "main" with the host is a panel, and any
  // other label names itself as a panel.
  for (const Case& c : {Case{"main", false, "wallpaper", "legacy-pond"}, Case{"main", true, "main", "panel"},
                        Case{"editor", false, "editor", "panel"}}) {
    host_active_ = c.host;
    // The third argument is the caller's window label.
    const json::Value context = J(answer_text("yib_instance_context", "{}", std::string(c.label)));
    EXPECT_EQ(C(*context.find("instanceId")), "\"" + std::string(c.id) + "\"") << c.label << c.host;
    EXPECT_EQ(C(*context.find("role")), "\"" + std::string(c.role) + "\"") << c.label << c.host;
  }
  // The handle is looked up by the caller's own label.
  EXPECT_EQ(asked_labels_, (std::vector<std::string>{"main", "main", "editor"}));
}

TEST_F(InvokeHostReportsTest, DiagGoesToTheDataFolder) {
  EXPECT_EQ(answer_text("yib_diag", R"({"json":"line one"})"), "null");
  // The "json" text is appended to diag.log with a trailing newline.
  EXPECT_EQ(peek("diag.log"), "line one\n");
}

TEST_F(InvokeHostReportsTest, FirstRunAndAutostartRoundTrip) {
  EXPECT_EQ(answer_text("yib_firstrun_get"), R"({"ask":true})");
  // The answer names the choice together with a count.
  EXPECT_EQ(answer_text("yib_firstrun_answer", R"({"choice":"later"})"), R"("later 1/3")");
  EXPECT_EQ(answer_text("yib_firstrun_answer", R"({"choice":"maybe"})"), "error: 未知选择:maybe");
  EXPECT_EQ(answer_text("autostart_get"), "false");
  EXPECT_EQ(answer_text("autostart_set", R"({"enabled":true})"), "true");
  EXPECT_EQ(answer_text("autostart_get"), "true");
  EXPECT_EQ(answer_text("autostart_set", R"({"enabled":false})"), "false");
  // Disabling again gives the same answer, so a repeated set is no error.
  EXPECT_EQ(answer_text("autostart_set", R"({"enabled":false})"), "false");
  // A non-boolean value fails at argument unpacking, before the operation runs.
  EXPECT_TRUE(answer_text("autostart_set", R"({"enabled":"yes"})").starts_with("error: invalid args `enabled`"));
}

}  // namespace
