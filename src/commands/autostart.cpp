#include "commands/autostart.h"

#include <cstdint>
#include <utility>

#include "core/attach_log.h"
#include "base/fs.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace commands {
namespace {

namespace reg = platform::registry;

// Big enough for any path the Run value may hold; a longer value still counts as present.
constexpr std::size_t kRunValueBufferBytes = 64 * 1024;
constexpr std::uint64_t kMaxLaterAnswers = 3;

// The registry's failure in the form the errors quote it, blanks and line ends at both ends removed.
std::string trimmed(const platform::SysError& e) { return std::string(base::text::trim_ws(e.full_text())); }

json::Value unsettled_state() {
  json::Object state;
  state["asked"] = json::Value::unsigned_integer(0);
  state["done"] = false;
  return json::Value(std::move(state));
}

}  // namespace

std::string autostart_command_line(const std::filesystem::path& exe) {
  return "\"" + base::fs::path_utf8(exe) + "\" --autostart";
}

// ---- autostart ----

bool run_value_starts(std::string_view data, const std::filesystem::path& exe) {
  const std::string_view line = base::text::trim_ws(data);
  std::string_view program;
  if (line.starts_with('"')) {
    const std::size_t close = line.find('"', 1);
    if (close == std::string_view::npos) return false;
    program = line.substr(1, close - 1);
  } else {
    program = line.substr(0, line.find(' '));
  }
  // Windows file names ignore case.
  return !program.empty() && base::text::iequals_ascii(program, base::fs::path_utf8(exe));
}

bool autostart_query() {
  auto value = reg::get_string(reg::Root::CurrentUser, kRunKey, kRunValueName, kRunValueBufferBytes);
  if (!value) return false;  // absent, unreadable, or no text that could name this program
  auto exe = platform::process::current_exe_path();
  return exe && run_value_starts(*value, *exe);
}

base::Result<bool> autostart_apply(bool enabled) {
  if (enabled) {
    auto exe = platform::process::current_exe_path();
    if (!exe) return base::err("取不到自身路径: " + exe.error().text());
    if (auto set = reg::set_string(reg::Root::CurrentUser, kRunKey, kRunValueName, autostart_command_line(*exe));
        !set) {
      return base::err("reg add 失败: " + trimmed(set.error()));
    }
    return autostart_query();
  }
  if (auto deleted = reg::delete_value(reg::Root::CurrentUser, kRunKey, kRunValueName); !deleted) {
    // Removing a value that was not there is no failure; one that stays (whichever program it starts) is.
    auto left = reg::get_string(reg::Root::CurrentUser, kRunKey, kRunValueName, kRunValueBufferBytes);
    if (left || left.error().code != platform::kErrorFileNotFound) {
      return base::err("reg delete 失败: " + trimmed(deleted.error()));
    }
  }
  return autostart_query();
}

// ---- the first-run question ----

std::optional<std::filesystem::path> firstrun_state_path() {
  auto dir = app::documents_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(kFirstRunStateFileName);
}

json::Value firstrun_state_read() {
  const auto dir = app::documents_dir();
  if (!dir) return unsettled_state();
  if (auto text = base::fs::read_file(*dir / std::string(kFirstRunStateFileName))) {
    if (auto value = json::parse(*text)) return std::move(*value);
  }
  std::error_code ec;
  if (std::filesystem::exists(*dir / std::string(kFirstRunLegacyMarkerName), ec)) {
    app::attach_log("firstrun skip reason=legacy_marker");
    json::Object state;
    state["asked"] = json::Value::unsigned_integer(0);
    state["done"] = true;
    state["choice"] = "legacy";
    return json::Value(std::move(state));
  }
  return unsettled_state();
}

std::string firstrun_state_text(const FirstRunState& state) {
  json::Writer w;
  w.begin_object();
  w.key("asked").unsigned_integer(state.asked);
  w.key("done").boolean(state.done);
  w.key("choice").string(state.choice);
  w.end_object();
  return w.take();
}

void firstrun_state_write(const FirstRunState& state) {
  // Through a temporary and a rename: a crash mid-write must not leave a torn document, which would read as
  // absent and ask the user again.
  if (auto path = firstrun_state_path()) (void)base::fs::write_document(*path, firstrun_state_text(state));
}

bool firstrun_should_ask() {
  const json::Value state = firstrun_state_read();
  if (const json::Value* done = state.find("done"); done && done->as_bool() && *done->as_bool()) return false;
  if (autostart_query()) {
    firstrun_state_write(FirstRunState{0, true, "already-on"});
    app::attach_log("firstrun skip reason=autostart_already_on");
    return false;
  }
  return true;
}

base::Result<std::string> firstrun_answer(std::string_view choice) {
  if (choice != "yes" && choice != "no" && choice != "later") return base::err("未知选择:" + std::string(choice));
  const json::Value state = firstrun_state_read();
  std::uint64_t n = 1;
  if (const json::Value* asked = state.find("asked")) {
    const json::Number* number = asked->as_number();
    if (auto count = number ? number->as_u64() : std::nullopt; count && *count < UINT64_MAX) n = *count + 1;
  }
  if (choice == "later") {
    firstrun_state_write(FirstRunState{n, n >= kMaxLaterAnswers, "later"});
    app::attach_log("firstrun answer=later count=" + std::to_string(n) + " max=3 next=" +
                    (n < kMaxLaterAnswers ? "next_boot" : "never"));
    return "later " + std::to_string(n) + "/3";
  }
  if (choice == "yes") {
    auto on = autostart_apply(true);
    if (!on) return base::err(std::move(on.error()));
    // The value was written but does not read back as this program's: autostart is not on, so the
    // answer is not recorded as taken and the question stays.
    if (!*on) {
      app::attach_log("firstrun answer=yes autostart=false action=keep_asking");
      return base::err(std::string(kAutostartNotOnText));
    }
    app::attach_log("firstrun answer=yes autostart=true");
    firstrun_state_write(FirstRunState{n, true, "yes"});
    return std::string("yes");
  }
  app::attach_log("firstrun answer=no autostart=0");
  firstrun_state_write(FirstRunState{n, true, "no"});
  return std::string("no");
}

}  // namespace commands
