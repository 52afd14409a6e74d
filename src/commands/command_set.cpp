/*
 * Holds the fixed table of page commands and the readers that turn a call's JSON argument object
 * into typed values. Rows are built at compile time by `row` and looked up by exact name; the
 * invoke lookup also filters by name length and by side. unpack_args walks a row's argument specs
 * in order and hands each to the matching single-key reader. Every reader sends its failures
 * through invalid_args, so missing and mistyped keys give texts of one shape. check_caller applies
 * only the label rules it knows; rules tested elsewhere pass here.
 */
#include "commands/command_set.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace commands {
namespace {

using K = ArgKind;

// Copies the argument specs in the order given and counts them in arg_count. A row takes at most
// three specs, the size of CommandSpec::args.
constexpr CommandSpec row(std::string_view name, CallerRule caller, bool identifies, Side side,
                          std::initializer_list<ArgSpec> args = {}) {
  CommandSpec spec;
  spec.name = name;
  spec.caller = caller;
  spec.identifies_caller = identifies;
  spec.side = side;
  for (const ArgSpec& a : args) spec.args[spec.arg_count++] = a;
  return spec;
}

constexpr CallerRule kAny = CallerRule::Any;
constexpr CallerRule kPanel = CallerRule::Panel;
constexpr Side kBoth = Side::Both;
constexpr Side kInvoke = Side::InvokeOnly;

// The element type and count are deduced from the rows, so adding a row needs no size edit.
// find_command scans from the front and the first row with a name wins, so each name must appear
// once.
constexpr std::array kTable = {
    // Shell windows and retired features.
    row("show_editor", kAny, false, kBoth),
    row("hide_editor", kAny, false, kBoth),
    row("hide_settings", kAny, false, kBoth),
    row("hide_notes", kAny, false, kInvoke),
    row("show_notes", kAny, false, kBoth),
    row("show_organizer", kAny, false, kBoth,
        {{"action", K::OptionalText}, {"value", K::OptionalText}, {"path", K::OptionalText}}),
    row("yib_retired_status", kAny, false, kInvoke),
    row("yib_retired_recover", kAny, false, kInvoke),
    row("yib_upgrade_notes_ready", CallerRule::UpgradeNotes, true, kInvoke),
    row("yib_upgrade_notes_dismiss", CallerRule::UpgradeNotes, true, kInvoke),
    // Settings, store mirror, signed save.
    row("yib_settings_get", kAny, true, kBoth, {{"legacy", K::OptionalText}}),
    row("yib_settings_patch", kAny, true, kBoth, {{"request", K::Value}}),
    row("store_read", kAny, true, kBoth),
    row("store_write", kAny, true, kBoth, {{"json", K::Text}}),
    row("save_read", kAny, true, kBoth),
    row("save_write", kAny, true, kBoth, {{"json", K::Text}}),
    // Host reports and desktop state.
    row("yib_geom", kAny, false, kBoth),
    row("yib_diag", kAny, false, kBoth, {{"json", K::Text}}),
    row("machine_id", kAny, false, kBoth),
    row("yib_version", kAny, false, kBoth),
    row("yib_reconcile", kAny, false, kBoth),
    row("yib_game_state", kAny, false, kBoth, {{"enabled", K::Boolean}}),
    row("yib_game_state_get", kAny, false, kBoth),
    row("yib_capabilities", kAny, false, kBoth),
    row("yib_topology_get", kAny, false, kBoth),
    row("yib_instance_context", kAny, true, kBoth),
    // Other programs' window titles: the panels and the legacy wallpaper page only.
    row("yib_overlays", CallerRule::OwnGate, true, kBoth),
    row("yib_backoff_now", kAny, false, kInvoke),
    row("yib_pointer_regions", kAny, false, kBoth,
        {{"rects", K::Value}, {"desktopClickMode", K::OptionalByte}, {"pageHidden", K::OptionalBoolean}}),
    row("yib_simulate", kAny, false, kBoth, {{"case", K::Text}}),
    row("yib_cmd_relay", kAny, false, kInvoke, {{"json", K::Text}}),
    // Displays and layout.
    row("display_state", kAny, false, kBoth),
    row("yib_displays", kAny, false, kInvoke),
    row("yib_display_get", kAny, false, kInvoke),
    row("yib_display_set", kAny, false, kInvoke, {{"id", K::Text}}),
    row("yib_display_layout_get", kPanel, true, kInvoke),
    row("yib_display_layout_commit", kPanel, true, kInvoke, {{"config", K::Value}, {"baseRevision", K::Number}}),
    row("yib_display_transfer", kPanel, true, kInvoke, {{"targetDisplayId", K::Text}, {"baseRevision", K::Number}}),
    row("yib_display_recover", kPanel, true, kInvoke),
    // Weather and custom content.
    row("yib_weather_get", kPanel, true, kBoth),
    row("yib_weather_set", kPanel, true, kInvoke, {{"config", K::Value}}),
    row("yib_custom_fish", kPanel, true, kBoth, {{"request", K::Value}}),
    row("yib_custom_turtle", CallerRule::OwnGate, true, kBoth, {{"request", K::Value}}),
    row("yib_turtle_position", CallerRule::OwnGate, true, kBoth, {{"request", K::Value}}),
    // First run, autostart, updates, diagnostics.
    row("yib_firstrun_get", kAny, false, kBoth),
    row("yib_firstrun_answer", kAny, false, kBoth, {{"choice", K::Text}}),
    row("autostart_get", kAny, false, kBoth),
    row("autostart_set", kAny, false, kBoth, {{"enabled", K::Boolean}}),
    row("yib_check_update", kAny, false, kBoth),
    row("yib_export_diagnostics", kAny, false, kInvoke),
    // The bridge alone; it unpacks these arguments by its own rules.
    row("yib_game_lease_acquire", CallerRule::Pond, false, Side::BridgeOnly),
    row("yib_transfer_reply", CallerRule::Pond, false, Side::BridgeOnly),
    row("yib_weather_publish", CallerRule::Pond, false, Side::BridgeOnly),
};

// These bounds equal the shortest and longest names in kTable: "yib_geom" and "yib_diag" have 8
// bytes, "yib_display_layout_commit" and "yib_upgrade_notes_dismiss" have 25. A new invoke command
// with a name outside 8..25 bytes would never be found by find_invoke_command.
constexpr std::size_t kMinInvokeName = 8;
constexpr std::size_t kMaxInvokeName = 25;

// For example, invalid_args("store_write", "json", r) gives "invalid args `json` for command
// `store_write`: " followed by r.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

// The command name appears twice in the text. With save_write and json it reads "invalid args
// `json` for command `save_write`: command save_write missing required key json".
std::string missing(std::string_view command, std::string_view key) {
  std::string reason = "command ";
  reason.append(command).append(" missing required key ").append(key);
  return invalid_args(command, key, reason);
}

// What a value is, as a type error names it. Numbers are shown (their text is digits and signs only, and
// short enough once cut); strings, arrays and objects are only named.
std::string describe(const json::Value& v) {
  if (v.is_null()) return "null";
  if (const bool* b = v.as_bool()) return *b ? "boolean `true`" : "boolean `false`";
  if (const json::Number* n = v.as_number()) {
    // Number text over 32 bytes is cut to its first 32 bytes and "..." is added, so a 40-digit
    // integer shows 32 digits.
    std::string shown = n->text.size() > 32 ? n->text.substr(0, 32) + "..." : n->text;
    // The label comes from the written form, not the value: "1.0" is named "floating point `1.0`".
    return (n->is_integer_form() ? "integer `" : "floating point `") + shown + "`";
  }
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a sequence";
  return "a map";
}

std::string wrong_type(std::string_view command, std::string_view key, const json::Value& v,
                       std::string_view expected) {
  return invalid_args(command, key, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

std::string out_of_range(std::string_view command, std::string_view key, const json::Value& v,
                         std::string_view expected) {
  return invalid_args(command, key, "invalid value: " + describe(v) + ", expected " + std::string(expected));
}

// Tells an absent key from one present as JSON null. Absent gives nullptr, which the required
// readers report as missing. Null is returned as a value, which the optional readers treat as
// none.
const json::Value* lookup(const json::Object& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &it->second;
}

// An unsigned integer of at most `max`: integer form required ("1.0" and "1e2" are fractions to the
// framework's reader); a negative or too large integer is out of range.
base::Result<std::uint64_t> unsigned_in_range(const json::Value& v, std::string_view command, std::string_view key,
                                              std::uint64_t max, std::string_view expected) {
  // Traced: 256 with max 255 has integer form, so it passes the first test and fails the range
  // test, giving "invalid value: integer `256`, expected an integer from 0 to 255". "1.5" fails
  // the first test, giving "invalid type: floating point `1.5`, ...".
  const json::Number* n = v.as_number();
  if (!n || !n->is_integer_form()) return base::err(wrong_type(command, key, v, expected));
  std::optional<std::uint64_t> u = n->as_u64();
  if (!u || *u > max) return base::err(out_of_range(command, key, v, expected));
  return *u;
}

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectBool = "a boolean";
// The bound here is UINT64_MAX written out, the max that arg_number passes.
constexpr std::string_view kExpectU64 = "an integer from 0 to 18446744073709551615";
constexpr std::string_view kExpectByte = "an integer from 0 to 255";

}  // namespace

// For example, the name "yib_simulate" gives "COMMAND_UNAVAILABLE:yib_simulate".
std::string command_unavailable(std::string_view name) {
  return "COMMAND_UNAVAILABLE:" + std::string(name);
}

std::span<const CommandSpec> command_table() { return kTable; }

// Compares the whole name byte for byte. The pointer returned points into the static table and
// stays valid for the whole program.
const CommandSpec* find_command(std::string_view name) {
  auto it = std::find_if(kTable.begin(), kTable.end(), [&](const CommandSpec& s) { return s.name == name; });
  return it == kTable.end() ? nullptr : &*it;
}

// The cheap length test rejects names before the table scan. A BridgeOnly row is found but hidden:
// "yib_transfer_reply" (18 bytes) passes the length test yet gives nullptr.
const CommandSpec* find_invoke_command(std::string_view name) {
  if (name.size() < kMinInvokeName || name.size() > kMaxInvokeName) return nullptr;
  const CommandSpec* spec = find_command(name);
  if (!spec || spec->side == Side::BridgeOnly) return nullptr;
  return spec;
}

// A prefix test only, so "yib_organizer_" on its own counts as retired too.
bool is_retired_organizer_command(std::string_view name) { return name.starts_with("yib_organizer_"); }

// An empty string is accepted. A present null fails as "invalid type: null, expected a string".
base::Result<std::string> arg_text(const json::Object& args, std::string_view command, std::string_view key) {
  const json::Value* v = lookup(args, key);
  if (!v) return base::err(missing(command, key));
  if (const std::string* s = v->as_string()) return *s;
  return base::err(wrong_type(command, key, *v, kExpectString));
}

// An absent key and a null one both give an empty optional. A number such as 5 fails as "invalid
// type: integer `5`, expected a string".
base::Result<std::optional<std::string>> arg_optional_text(const json::Object& args, std::string_view command,
                                                           std::string_view key) {
  const json::Value* v = lookup(args, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (const std::string* s = v->as_string()) return std::optional<std::string>(*s);
  return base::err(wrong_type(command, key, *v, kExpectString));
}

// Required: null or a missing key fails, and 0 and 1 are not taken as booleans.
base::Result<bool> arg_bool(const json::Object& args, std::string_view command, std::string_view key) {
  const json::Value* v = lookup(args, key);
  if (!v) return base::err(missing(command, key));
  if (const bool* b = v->as_bool()) return *b;
  return base::err(wrong_type(command, key, *v, kExpectBool));
}

base::Result<std::uint64_t> arg_number(const json::Object& args, std::string_view command, std::string_view key) {
  const json::Value* v = lookup(args, key);
  if (!v) return base::err(missing(command, key));
  return unsigned_in_range(*v, command, key, UINT64_MAX, kExpectU64);
}

// The cast cannot drop bits, because unsigned_in_range already capped the value at 255.
base::Result<std::optional<std::uint8_t>> arg_optional_byte(const json::Object& args, std::string_view command,
                                                            std::string_view key) {
  const json::Value* v = lookup(args, key);
  if (!v || v->is_null()) return std::optional<std::uint8_t>();
  auto u = unsigned_in_range(*v, command, key, 255, kExpectByte);
  if (!u) return base::err(std::move(u.error()));
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*u));
}

base::Result<std::optional<bool>> arg_optional_bool(const json::Object& args, std::string_view command,
                                                    std::string_view key) {
  const json::Value* v = lookup(args, key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (const bool* b = v->as_bool()) return std::optional<bool>(*b);
  return base::err(wrong_type(command, key, *v, kExpectBool));
}

// Any present value passes whole, JSON null included, unlike the Text and Boolean readers.
base::Result<json::Value> arg_value(const json::Object& args, std::string_view command, std::string_view key) {
  const json::Value* v = lookup(args, key);
  if (!v) return base::err(missing(command, key));
  return *v;
}

// The first argument that fails ends the call. The values already unpacked in `out` are dropped
// with it.
base::Result<std::vector<ArgValue>> unpack_args(const CommandSpec& spec, const json::Object& args) {
  std::vector<ArgValue> out;
  out.reserve(spec.arg_count);
  for (const ArgSpec& a : spec.arg_specs()) {
    // Takes the unpacked type T from the reader's result, so each ArgKind fills the variant
    // alternative listed in the header.
    auto put = [&](auto result) -> base::Result<void> {
      if (!result) return base::err(std::move(result.error()));
      using T = std::remove_cvref_t<decltype(*result)>;
      // in_place_type picks the alternative exactly. Building the variant from the plain value
      // could otherwise pick a different alternative, for example between bool and uint64_t.
      out.emplace_back(std::in_place_type<T>, std::move(*result));
      return {};
    };
    base::Result<void> step;
    switch (a.kind) {
      case ArgKind::Text: step = put(arg_text(args, spec.name, a.key)); break;
      case ArgKind::OptionalText: step = put(arg_optional_text(args, spec.name, a.key)); break;
      case ArgKind::Boolean: step = put(arg_bool(args, spec.name, a.key)); break;
      case ArgKind::Number: step = put(arg_number(args, spec.name, a.key)); break;
      case ArgKind::OptionalByte: step = put(arg_optional_byte(args, spec.name, a.key)); break;
      case ArgKind::OptionalBoolean: step = put(arg_optional_bool(args, spec.name, a.key)); break;
      case ArgKind::Value: step = put(arg_value(args, spec.name, a.key)); break;
    }
    if (!step) return base::err(std::move(step.error()));
  }
  return out;
}

// Tests only the label. For example, a Panel command called from "notes" gets
// "LAYOUT_PANEL_REQUIRED", and an UpgradeNotes command called from "editor" gets "Unexpected
// window".
base::Result<void> check_caller(CallerRule rule, std::string_view label) {
  switch (rule) {
    case CallerRule::Panel:
      if (label == "editor" || label == "settings") return {};
      return base::err(std::string(kLayoutPanelRequired));
    case CallerRule::UpgradeNotes:
      if (label == "upgrade-notes") return {};
      return base::err(std::string(kUnexpectedWindow));
    case CallerRule::Any:
    case CallerRule::OwnGate:
    case CallerRule::Pond:
      return {};
  }
  // Reached only by a value outside the listed enumerators, which passes.
  return {};
}

}  // namespace commands
