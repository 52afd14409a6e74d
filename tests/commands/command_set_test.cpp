// The command table's name matching, argument unpacking and caller tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "commands/command_set.h"

namespace {

using commands::ArgValue;

// Anything that is not a JSON object fails the current test and yields an empty object, so the
// case still runs and reports its own result.
json::Object obj(std::string_view text) {
  std::optional<json::Value> v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->as_object() ? *v->as_object() : json::Object{};
}

// find_invoke_command only takes rows that windows may call, so bridge-only and retired names
// miss. Names match byte for byte, with no case folding or trimming. The cases probe one byte past
// the shortest (8) and longest (25) handled names.
TEST(CommandSet, InvokeNameMatchingIsExactAndBounded) {
  struct Case {
    std::string_view name;
    bool handled;
  };
  // The 12-byte case ends in a NUL, so it shows that the whole length is compared; a match
  // stopping at the first NUL would accept it.
  const Case cases[] = {
      {"yib_geom", true},                    // 8 bytes, the shortest
      {"yib_display_layout_commit", true},   // 25 bytes, the longest
      {"yib_upgrade_notes_dismiss", true},
      {"hide_notes", true},                  // framework windows only
      {"yib_game", false},                   // 8 bytes, no such command
      {"yib_geo", false},                    // 7 bytes
      {"yib_display_layout_commits", false}, // 26 bytes
      {"SHOW_EDITOR", false},
      {"Show_editor", false},
      {"show_editor ", false},
      {" show_editor", false},
      {std::string_view("show_editor\0", 12), false},
      {"yib_game_lease_acquire", false},     // bridge only
      {"yib_transfer_reply", false},
      {"yib_weather_publish", false},
      {"yib_organizer_status", false},       // retired, bridge only
      {"yib_settings_get_xxxxx", false},     // 21 bytes
      {"yib_display_layout_getxx", false},   // 24 bytes
      {"", false},
  };
  for (const Case& c : cases) {
    // Quoting the name makes trailing spaces and the empty name visible in a failure.
    EXPECT_EQ(commands::find_invoke_command(c.name) != nullptr, c.handled) << "'" << c.name << "'";
  }
  // The bridge still finds its own rows.
  ASSERT_NE(commands::find_command("yib_transfer_reply"), nullptr);
  // find_command also returns rows that find_invoke_command refuses, marked with their side.
  EXPECT_EQ(commands::find_command("yib_transfer_reply")->side, commands::Side::BridgeOnly);
  EXPECT_TRUE(commands::is_retired_organizer_command("yib_organizer_dropped"));
  EXPECT_FALSE(commands::is_retired_organizer_command("yib_organize"));
}

// Each error reads "invalid args `key` for command `name`: reason", where the reason is a missing
// key, a wrong type or an out-of-range value. Keys match by exact case, and extra keys are
// ignored. null passes for show_organizer's action, yib_pointer_regions' pageHidden and
// yib_settings_patch's request. It is a type error for store_write's json and autostart_set's
// enabled.
TEST(CommandSet, ArgumentErrorsNameKeyCommandAndReason) {
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string_view error;  // empty: unpacks
  };
  // baseRevision takes the full u64 range: 18446744073709551615 passes, while one more or -1 is
  // out of range. 1.0, 1e2 and "7" are wrong types even though their values are whole.
  // desktopClickMode is limited to 0..255, so 255 passes and 300 fails.
  const Case cases[] = {
      {"store_write", R"({})",
       "invalid args `json` for command `store_write`: command store_write missing required key json"},
      {"store_write", R"({"json":5})",
       "invalid args `json` for command `store_write`: invalid type: integer `5`, expected a string"},
      {"store_write", R"({"json":null})",
       "invalid args `json` for command `store_write`: invalid type: null, expected a string"},
      {"store_write", R"({"JSON":"{}"})",
       "invalid args `json` for command `store_write`: command store_write missing required key json"},
      {"store_write", R"({"json":"","other":1})", ""},
      {"show_organizer", R"({})", ""},
      {"show_organizer", R"({"action":null,"value":"x"})", ""},
      {"show_organizer", R"({"action":1})",
       "invalid args `action` for command `show_organizer`: invalid type: integer `1`, expected a string"},
      {"show_organizer", R"({"path":["a"]})",
       "invalid args `path` for command `show_organizer`: invalid type: a sequence, expected a string"},
      {"autostart_set", R"({"enabled":"true"})",
       "invalid args `enabled` for command `autostart_set`: invalid type: a string, expected a boolean"},
      {"autostart_set", R"({"enabled":null})",
       "invalid args `enabled` for command `autostart_set`: invalid type: null, expected a boolean"},
      {"yib_settings_patch", R"({"request":null})", ""},
      {"yib_settings_patch", R"({})",
       "invalid args `request` for command `yib_settings_patch`: command yib_settings_patch missing required key "
       "request"},
      {"yib_display_layout_commit", R"({"config":{},"baseRevision":18446744073709551615})", ""},
      {"yib_display_layout_commit", R"({"config":{},"baseRevision":18446744073709551616})",
       "invalid args `baseRevision` for command `yib_display_layout_commit`: invalid value: integer "
       "`18446744073709551616`, expected an integer from 0 to 18446744073709551615"},
      {"yib_display_layout_commit", R"({"config":{},"baseRevision":-1})",
       "invalid args `baseRevision` for command `yib_display_layout_commit`: invalid value: integer `-1`, expected "
       "an integer from 0 to 18446744073709551615"},
      {"yib_display_layout_commit", R"({"config":{},"baseRevision":1.0})",
       "invalid args `baseRevision` for command `yib_display_layout_commit`: invalid type: floating point `1.0`, "
       "expected an integer from 0 to 18446744073709551615"},
      {"yib_display_layout_commit", R"({"config":{},"baseRevision":1e2})",
       "invalid args `baseRevision` for command `yib_display_layout_commit`: invalid type: floating point `1e2`, "
       "expected an integer from 0 to 18446744073709551615"},
      {"yib_display_layout_commit", R"({"config":{},"baseRevision":"7"})",
       "invalid args `baseRevision` for command `yib_display_layout_commit`: invalid type: a string, expected an "
       "integer from 0 to 18446744073709551615"},
      // Arguments are unpacked in the table's order: the first bad one answers.
      {"yib_display_layout_commit", R"({"baseRevision":-1})",
       "invalid args `config` for command `yib_display_layout_commit`: command yib_display_layout_commit missing "
       "required key config"},
      {"yib_pointer_regions", R"({"rects":[],"desktopClickMode":255,"pageHidden":null})", ""},
      {"yib_pointer_regions", R"({"rects":[],"desktopClickMode":300})",
       "invalid args `desktopClickMode` for command `yib_pointer_regions`: invalid value: integer `300`, expected an "
       "integer from 0 to 255"},
      {"yib_pointer_regions", R"({"rects":[],"pageHidden":0})",
       "invalid args `pageHidden` for command `yib_pointer_regions`: invalid type: integer `0`, expected a boolean"},
      {"yib_pointer_regions", R"({"desktopClickMode":1})",
       "invalid args `rects` for command `yib_pointer_regions`: command yib_pointer_regions missing required key "
       "rects"},
  };
  // Every command named in the cases must exist, and an expected error is compared as whole text.
  for (const Case& c : cases) {
    const commands::CommandSpec* spec = commands::find_command(c.command);
    ASSERT_NE(spec, nullptr) << c.command;
    auto got = commands::unpack_args(*spec, obj(c.args));
    if (c.error.empty()) {
      // On an unexpected failure the message shows the error that came back.
      EXPECT_TRUE(got.has_value()) << c.command << " " << c.args << ": " << (got ? "" : got.error());
    } else {
      ASSERT_FALSE(got.has_value()) << c.command << " " << c.args;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// The result holds one entry per argument in table order, each in its own kind. Here rects is a
// JSON value, desktopClickMode an optional uint8, and the absent pageHidden a nullopt, so two keys
// give three entries.
TEST(CommandSet, UnpackedValuesKeepTheirKinds) {
  auto got = commands::unpack_args(*commands::find_command("yib_pointer_regions"),
                                   obj(R"({"rects":[{"x":1}],"desktopClickMode":0})"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(json::write_compact(std::get<json::Value>((*got)[0])), R"([{"x":1}])");
  EXPECT_EQ(std::get<std::optional<std::uint8_t>>((*got)[1]), std::optional<std::uint8_t>(0));
  EXPECT_EQ(std::get<std::optional<bool>>((*got)[2]), std::nullopt);

  // A string argument comes back unescaped: the JSON text {\"v\":1} arrives as {"v":1}.
  auto text = commands::unpack_args(*commands::find_command("store_write"), obj(R"({"json":"{\"v\":1}"})"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::get<std::string>((*text)[0]), R"({"v":1})");

  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the equality shows the
  // integer is unpacked without loss; baseRevision is the second entry.
  auto big = commands::unpack_args(*commands::find_command("yib_display_transfer"),
                                   obj(R"({"targetDisplayId":"d2","baseRevision":9007199254740993})"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(std::get<std::uint64_t>((*big)[1]), 9007199254740993u);
}

// check_caller compares window labels byte for byte. Panel admits editor and settings,
// UpgradeNotes admits only upgrade-notes, and Any admits even an empty label. Each rule refuses
// with its own error text.
TEST(CommandSet, CallerLabelsAreComparedByteForByte) {
  using commands::CallerRule;
  struct Case {
    CallerRule rule;
    std::string_view label;
    std::string_view error;  // empty: allowed
  };
  const Case cases[] = {
      {CallerRule::Panel, "editor", ""},
      {CallerRule::Panel, "settings", ""},
      {CallerRule::Panel, "main", "LAYOUT_PANEL_REQUIRED"},
      {CallerRule::Panel, "Editor", "LAYOUT_PANEL_REQUIRED"},
      {CallerRule::Panel, "settings ", "LAYOUT_PANEL_REQUIRED"},
      {CallerRule::Panel, "upgrade-notes", "LAYOUT_PANEL_REQUIRED"},
      {CallerRule::UpgradeNotes, "upgrade-notes", ""},
      {CallerRule::UpgradeNotes, "editor", "Unexpected window"},
      {CallerRule::UpgradeNotes, "upgrade-notes\n", "Unexpected window"},
      {CallerRule::Any, "", ""},
  };
  for (const Case& c : cases) {
    auto got = commands::check_caller(c.rule, c.label);
    // A pass is turned into an empty string, which is what allowed cases expect as their error.
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << "'" << c.label << "'";
  }
}

}  // namespace
