// Start at login and the one-time question about it. Autostart is the value "Quillmere" of the user's Run
// key (HKCU\Software\Microsoft\Windows\CurrentVersion\Run, REG_SZ, the program's path in double quotes
// followed by " --autostart"); the question's outcome is the small document first-run-ask.json in the
// attach log's folder, with the legacy marker first-run-ask.done beside it (only ever read).
//
// Any thread may call these. Nothing guards the first-run document: two answers at the same moment may
// both read the same count, and the later write wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace commands {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValueName = "Quillmere";
inline constexpr std::string_view kFirstRunStateFileName = "first-run-ask.json";
inline constexpr std::string_view kFirstRunLegacyMarkerName = "first-run-ask.done";

// The data of the Run value for a program path: "\"<path>\" --autostart".
std::string autostart_command_line(const std::filesystem::path& exe);

// ---- autostart ----

// Whether the Run value's data starts `exe`: its first word (quoted or not) is that path, ASCII case ignored.
bool run_value_starts(std::string_view data, const std::filesystem::path& exe);

// Whether the Run value starts this program (run_value_starts with the program's own path): a value of the
// same name that starts another copy, or that is no text, is off. A registry that cannot be read counts as
// off.
bool autostart_query();

// Writes the Run value (true) or deletes it (false), then answers autostart_query. Errors: "取不到自身路径: "
// with the system error; "reg add 失败: " / "reg delete 失败: " with the registry's error text (a delete
// that fails while the value is gone counts as done, so turning off an absent value answers false).
base::Result<bool> autostart_apply(bool enabled);

// ---- the first-run question ----

// first-run-ask.json in the attach log's folder; none while no log file is set.
std::optional<std::filesystem::path> firstrun_state_path();

// The document's value when it reads and parses (whatever its shape); else, with the legacy marker
// present, {"asked":0,"done":true,"choice":"legacy"} (logged each time, never written); else
// {"asked":0,"done":false}.
json::Value firstrun_state_read();

// The document as written: members in this order, compact, no schema or version member.
struct FirstRunState {
  std::uint64_t asked = 0;  // answers given (0 when the program settled the question itself)
  bool done = false;        // settled: not asked again
  std::string choice;       // "yes", "no", "later" or "already-on"
};
std::string firstrun_state_text(const FirstRunState& state);

// Replaces the document with the state's text (temporary, flush, rename). Failures (no folder, a failed
// write) are dropped.
void firstrun_state_write(const FirstRunState& state);

// False once the question is settled (`done` true); when autostart is found on, the question is settled
// as "already-on" on the spot. True otherwise. Never fails.
bool firstrun_should_ask();

// Records one answer, "yes", "no" or "later" (the count grows with every answer; the third "later"
// settles the question). "yes" turns autostart on first and keeps the document as it was when that fails,
// also when the Run value, once written, does not read back as this program's (kAutostartNotOnText).
// Answers "yes", "no" or "later <n>/3"; any other choice is refused with "未知选择:<choice>".
base::Result<std::string> firstrun_answer(std::string_view choice);
inline constexpr std::string_view kAutostartNotOnText = "autostart 没有打开:Run 值读回来不是本程序";

}  // namespace commands
