// The invoke dispatcher: which names it takes, the origin, caller and argument gates in their order, the
// shell-window and retired-feature commands and the upgrade-notes commands.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "invoke_fixture.h"

namespace {

using invoke_test::InvokeTest;
using invoke_test::kHostOrigin;
using invoke_test::kSchemeOrigin;
using Events = std::vector<std::string>;

TEST_F(InvokeTest, NamesOutsideTheFrameworkSetAreLeftUnanswered) {
  for (std::string_view name : {"yib_geo", "yib_display_layout_commits", "SHOW_EDITOR", "show_editor ",
                                "yib_game_lease_acquire", "yib_transfer_reply", "yib_weather_publish",
                                "yib_organizer_list", "plugin:updater|check"}) {
    Outcome o = call(name);
    EXPECT_FALSE(o.handled) << name;
    EXPECT_EQ(o.answers, 0) << name;
  }
  EXPECT_TRUE(take_events().empty());
}

// Every command of the framework windows is answered exactly once, whatever arguments it gets: arguments
// made to fit each kind, and none at all.
TEST_F(InvokeTest, EveryFrameworkCommandAnswersOnceWithFittingOrMissingArguments) {
  for (const commands::CommandSpec& spec : commands::command_table()) {
    if (spec.side == commands::Side::BridgeOnly) continue;
    json::Object fitting;
    for (const commands::ArgSpec& a : spec.arg_specs()) {
      switch (a.kind) {
        case commands::ArgKind::Text:
        case commands::ArgKind::OptionalText: fitting[std::string(a.key)] = json::Value("x"); break;
        case commands::ArgKind::Boolean:
        case commands::ArgKind::OptionalBoolean: fitting[std::string(a.key)] = json::Value(false); break;
        case commands::ArgKind::Number:
        case commands::ArgKind::OptionalByte: fitting[std::string(a.key)] = json::Value::integer(1); break;
        case commands::ArgKind::Value: fitting[std::string(a.key)] = json::Value(json::Object{}); break;
      }
    }
    for (const std::string& args : {invoke_test::C(json::Value(fitting)), std::string("{}")}) {
      Outcome o = call(spec.name, args);
      EXPECT_TRUE(o.handled) << spec.name;
      EXPECT_EQ(o.answers, 1) << spec.name;
      if (!o.answer) {
        EXPECT_FALSE(o.answer.error().empty()) << spec.name;
      }
      if (!o.answer && args == "{}" && spec.arg_count > 0 &&
          spec.args[0].kind != commands::ArgKind::OptionalText) {
        EXPECT_TRUE(o.answer.error().starts_with("invalid args `")) << spec.name << ": " << o.answer.error();
      }
    }
  }
}

TEST_F(InvokeTest, PagesOfForeignOriginsAreRefusedBeforeAnythingRuns) {
  for (std::string_view origin : {"https://example.com", "", "null", "http://yib.localhost.example.com",
                                  "http://yib.localhost:8080", "HTTP://YIB.LOCALHOST", "file://"}) {
    Outcome o = call("show_editor", "{}", std::string("editor"), origin);
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.text(), "error: ORIGIN_FORBIDDEN") << origin;
    o = call("store_write", R"({"json":"{\"v\":1,\"keys\":{}}"})", std::string("editor"), origin);
    EXPECT_EQ(o.text(), "error: ORIGIN_FORBIDDEN") << origin;
  }
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(peek("store.json"), "<missing>");
  EXPECT_TRUE(take_echo().empty());

  EXPECT_EQ(call("show_editor", "{}", std::string("main"), kHostOrigin).text(), "null");
  EXPECT_EQ(call("show_editor", "{}", std::string("editor"), kSchemeOrigin).text(), "null");
  EXPECT_EQ(take_events(), (Events{"show_editor", "show_editor"}));
}

TEST_F(InvokeTest, CallerIdentityArgumentsAndLabelsAreCheckedInThatOrder) {
  struct Case {
    std::string_view name;
    std::string_view args;
    std::optional<std::string> label;
    std::string_view answer;
  };
  const Case cases[] = {
      // A sender that is no framework window: refused where the command needs its caller.
      {"yib_settings_get", "{}", std::nullopt, "error: current webview is not a WebviewWindow"},
      {"yib_display_layout_get", "{}", std::nullopt, "error: current webview is not a WebviewWindow"},
      {"show_editor", "{}", std::nullopt, "null"},
      // Label tests, byte for byte.
      {"yib_display_layout_get", "{}", "main", "error: LAYOUT_PANEL_REQUIRED"},
      {"yib_display_recover", "{}", "upgrade-notes", "error: LAYOUT_PANEL_REQUIRED"},
      {"yib_weather_get", "{}", "Editor", "error: LAYOUT_PANEL_REQUIRED"},
      {"yib_weather_set", R"({"config":{}})", "main", "error: LAYOUT_PANEL_REQUIRED"},
      {"yib_custom_fish", R"({"request":{}})", "settings ", "error: LAYOUT_PANEL_REQUIRED"},
      {"yib_upgrade_notes_ready", "{}", "editor", "error: Unexpected window"},
      {"yib_upgrade_notes_dismiss", "{}", "main", "error: Unexpected window"},
      // Other programs' window titles: the panels and the legacy wallpaper page only.
      {"yib_overlays", "{}", "upgrade-notes", "error: LAYOUT_PANEL_REQUIRED"},
      {"yib_overlays", "{}", std::nullopt, "error: current webview is not a WebviewWindow"},
      // Arguments are unpacked before the label is tested.
      {"yib_display_layout_commit", R"({"baseRevision":1})", "main",
       "error: invalid args `config` for command `yib_display_layout_commit`: command yib_display_layout_commit "
       "missing required key config"},
      {"yib_display_transfer", R"({"targetDisplayId":"d","baseRevision":-3})", "main",
       "error: invalid args `baseRevision` for command `yib_display_transfer`: invalid value: integer `-3`, "
       "expected an integer from 0 to 18446744073709551615"},
      // A panel passes the label test and reaches the operation (which finds no layout here).
      {"yib_display_recover", "{}", "settings", "error: LAYOUT_REQUIRED"},
      // Argument errors of commands that answer for real.
      {"store_write", R"({"json":{"v":1}})", "editor",
       "error: invalid args `json` for command `store_write`: invalid type: a map, expected a string"},
      {"yib_settings_get", R"({"legacy":7})", "editor",
       "error: invalid args `legacy` for command `yib_settings_get`: invalid type: integer `7`, expected a string"},
      {"save_write", R"({"json":true})", "editor",
       "error: invalid args `json` for command `save_write`: invalid type: boolean `true`, expected a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.name, c.args, c.label).text(), c.answer) << c.name << " from " << c.label.value_or("<none>");
  }
  EXPECT_EQ(take_events(), (Events{"show_editor"}));
  EXPECT_EQ(peek("upgrade-notes-2026-11.state"), "<missing>");
}

TEST_F(InvokeTest, ShellWindowCommandsGoThroughTheShellCallbacks) {
  EXPECT_EQ(answer_text("show_editor"), "null");
  EXPECT_EQ(answer_text("hide_editor"), "null");
  EXPECT_EQ(answer_text("hide_settings", "{}", std::string("settings")), "null");
  EXPECT_EQ(answer_text("show_notes"), "null");
  EXPECT_EQ(answer_text("yib_check_update"), R"("checking")");
  EXPECT_EQ(answer_text("hide_notes"), "null");
  EXPECT_EQ(take_events(), (Events{"show_editor", "hide_editor", "hide_settings", "show_notes", "check_update",
                                   "window notes hide"}));

  // The retired note's failure object becomes the command's failure; hiding a missing "notes" window is
  // no failure at all.
  services_.shell.on_show_notes = [] { return json::Value(json::Object{{"error", json::Value("No previous note was saved")}}); };
  window_error_ = "window not found";
  EXPECT_EQ(answer_text("show_notes"), "error: No previous note was saved");
  EXPECT_EQ(answer_text("hide_notes"), "null");

  // A slot the set-up left empty is a visible fault, not a silent success.
  services_.shell.on_show_editor = nullptr;
  EXPECT_EQ(answer_text("show_editor"), "error: show_editor:壳侧回调还没注册");
}

TEST_F(InvokeTest, ShowOrganizerAlwaysRefusesInTheUiLanguage) {
  EXPECT_EQ(answer_text("show_organizer"), "error: Desktop organizer has been retired");
  EXPECT_EQ(answer_text("show_organizer", R"({"action":"open","value":null,"path":"C:\\x"})"),
            "error: Desktop organizer has been retired");
  platform::env::set("YIB_LANG", "zh-CN");
  EXPECT_EQ(answer_text("show_organizer"), "error: 收纳功能已下线");
  EXPECT_EQ(answer_text("show_organizer", R"({"action":1})"),
            "error: invalid args `action` for command `show_organizer`: invalid type: integer `1`, expected a string");
}

TEST_F(InvokeTest, UpgradeNotesShowWhilePendingAndCloseOnceDismissed) {
  const std::string marker = "upgrade-notes-2026-11.state";
  const std::optional<std::string> notes = std::string("upgrade-notes");
  put(marker, "pending");
  EXPECT_EQ(answer_text("yib_upgrade_notes_ready", "{}", notes), "null");
  EXPECT_EQ(take_events(), (Events{"window upgrade-notes show", "window upgrade-notes focus"}));

  EXPECT_EQ(answer_text("yib_upgrade_notes_dismiss", "{}", notes), "null");
  EXPECT_EQ(peek(marker), "done");
  EXPECT_EQ(take_events(), (Events{"window upgrade-notes close"}));

  // Not pending any more (also a missing marker): the window closes.
  EXPECT_EQ(answer_text("yib_upgrade_notes_ready", "{}", notes), "null");
  EXPECT_EQ(take_events(), (Events{"window upgrade-notes close"}));

  // A window operation that fails answers the framework's text.
  put(marker, "pending");
  window_error_ = "window destroyed";
  EXPECT_EQ(answer_text("yib_upgrade_notes_ready", "{}", notes), "error: window destroyed");
  EXPECT_EQ(take_events(), (Events{"window upgrade-notes show"}));
}

TEST_F(InvokeTest, UpgradeNotesDismissThatCannotRecordKeepsTheWindowOpen) {
  const std::optional<std::string> notes = std::string("upgrade-notes");
  // A folder in the marker's place: the rename over it fails with the system's text.
  std::filesystem::create_directories(file("upgrade-notes-2026-11.state") / "x");
  std::string answer = answer_text("yib_upgrade_notes_dismiss", "{}", notes);
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  EXPECT_NE(answer.find("os error"), std::string::npos) << answer;
  EXPECT_TRUE(take_events().empty());

  // Without a usable profile both commands answer the one text of the user data folder.
  platform::env::remove("USERPROFILE");
  EXPECT_EQ(answer_text("yib_upgrade_notes_ready", "{}", notes), "error: User data directory unavailable");
  EXPECT_EQ(answer_text("yib_upgrade_notes_dismiss", "{}", notes), "error: User data directory unavailable");
  EXPECT_TRUE(take_events().empty());
}

TEST_F(InvokeTest, RetiredStatusCountsNoteAndCollectedFiles) {
  std::size_t pending = 0;
  services_.organizer_pending_files = [&]() -> base::Result<std::size_t> { return pending; };
  std::vector<std::string> seen;
  services_.read_legacy_note = [&](const json::Value& mirror) -> base::Result<std::optional<std::string>> {
    seen.push_back(invoke_test::C(mirror));
    const json::Value* keys = mirror.find("keys");
    if (keys && keys->find("yib.notes.v1")) return std::optional<std::string>("hello");
    return std::optional<std::string>();
  };

  // No mirror: no note, and the note reader is not asked.
  EXPECT_EQ(answer_text("yib_retired_status"), R"({"note":false,"pendingFiles":0})");
  EXPECT_TRUE(seen.empty());

  put("store.json", R"({"keys":{"yib.notes.v1":"{\"text\":\"hello\"}"},"v":1})");
  pending = 3;
  EXPECT_EQ(answer_text("yib_retired_status"), R"({"note":true,"pendingFiles":3})");
  ASSERT_EQ(seen.size(), 1u);

  // A mirror that is not JSON answers the parser's message.
  put("store.json", "{not json");
  std::string answer = answer_text("yib_retired_status");
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  EXPECT_NE(answer.find("at byte"), std::string::npos) << answer;

  // The failures of the note reader and of the records pass through unchanged.
  put("store.json", R"({"keys":{},"v":1})");
  services_.read_legacy_note = [](const json::Value&) -> base::Result<std::optional<std::string>> {
    return base::err("Invalid saved note");
  };
  EXPECT_EQ(answer_text("yib_retired_status"), "error: Invalid saved note");
  services_.read_legacy_note = [](const json::Value&) -> base::Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  services_.organizer_pending_files = []() -> base::Result<std::size_t> { return base::err("records damaged"); };
  EXPECT_EQ(answer_text("yib_retired_status"), "error: records damaged");

  platform::env::set("USERPROFILE", "");
  EXPECT_EQ(answer_text("yib_retired_status"), "error: USERPROFILE 是空的");
}

TEST_F(InvokeTest, RetiredRecoverRunsTheUpdateGate) {
  int runs = 0;
  base::Result<void> gate;
  services_.organizer_update_gate = [&] { ++runs; return gate; };
  EXPECT_EQ(answer_text("yib_retired_recover"), "null");
  gate = base::err("2 files could not be restored");
  EXPECT_EQ(answer_text("yib_retired_recover"), "error: 2 files could not be restored");
  EXPECT_EQ(runs, 2);

  services_.organizer_update_gate = nullptr;
  services_.organizer_pending_files = nullptr;
  EXPECT_EQ(answer_text("yib_retired_recover"), "error: COMMAND_UNAVAILABLE:yib_retired_recover");
  EXPECT_EQ(answer_text("yib_retired_status"), "error: COMMAND_UNAVAILABLE:yib_retired_status");
}

// The export answers the written file's path, or its failure text unchanged.
TEST_F(InvokeTest, ExportDiagnosticsAnswersThePathOrTheFailure) {
  EXPECT_EQ(answer_text("yib_export_diagnostics"), "error: COMMAND_UNAVAILABLE:yib_export_diagnostics");
  base::Result<std::string> outcome = std::string("/home/u/Desktop/Quillmere-排障-1.txt");
  services_.export_diagnostics = [&] { return outcome; };
  EXPECT_EQ(answer_text("yib_export_diagnostics"), "\"/home/u/Desktop/Quillmere-排障-1.txt\"");
  outcome = base::err(std::string("拿不到桌面目录:x"));
  EXPECT_EQ(answer_text("yib_export_diagnostics"), "error: 拿不到桌面目录:x");
}

}  // namespace
