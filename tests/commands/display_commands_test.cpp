// The display and layout commands as the framework windows call them, over two simulated monitors: the
// display choice and its file, the layout view with its transfer state, and the commit behind the
// multi-display gate with its follow-ups.

#include <gtest/gtest.h>

#include "base/fs.h"
#include "commands/host_command_ops.h"
#include "host/coordinator.h"
#include "host/transfer_journal.h"
#include "invoke_fixture.h"
#include "platform/sim/control.h"
#include "stores/display_layout.h"
#include "stores/turtle_fixture.h"

namespace {

using invoke_test::C;
using invoke_test::InvokeTest;
using invoke_test::J;

class DisplayCommandsTest : public InvokeTest {
 protected:
  void SetUp() override {
    InvokeTest::SetUp();
    platform::sim::reset();
    platform::sim::set_sim_folder(profile_ / "sim");
    turtle_test::two_side_by_side();
    app::reset_attach_log_for_testing();
    ASSERT_TRUE(app::open_attach_log(dir_));
    host::reset_host_registry_for_testing();
    stores::reset_display_layout_lock_for_testing();
    commands::reset_topology_for_testing();
    commands::add_host_command_ops(services_.host_ops);
    services_.host_active = [this] { return host_active_; };
    services_.wallpaper_window = [] { return std::optional<platform::Hwnd>(); };
    services_.push_geometry = [this] { note_("push_geometry"); };
    services_.refit_wallpaper_window = [this](platform::Hwnd) { note_("refit"); };

    const json::Value list = J(answer_text("yib_displays"));
    ASSERT_EQ(list.as_array()->size(), 2u);
    primary_ = *list.as_array()->at(0).find("id")->as_string();
    second_ = *list.as_array()->at(1).find("id")->as_string();
  }
  void TearDown() override {
    base::fs::fail_next_write_for_testing(std::nullopt);
    host::reset_host_registry_for_testing();
    app::reset_attach_log_for_testing();
    InvokeTest::TearDown();
  }

  void note_(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  bool echoed(std::string_view needle) {
    for (const std::string& line : take_echo()) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string set(std::string_view id) { return answer_text("yib_display_set", R"({"id":)" + json::quote(id) + "}"); }
  std::string commit(std::string_view config, std::uint64_t base) {
    return answer_text("yib_display_layout_commit",
                       R"({"config":)" + std::string(config) + R"(,"baseRevision":)" + std::to_string(base) + "}",
                       std::string("settings"));
  }
  // A layout that makes the second display independent beside the primary one.
  std::string both_independent() const {
    return R"({"schema":2,"layout":"independent","ownerDisplayId":)" + json::quote(primary_) +
           R"(,"enabledDisplayIds":[)" + json::quote(primary_) + "," + json::quote(second_) + "]}";
  }

  bool host_active_ = false;
  std::string primary_;
  std::string second_;
};

TEST_F(DisplayCommandsTest, ChooseADisplayReadItBackAndRefuseWhatNoMonitorHas) {
  const json::Value before = J(answer_text("yib_display_get", "{}", std::string("main")));
  EXPECT_EQ(*before.find("choice"), json::Value("all"));
  EXPECT_EQ(*before.find("allValue"), json::Value("all"));
  EXPECT_EQ(before.find("displays")->as_array()->size(), 2u);

  const json::Value reason = J(set(second_));
  ASSERT_TRUE(reason.is_string()) << C(reason);
  EXPECT_TRUE(reason.as_string()->starts_with("selected display 2 · ")) << *reason.as_string();
  EXPECT_EQ(peek("display.json"), second_ + "\n");
  const json::Value after = J(answer_text("yib_display_get"));
  EXPECT_EQ(*after.find("choice"), json::Value(second_));
  EXPECT_EQ(*after.find("why"), reason);
  EXPECT_TRUE(echoed("display_set id=" + json::quote(second_) + " result=selected display 2"));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"push_geometry"}));

  // Ids no monitor can have, and ids of no listed display, change nothing.
  const struct {
    std::string id;
    std::string error;
  } refused[] = {
      {"", "DISPLAY_ID_INVALID"},
      {"a\nb", "DISPLAY_ID_INVALID"},
      {std::string(1025, 'x'), "DISPLAY_ID_INVALID"},
      {"ALL", "DISPLAY_UNAVAILABLE"},
      {"\\\\?\\DISPLAY#GONE", "DISPLAY_UNAVAILABLE"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(set(r.id), "error: " + r.error) << r.id;
  }
  EXPECT_EQ(peek("display.json"), second_ + "\n");
  EXPECT_TRUE(take_events().empty());

  // A failed write names the file and leaves the old choice in place; nothing follows it.
  base::fs::fail_next_write_for_testing(base::fs::WriteStep::Rename);
  EXPECT_EQ(set("all"), "error: 写 " + file("display.json").string() + ": injected failure (os error 5)");
  EXPECT_EQ(peek("display.json"), second_ + "\n");
  EXPECT_TRUE(take_events().empty());

  EXPECT_EQ(set("all"), R"x("selected=all(union)")x");
  EXPECT_EQ(peek("display.json"), "all\n");
}

TEST_F(DisplayCommandsTest, CommitNeedsTheGateAndKeepsTheOwner) {
  // Multi-display mode without the self-hosted host: the view says so and the commit is refused.
  const json::Value closed = J(answer_text("yib_display_layout_get", "{}", std::string("editor")));
  EXPECT_EQ(*closed.find("experimental"), json::Value(false));
  EXPECT_EQ(*closed.find("transfer")->find("available"), json::Value(false));
  EXPECT_EQ(commit(both_independent(), 0), "error: MULTIDISPLAY_EXPERIMENTAL_DISABLED");

  host_active_ = true;
  const json::Value written = J(commit(both_independent(), 0));
  ASSERT_TRUE(written.is_object()) << C(written);
  EXPECT_EQ(C(*written.find("revision")), "1");
  EXPECT_EQ(*written.find("baseDisplayId"), json::Value(primary_));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"push_geometry"}));  // no wallpaper window to refit
  const std::string stored = peek("display-layout.v2.json");

  // A stale revision, and a proposal that moves the owner, are refused and write nothing.
  EXPECT_EQ(commit(both_independent(), 0), "error: REVISION_CONFLICT:1");
  const std::string moved = R"({"schema":2,"layout":"independent","ownerDisplayId":)" + json::quote(second_) +
                            R"(,"enabledDisplayIds":[)" + json::quote(primary_) + "," + json::quote(second_) + "]}";
  EXPECT_EQ(commit(moved, 1), "error: OWNER_TRANSFER_NOT_READY");
  EXPECT_EQ(peek("display-layout.v2.json"), stored);
  EXPECT_TRUE(take_events().empty());

  // The main host's ready page is listed under the base display; nothing holds the game lease yet.
  {
    auto reg = host::lock_host_registry();
    ASSERT_TRUE(reg.has_value());
    auto gen = host::register_instance(**reg, host::kLegacyInstanceId, 77, host::kRoleOwner);
    ASSERT_TRUE(gen.has_value());
    ASSERT_TRUE(host::mark_instance_ready(**reg, {77, *gen}).has_value());
    ASSERT_TRUE(host::register_instance(**reg, second_, 78, host::kRolePond).has_value());  // not ready
  }
  const json::Value view = J(answer_text("yib_display_layout_get", "{}", std::string("settings")));
  EXPECT_EQ(*view.find("saved"), json::Value(true));
  EXPECT_EQ(*view.find("experimental"), json::Value(true));
  EXPECT_EQ(C(*view.find("transfer")),
            R"({"available":true,"phase":null,"readyDisplayIds":[)" + json::quote(primary_) +
                R"(],"recoveryRequired":false,"writerReady":false})");

  // With multi-display mode off the view has no transfer part and the commit is refused.
  platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", "0");
  const json::Value single = J(answer_text("yib_display_layout_get", "{}", std::string("settings")));
  EXPECT_EQ(*single.find("experimental"), json::Value(false));
  EXPECT_EQ(single.find("transfer"), nullptr);
  EXPECT_EQ(commit(both_independent(), 1), "error: MULTIDISPLAY_EXPERIMENTAL_DISABLED");
}

TEST_F(DisplayCommandsTest, ViewAnswersTheJournalStateAndItsErrors) {
  const std::filesystem::path journal = dir_ / "display-transfer";
  ASSERT_TRUE(host::write_transfer_journal(journal, J(R"({"schema":1,"id":"t1","phase":"committed"})")));
  // No layout stored: the phase shows, but nothing can need recovery.
  const json::Value view = J(answer_text("yib_display_layout_get", "{}", std::string("settings")));
  EXPECT_EQ(*view.find("transfer")->find("phase"), json::Value("committed"));
  EXPECT_EQ(*view.find("transfer")->find("recoveryRequired"), json::Value(false));
  EXPECT_EQ(C(*view.find("transfer")->find("readyDisplayIds")), "[]");

  // With a layout, a committed transfer that never became active needs recovery.
  put("display-layout.v2.json", R"({"schema":2,"layout":"single","ownerDisplayId":"X","enabledDisplayIds":["X"]})");
  const json::Value stuck = J(answer_text("yib_display_layout_get", "{}", std::string("settings")));
  EXPECT_EQ(*stuck.find("transfer")->find("recoveryRequired"), json::Value(true));

  ASSERT_TRUE(base::fs::write_file(journal / "save.json", "{not json").has_value());
  ASSERT_TRUE(base::fs::write_file(journal / "save.json.bak", "{not json").has_value());
  EXPECT_EQ(answer_text("yib_display_layout_get", "{}", std::string("settings")), "error: JOURNAL_CORRUPT");
  put("display-layout.v2.json", "{");
  EXPECT_EQ(answer_text("yib_display_layout_get", "{}", std::string("settings")), "error: LAYOUT_CORRUPT");
}

TEST_F(DisplayCommandsTest, DisplayStateAnswersBothFlags) {
  EXPECT_EQ(answer_text("display_state", "{}", std::string("main")), R"({"fullscreen":false,"maximized":false})");
}

}  // namespace
