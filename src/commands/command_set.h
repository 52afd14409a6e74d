// The page command set: every command name the pages may call, its named arguments, which callers it
// accepts and which dispatcher serves it; the CommandError convention; and the argument unpacking that both
// dispatchers share, with the framework's texts for a missing or mistyped argument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace commands {

// What a page receives: a JSON value, or the CommandError text (an UPPER_SNAKE code, optionally ":" and a
// detail, or a message). Texts of called operations pass through unchanged: no prefix, no translation.
using CommandAnswer = base::Result<json::Value>;

// An optional text as an answer value: the string, or null.
inline json::Value text_or_null(std::optional<std::string> text) {
  return text ? json::Value(std::move(*text)) : json::Value();
}
// A text result as a command's answer: the string, or the error as it is.
inline CommandAnswer text_answer(base::Result<std::string> text) {
  if (!text) return base::err(std::move(text.error()));
  return json::Value(std::move(*text));
}

// The error answered by a command whose operation is not part of this build yet.
std::string command_unavailable(std::string_view name);

// ---- the command table ----

enum class ArgKind : std::uint8_t {
  Text,             // present, a string
  OptionalText,     // absent or null is none, else a string
  Boolean,          // present, true or false
  Number,           // present, an integer from 0 to 2^64-1 written without fraction or exponent
  OptionalByte,     // absent or null is none, else an integer from 0 to 255
  OptionalBoolean,  // absent or null is none, else true or false
  Value,            // present, any JSON value, passed on whole
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::Text;
};

// Which framework windows may call a command. The bridge has its own per-role table.
enum class CallerRule : std::uint8_t {
  Any,
  Panel,         // exactly "editor" or "settings", else "LAYOUT_PANEL_REQUIRED"
  UpgradeNotes,  // exactly "upgrade-notes", else "Unexpected window"
  OwnGate,       // the command tests the caller's label itself (it depends on the request)
  Pond,          // pond pages only (bridge)
};

enum class Side : std::uint8_t {
  Both,        // the invoke dispatcher and the host bridge serve it
  InvokeOnly,  // the framework windows only
  BridgeOnly,  // the host bridge only; the invoke dispatcher does not handle the name
};

struct CommandSpec {
  std::string_view name;
  std::array<ArgSpec, 3> args{};
  std::uint8_t arg_count = 0;
  CallerRule caller = CallerRule::Any;
  // The command needs the calling framework window (its label, or the window itself).
  bool identifies_caller = false;
  Side side = Side::Both;

  std::span<const ArgSpec> arg_specs() const { return {args.data(), arg_count}; }
};

// Every named command, in the order of the page API's table.
std::span<const CommandSpec> command_table();

// The row of `name`, compared byte for byte; nullptr when no row has it. Names beginning "yib_organizer_"
// have no row: they are retired (is_retired_organizer_command).
const CommandSpec* find_command(std::string_view name);

// The row the invoke dispatcher serves: names of 8 to 25 bytes that match a row byte for byte (no case
// folding, no trimming) whose side is not BridgeOnly. nullptr otherwise.
const CommandSpec* find_invoke_command(std::string_view name);

// Names of the retired desktop organizer's commands ("yib_organizer_" and anything after it).
bool is_retired_organizer_command(std::string_view name);

// ---- arguments ----

// One unpacked argument, by its kind: Text -> string, OptionalText -> optional<string>, Boolean -> bool,
// Number -> uint64_t, OptionalByte -> optional<uint8_t>, OptionalBoolean -> optional<bool>, Value -> Value.
using ArgValue = std::variant<std::string, std::optional<std::string>, bool, std::uint64_t,
                              std::optional<std::uint8_t>, std::optional<bool>, json::Value>;

// Unpacks the command's arguments in the order of its row, looking each up by its exact key; other keys are
// ignored. The first argument that does not fit fails the whole call with the framework's text:
//   invalid args `<key>` for command `<name>`: <reason>
// where the reason is "command <name> missing required key <key>" for a missing argument, and for a value
// of the wrong kind "invalid type: <what it is>, expected <what fits>" (or "invalid value: ..." for a
// number out of range). String contents are never echoed.
base::Result<std::vector<ArgValue>> unpack_args(const CommandSpec& spec, const json::Object& args);

// The single-argument readers unpack_args is made of, for dispatchers that unpack by hand.
base::Result<std::string> arg_text(const json::Object& args, std::string_view command, std::string_view key);
base::Result<std::optional<std::string>> arg_optional_text(const json::Object& args, std::string_view command,
                                                           std::string_view key);
base::Result<bool> arg_bool(const json::Object& args, std::string_view command, std::string_view key);
base::Result<std::uint64_t> arg_number(const json::Object& args, std::string_view command, std::string_view key);
base::Result<std::optional<std::uint8_t>> arg_optional_byte(const json::Object& args, std::string_view command,
                                                            std::string_view key);
base::Result<std::optional<bool>> arg_optional_bool(const json::Object& args, std::string_view command,
                                                    std::string_view key);
base::Result<json::Value> arg_value(const json::Object& args, std::string_view command, std::string_view key);

// ---- callers ----

// The framework's refusal of a call whose sender is not a framework window with a web view.
inline constexpr std::string_view kNotAWebviewWindow = "current webview is not a WebviewWindow";
inline constexpr std::string_view kLayoutPanelRequired = "LAYOUT_PANEL_REQUIRED";
inline constexpr std::string_view kUnexpectedWindow = "Unexpected window";

// The label test of a rule, byte for byte: nothing when the label passes, else the rule's error text.
// Any, OwnGate and Pond pass every label here.
base::Result<void> check_caller(CallerRule rule, std::string_view label);

}  // namespace commands
