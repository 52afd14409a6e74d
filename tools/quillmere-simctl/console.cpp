/*
 * Turns the console's command line into Options, sets the simulation up for a session, and answers
 * one JSON request line at a time. Each request's "op" is looked up in a table that the desktop,
 * page and program op files fill once. handle_line parses the line and brackets the work between
 * begin_answer and end_answer. handle dispatches the request and adds "ok" and "op". The answer
 * then goes to the sink, split around "result" when an op has set an already written result. Lines
 * echoed by the attach log are collected under log_mu_ and set or clear the respawning flag.
 */
#include "console.h"

#include <unistd.h>

#include <variant>

#include "core/attach_log.h"
#include "platform/process.h"
#include "platform/sim/control.h"
#include "platform/sim/webview_control.h"

namespace simctl {

namespace {

using OpTable = std::map<std::string, OpFn, std::less<>>;

// The table is built on the first call, once even if two threads call at the same time, and is
// never deleted.
const OpTable& op_table() {
  static const OpTable* const table = [] {
    auto* t = new OpTable();
    add_desktop_ops(*t);
    add_page_ops(*t);
    add_program_ops(*t);
    return t;
  }();
  return *table;
}

}  // namespace

// Example: {"--scene=classic", "--", "-x"} gives scene Classic and program_args {"-x"}. Without
// "--scene", the scene keeps its default from Options.
base::Result<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      options.program_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--virtual-time") {
      options.virtual_time = true;
      continue;
    }
    std::string scene;
    if (arg == "--scene") {
      // "--scene" must be followed by its value. If it is the last argument, parsing fails instead
      // of reading past the end.
      if (i + 1 >= args.size()) return base::err("--scene needs a value: classic or raised");
      scene = args[++i];
    } else if (arg.starts_with("--scene=")) {
      // 8 is the length of "--scene=", so only the value after it is kept.
      scene = arg.substr(8);
    } else {
      return base::err("unknown argument \"" + arg + "\"");
    }
    if (scene == "classic") {
      options.scene = platform::sim::ShellLayout::Classic;
    } else if (scene == "raised") {
      options.scene = platform::sim::ShellLayout::Raised;
    } else {
      return base::err("unknown scene \"" + scene + "\" (classic or raised)");
    }
  }
  return options;
}

Console::Console(Options options, AnswerSink sink) : options_(std::move(options)), sink_(std::move(sink)) {}

// The virtual clock goes in first, so every later steady_ms read, such as the one in start_scene,
// uses it.
void Console::prepare() {
  if (options_.virtual_time) {
    if (options_.resume) {
      base::clock::install_virtual(options_.resume->unix_ms, options_.resume->steady_ms);
    } else {
      base::clock::install_virtual(base::clock::unix_ms());
    }
  }
  if (options_.resume) {
    platform::sim::set_sim_folder(options_.resume->sim_folder);
    std::lock_guard<std::mutex> lk(log_mu_);
    log_lines_ = options_.resume->log_lines;
  }
  // Boxes stay open until answer_dialogs, as they would in front of a user.
  platform::sim::hold_message_boxes(true);
  // Pages answer like a loaded pond page (ready, transfers resolved) unless told otherwise.
  // Pond pages keep the transfer contract, as the real pages' transfer runtime does.
  platform::sim::webview::PondPage pond;
  pond.transfer = platform::sim::webview::PondPage::Transfer::Runtime;
  platform::sim::webview::set_default_responder(platform::sim::webview::pond_page(pond));
  // The attach log's echo would mix with the answers on standard output.
  app::set_echo_sink_for_testing([this](std::string_view line) { add_log_line(line); });
  // The restart times must be set before start_scene, which turns them into delays from now.
  if (options_.resume) set_shell_restart(options_.resume->shell_windows_at, options_.resume->taskbar_created_at);
  start_scene();
  // The Windows folder's programs (explorer.exe, taskkill.exe) are the simulated shell's, as in the program.
  platform::process::set_system_program_handler(platform::sim::shell_spawn_hook());
  install_exit_hook(*this);
}

void Console::start_scene() {
  if (!options_.scene) return;
  const std::int64_t now = base::clock::steady_ms();
  platform::sim::ShellOptions shell{.layout = *options_.scene};
  // Example: shell_windows_at_ 5000 and now 3200 give a delay of 1800 ms. Times already past leave
  // the shell's defaults.
  if (shell_windows_at_ > now) shell.windows_delay_ms = shell_windows_at_ - now;
  if (taskbar_created_at_ > now) shell.taskbar_created_ms = taskbar_created_at_ - now;
  platform::sim::start_shell(shell);
}

void Console::write(json::Object answer) { sink_({json::write_compact(json::Value(std::move(answer)))}); }

namespace {

// The answer's members in their sorted order around "result": the line is head + the written result + tail.
std::pair<std::string, std::string> around_written_result(const json::Object& answer) {
  // Example: {"ok":true,"op":"x","state":1} gives head {"ok":true,"op":"x","result": and tail
  // ,"state":1}. Members sorting after "result" go to the tail.
  std::string head = "{";
  std::string tail;
  for (const auto& [name, value] : answer) {
    if (name == "result") continue;
    std::string& part = name < "result" ? head : tail;
    // The size check skips the comma right after the opening brace. A tail member always gets a
    // leading comma, because "result" comes before it.
    if (&part == &head && head.size() > 1) part += ',';
    if (&part == &tail) part += ',';
    part += json::quote(name);
    part += ':';
    part += json::write_compact(value);
  }
  if (head.size() > 1) head += ',';
  head += "\"result\":";
  tail += '}';
  return {std::move(head), std::move(tail)};
}

}  // namespace

void Console::handle_line(std::string_view line) {
  // A line of only spaces, tabs or carriage returns gets no answer at all.
  std::size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return;
  auto parsed = json::parse_detailed(line);
  if (auto* bad = std::get_if<json::ParseError>(&parsed)) {
    write({{"ok", false}, {"error", "not JSON: " + bad->reason + " at byte " + std::to_string(bad->offset)}});
    return;
  }
  const json::Value& request = std::get<json::ParseResult>(parsed).value;
  const json::Value* op = request.is_object() ? request.find("op") : nullptr;
  // A request with no text "op" is still announced, with an empty name.
  if (!begin_answer(op && op->is_string() ? std::string_view(*op->as_string()) : std::string_view())) {
    // The program has ended and its last line is being written: the process is about to go.
    for (;;) ::pause();
  }
  // This clears any result left from an earlier request, so only one set while this request is
  // handled is used.
  written_result_.reset();
  json::Object answer = handle(request);
  // std::exchange also empties the member, so the next request starts without it.
  if (const std::shared_ptr<const std::string> result = std::exchange(written_result_, nullptr)) {
    const auto [head, tail] = around_written_result(answer);
    sink_({head, *result, tail});
  } else {
    write(std::move(answer));
  }
  end_answer();
}

json::Object Console::handle(const json::Value& request) {
  const json::Object* object = request.as_object();
  const json::Value* op = object ? request.find("op") : nullptr;
  if (!op || !op->is_string()) {
    return {{"ok", false}, {"error", "a request is an object with a text member \"op\""}};
  }
  json::Object answer;
  auto found = op_table().find(*op->as_string());
  OpResult result = found == op_table().end() ? base::err("unknown op \"" + *op->as_string() + "\"")
                                              : found->second(*this, *object);
  // A failed Result sets "ok" false and "error" from its text. A successful one keeps the op's
  // members.
  if (result) {
    // An op may fail with members of its own beside "error" (a command's rejection).
    answer = std::move(*result);
    // "ok" follows whether the op's own object holds "error".
    answer["ok"] = !answer.contains("error");
  } else {
    answer["ok"] = false;
    answer["error"] = result.error();
  }
  // "op" is set last, so it replaces any "op" member the op itself returned.
  answer["op"] = *op;
  return answer;
}

void Console::add_log_line(std::string_view line) {
  // 6 is the length of "[yib] ". Trailing CR and LF are trimmed, so stored lines carry no line
  // ends.
  if (line.starts_with("[yib] ")) line.remove_prefix(6);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A successor that cannot start keeps this process running: its end is then no restart.
  if (line.find("self_restart action=respawn") != std::string_view::npos) respawning_.store(true);
  if (line.find("self_restart spawn_failed") != std::string_view::npos) respawning_.store(false);
  std::lock_guard<std::mutex> lk(log_mu_);
  log_lines_.emplace_back(line);
}

// Swapping with an empty vector hands out every line gathered so far and leaves the store empty
// for the next take.
std::vector<std::string> Console::take_log_lines() {
  std::lock_guard<std::mutex> lk(log_mu_);
  std::vector<std::string> out;
  out.swap(log_lines_);
  return out;
}

// The request is taken from a lookup: a missing member and a member of another type give the same
// error text.
base::Result<std::string> string_arg(const json::Object& request, std::string_view name) {
  auto it = request.find(std::string(name));
  if (it == request.end() || !it->second.is_string()) {
    return base::err("\"" + std::string(name) + "\" must be a text");
  }
  return *it->second.as_string();
}

std::optional<std::string> optional_string_arg(const json::Object& request, std::string_view name) {
  auto it = request.find(std::string(name));
  if (it == request.end() || !it->second.is_string()) return std::nullopt;
  return *it->second.as_string();
}

base::Result<std::int64_t> integer_arg(const json::Object& request, std::string_view name) {
  auto it = request.find(std::string(name));
  // The argument fails when it is missing, is not a number, or as_i64 gives no value for it.
  const json::Number* n = it == request.end() ? nullptr : it->second.as_number();
  auto value = n ? n->as_i64() : std::nullopt;
  if (!value) return base::err("\"" + std::string(name) + "\" must be an integer");
  return *value;
}

json::Value num(std::int64_t v) { return json::Value::integer(v); }

}  // namespace simctl
