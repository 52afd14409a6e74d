// Ops on the simulated desktop: monitors, the window tree, message boxes, the shell, power and session.
#include "base/fs.h"
#include "console.h"
#include "platform/dialog.h"
#include "platform/input.h"
#include "platform/sim/control.h"
#include "base/text.h"
#include "platform/sim/input_control.h"
#include "platform/sim/process_control.h"
#include "platform/sim/shell_control.h"
#include "platform/sim/uia_control.h"
#include "platform/window.h"

namespace simctl {

namespace sim = platform::sim;

namespace {

json::Value handle_value(std::uintptr_t raw) { return json::Value::unsigned_integer(raw); }

json::Object rect_json(const platform::Rect& r) {
  return {{"x", num(r.left)}, {"y", num(r.top)}, {"w", num(r.width())}, {"h", num(r.height())}};
}

base::Result<platform::Rect> rect_arg(const json::Object& o, std::string_view what) {
  std::int64_t v[4] = {};
  const char* names[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    auto got = integer_arg(o, names[i]);
    if (!got) return base::err(std::string(what) + ": " + got.error());
    if (*got < INT32_MIN || *got > INT32_MAX) return base::err(std::string(what) + ": \"" + names[i] + "\" is out of range");
    v[i] = *got;
  }
  if (v[2] <= 0 || v[3] <= 0) return base::err(std::string(what) + ": \"w\" and \"h\" must be above 0");
  if (v[0] + v[2] > INT32_MAX || v[1] + v[3] > INT32_MAX) return base::err(std::string(what) + " is out of range");
  return platform::Rect{static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]),
                        static_cast<std::int32_t>(v[0] + v[2]), static_cast<std::int32_t>(v[1] + v[3])};
}

// {"op":"monitors","list":[{"x","y","w","h","dpi","primary","work":{"x","y","w","h"},"interface",
// "description"}]}. Before start it sets the monitors the program starts with (and the shell's task bars
// follow them); after start it is a display change: monitors plugged in or out, moved or rescaled, with
// WM_DISPLAYCHANGE to every window. A monitor keeps its display id across changes by keeping its
// "interface" name.
OpResult op_monitors(Console& c, const json::Object& request) {
  auto it = request.find("list");
  const json::Array* list = it == request.end() ? nullptr : it->second.as_array();
  if (!list) return base::err("\"list\" must be an array of monitors");
  std::vector<sim::MonitorSpec> specs;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string what = "monitor " + std::to_string(i);
    const json::Object* m = (*list)[i].as_object();
    if (!m) return base::err(what + " is not an object");
    sim::MonitorSpec spec;
    auto rect = rect_arg(*m, what);
    if (!rect) return base::err(rect.error());
    spec.rect = *rect;
    if (auto w = m->find("work"); w != m->end()) {
      const json::Object* wo = w->second.as_object();
      if (!wo) return base::err(what + ": \"work\" must be an object");
      auto work = rect_arg(*wo, what + " work area");
      if (!work) return base::err(work.error());
      spec.work = *work;
    }
    if (m->contains("dpi")) {
      auto dpi = integer_arg(*m, "dpi");
      if (!dpi || *dpi < 48 || *dpi > 960) return base::err(what + ": \"dpi\" must be an integer from 48 to 960");
      spec.dpi = static_cast<std::uint32_t>(*dpi);
    }
    if (auto p = m->find("primary"); p != m->end()) {
      if (!p->second.is_bool()) return base::err(what + ": \"primary\" must be true or false");
      spec.primary = *p->second.as_bool();
    }
    if (auto s = optional_string_arg(*m, "interface")) spec.interface_name = *s;
    if (auto s = optional_string_arg(*m, "description")) spec.description = *s;
    specs.push_back(std::move(spec));
  }
  c.set_monitors(it->second);
  std::vector<platform::Hmonitor> handles;
  if (c.started()) {
    handles = sim::display_change(specs);
  } else {
    handles = sim::set_monitors(specs);
    // The task bars follow the monitors: rebuild the scene on the new set.
    c.start_scene();
  }
  json::Array out;
  for (auto h : handles) out.push_back(handle_value(h.raw));
  return json::Object{{"monitors", std::move(out)}};
}

OpResult op_windows(Console&, const json::Object&) {
  json::Array out;
  for (const sim::WindowSnapshot& w : sim::window_tree()) {
    out.push_back(json::Object{
        {"hwnd", handle_value(w.hwnd.raw)},
        {"depth", num(w.depth)},
        {"parent", handle_value(w.parent.raw)},
        {"owner", handle_value(w.owner.raw)},
        {"class", w.class_name},
        {"title", w.title},
        {"rect", rect_json(w.rect)},
        {"visible", w.visible},
        {"messageOnly", w.message_only},
        {"style", num(w.style)},
        {"exStyle", num(w.ex_style)},
        {"pid", num(w.process_id)},
        {"tid", num(w.thread_id)},
        {"dpi", num(w.dpi)},
    });
  }
  return json::Object{{"windows", std::move(out)}};
}

OpResult op_dialogs(Console&, const json::Object&) {
  json::Array out;
  for (const sim::MessageBoxRecord& b : sim::message_boxes()) {
    json::Object box{{"id", num(b.id)},          {"owner", handle_value(b.owner.raw)},
                     {"caption", b.caption},     {"text", b.text},
                     {"flags", num(b.flags)},    {"open", b.open}};
    box["answer"] = b.answer ? num(*b.answer) : json::Value();
    out.push_back(std::move(box));
  }
  return json::Object{{"dialogs", std::move(out)}};
}

// Closes every open message box with one button.
OpResult op_answer_dialogs(Console&, const json::Object& request) {
  auto with = string_arg(request, "with");
  if (!with) return base::err(with.error());
  int button = 0;
  if (*with == "ok") {
    button = platform::kIdOk;
  } else if (*with == "yes") {
    button = platform::kIdYes;
  } else if (*with == "no") {
    button = platform::kIdNo;
  } else if (*with == "cancel") {
    button = platform::kIdCancel;
  } else {
    return base::err("\"with\" must be \"ok\", \"yes\", \"no\" or \"cancel\"");
  }
  json::Array answered;
  for (const sim::MessageBoxRecord& b : sim::message_boxes()) {
    if (b.open && sim::answer_message_box(b.id, button)) answered.push_back(num(b.id));
  }
  return json::Object{{"answered", std::move(answered)}};
}

// {"op":"shell_restart","delay_ms"?,"taskbar_created_ms"?}: the shell ends and a new one starts; its
// windows appear `delay_ms` after the old ones went, "TaskbarCreated" goes out `taskbar_created_ms` after
// (default: as the windows appear).
OpResult op_shell_restart(Console& c, const json::Object& request) {
  if (!sim::shell_windows().pid) return base::err("no shell is running (start the console with --scene)");
  // An optional delay in virtual ms: nullopt when absent, an error text when out of range.
  auto delay = [&](std::string_view name) -> base::Result<std::optional<std::int64_t>> {
    if (!request.contains(std::string(name))) return std::optional<std::int64_t>();
    auto ms = integer_arg(request, name);
    if (!ms || *ms < 0 || *ms > 600'000) return base::err("\"" + std::string(name) + "\" must be 0 to 600000 ms");
    return std::optional<std::int64_t>(*ms);
  };
  auto windows = delay("delay_ms");
  if (!windows) return base::err(windows.error());
  auto taskbar_created = delay("taskbar_created_ms");
  if (!taskbar_created) return base::err(taskbar_created.error());
  sim::RestartOptions options;
  options.delay_ms = windows->value_or(0);
  options.taskbar_created_ms = *taskbar_created;
  const std::int64_t now = base::clock::steady_ms();
  c.set_shell_restart(now + options.delay_ms, now + options.taskbar_created_ms.value_or(options.delay_ms));
  sim::restart_shell(options);
  return json::Object{{"pid", num(sim::shell_windows().pid)}};
}

// {"op":"shell_launches"}: the shell's programs the program started, oldest first: [{"exe","args","commandLine",
// "opened"?,"selected"?}], with what explorer opened and selected for an explorer start.
OpResult op_shell_launches(Console&, const json::Object&) {
  json::Array out;
  for (const sim::ShellLaunch& l : sim::shell_launches()) {
    json::Array args;
    for (const std::string& a : l.args) args.emplace_back(a);
    json::Object entry{{"exe", l.exe}, {"args", std::move(args)}, {"commandLine", l.command_line}};
    if (l.explorer) {
      entry["opened"] = l.explorer->opened;
      entry["selected"] = l.explorer->selected;
    }
    out.push_back(std::move(entry));
  }
  return json::Object{{"launches", std::move(out)}};
}

// {"op":"program_window","title","x","y","w","h","exe"?}: a visible top-level window of another program
// (a game, a video player) at that screen rectangle; answers its "hwnd". {"op":"program_window","close":HWND}
// closes one such window.
OpResult op_program_window(Console&, const json::Object& request) {
  if (request.contains("close")) {
    auto hwnd = integer_arg(request, "close");
    if (!hwnd || *hwnd <= 0) return base::err("\"close\" must be a window handle");
    sim::destroy_foreign_window(platform::Hwnd{static_cast<std::uintptr_t>(*hwnd)});
    return json::Object{};
  }
  auto title = string_arg(request, "title");
  if (!title) return base::err(title.error());
  auto rect = rect_arg(request, "the window");
  if (!rect) return base::err(rect.error());
  const std::uint32_t pid = sim::add_process(optional_string_arg(request, "exe").value_or("program.exe"));
  sim::ForeignWindow w;
  w.thread_id = sim::main_thread_of(pid);
  w.class_name = "ProgramWindow";
  w.title = *title;
  w.style = platform::kWsPopup | platform::kWsVisible;
  w.rect = *rect;
  const platform::Hwnd hwnd = sim::create_foreign_window(w);
  if (!hwnd) return base::err("the window could not be created");
  return json::Object{{"hwnd", handle_value(hwnd.raw)}, {"pid", num(pid)}};
}

// {"op":"program_window_move","hwnd":H,"x","y","w","h"}: that program moves or resizes its window without
// activating it (SetWindowPos with SWP_NOACTIVATE | SWP_NOZORDER), as a player leaving full screen does.
// Windows of "program_window" are shown without activation too: neither takes the foreground.
OpResult op_program_window_move(Console&, const json::Object& request) {
  auto hwnd = integer_arg(request, "hwnd");
  if (!hwnd || *hwnd <= 0) return base::err("\"hwnd\" must be a window handle");
  auto rect = rect_arg(request, "the window");
  if (!rect) return base::err(rect.error());
  auto moved = platform::set_window_pos(platform::Hwnd{static_cast<std::uintptr_t>(*hwnd)}, platform::kHwndTop, *rect,
                                        platform::kSwpNoActivate | platform::kSwpNoZOrder);
  if (!moved) return base::err(moved.error().full_text());
  return json::Object{};
}

// {"op":"power","event":"suspend"|"resume"|"display_off"|"display_on"|"display_dimmed"}
OpResult op_power(Console&, const json::Object& request) {
  auto event = string_arg(request, "event");
  if (!event) return base::err(event.error());
  if (*event == "suspend") {
    sim::suspend();
  } else if (*event == "resume") {
    sim::resume();
  } else if (*event == "display_off") {
    sim::set_display_state(0);
  } else if (*event == "display_on") {
    sim::set_display_state(1);
  } else if (*event == "display_dimmed") {
    sim::set_display_state(2);
  } else {
    return base::err("\"event\" must be suspend, resume, display_off, display_on or display_dimmed");
  }
  return json::Object{};
}

// {"op":"session","event":"lock"|"unlock"}, or {"op":"session","code":N} for any WTS_* code.
OpResult op_session(Console&, const json::Object& request) {
  if (request.contains("code")) {
    auto code = integer_arg(request, "code");
    if (!code || *code < 0 || *code > UINT32_MAX) return base::err("\"code\" must be a WTS_* session change code");
    sim::session_change(static_cast<platform::Wparam>(*code));
    return json::Object{};
  }
  auto event = string_arg(request, "event");
  if (!event) return base::err(event.error());
  if (*event == "lock") {
    sim::lock_session();
  } else if (*event == "unlock") {
    sim::unlock_session();
  } else {
    return base::err("\"event\" must be lock or unlock");
  }
  return json::Object{};
}

// {"op":"mouse","event":"move"|"left_down"|"left_up"|"right_down"|"right_up"|"wheel","x":X,"y":Y,"delta":D}
// Queued to the simulation's input thread; "idle" (or "advance") lets it through the hooks and raw input.
OpResult op_mouse(Console&, const json::Object& request) {
  static const std::map<std::string, std::uint32_t, std::less<>> kEvents = {
      {"move", platform::kWmMouseMove},         {"left_down", platform::kWmLButtonDown},
      {"left_up", platform::kWmLButtonUp},      {"right_down", platform::kWmRButtonDown},
      {"right_up", platform::kWmRButtonUp},     {"wheel", platform::kWmMouseWheel}};
  auto event = string_arg(request, "event");
  auto found = event ? kEvents.find(*event) : kEvents.end();
  if (found == kEvents.end()) {
    return base::err("\"event\" must be move, left_down, left_up, right_down, right_up or wheel");
  }
  auto x = integer_arg(request, "x");
  auto y = integer_arg(request, "y");
  if (!x || !y || *x < INT32_MIN || *x > INT32_MAX || *y < INT32_MIN || *y > INT32_MAX) {
    return base::err("\"x\" and \"y\" must be integers");
  }
  sim::MouseEvent e;
  e.message = found->second;
  e.pt = {static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
  if (e.message == platform::kWmMouseWheel) {
    auto delta = integer_arg(request, "delta");
    if (!delta || *delta < INT16_MIN || *delta > INT16_MAX) return base::err("\"delta\" must be an integer (120 a notch)");
    e.wheel_delta = static_cast<std::int16_t>(*delta);
  }
  sim::inject_mouse(e);
  return json::Object{};
}

// {"op":"key","vk":N,"down":true|false}: the user presses or releases the key with that virtual-key code
// (1 to 254); what the global key state reads from then on.
OpResult op_key(Console&, const json::Object& request) {
  auto vk = integer_arg(request, "vk");
  if (!vk || *vk < 1 || *vk > 254) return base::err("\"vk\" must be a virtual-key code from 1 to 254");
  auto down = request.find("down");
  if (down == request.end() || !down->second.is_bool()) return base::err("\"down\" must be true or false");
  sim::set_key_state(static_cast<int>(*vk), *down->second.as_bool());
  return json::Object{};
}

// {"op":"uia","rect":{"x","y","w","h"},"chain":[{"type":N,"class":"..."},...]|"desktop_icon"|"bare_desktop"}:
// the UI Automation elements found at every point of the rectangle: the element itself first, then its
// ancestors in the control view up to the root ("type" a control type id, 50000 Button to 50040 AppBar;
// "class" the class name, empty when absent). "desktop_icon" is an icon's image in the desktop's icon
// list, "bare_desktop" the icon list itself. A later rectangle wins where they overlap.
OpResult op_uia(Console&, const json::Object& request) {
  auto rect_it = request.find("rect");
  if (rect_it == request.end() || !rect_it->second.as_object()) return base::err("\"rect\" must be an object");
  auto rect = rect_arg(*rect_it->second.as_object(), "rect");
  if (!rect) return base::err(rect.error());
  auto chain_it = request.find("chain");
  if (chain_it == request.end()) return base::err("\"chain\" is missing");
  std::vector<sim::UiaNode> chain;
  if (const std::string* preset = chain_it->second.as_string()) {
    if (*preset == "desktop_icon") {
      chain = sim::uia_desktop_icon_chain();
    } else if (*preset == "bare_desktop") {
      chain = sim::uia_bare_desktop_chain();
    } else {
      return base::err("\"chain\" must be a list, \"desktop_icon\" or \"bare_desktop\"");
    }
  } else if (const json::Array* list = chain_it->second.as_array()) {
    for (const json::Value& v : *list) {
      const json::Object* node = v.as_object();
      if (!node) return base::err("each element of \"chain\" must be an object");
      auto type = integer_arg(*node, "type");
      if (!type || *type < INT32_MIN || *type > INT32_MAX) return base::err("an element's \"type\" must be an integer");
      sim::UiaNode n;
      n.control_type = static_cast<int>(*type);
      if (node->contains("class")) {
        auto cls = string_arg(*node, "class");
        if (!cls) return base::err(cls.error());
        n.class_name = *cls;
      }
      chain.push_back(std::move(n));
    }
  } else {
    return base::err("\"chain\" must be a list, \"desktop_icon\" or \"bare_desktop\"");
  }
  sim::script_uia_chain(*rect, std::move(chain));
  return json::Object{};
}

// {"op":"desktop_window","exe":"fences.exe","class":"FencesWnd","title":"...","rect":{"x","y","w","h"},
//  "place":"top"|"bottom"|"defview"|"container","product":"Fences","version":[4,1,0,12]}
// A window of another program: "top" (the default) directly above the shell's desktop windows, "bottom"
// below every top-level window, "defview" inside the desktop's icon view and "container" inside the
// wallpaper's container (rect in that parent's client coordinates). "product" gives the program's image a
// version resource. Answers {"pid","hwnd"}.
OpResult op_desktop_window(Console&, const json::Object& request) {
  auto exe = string_arg(request, "exe");
  auto cls = string_arg(request, "class");
  if (!exe || !cls) return base::err(!exe ? exe.error() : cls.error());
  auto rect_it = request.find("rect");
  if (rect_it == request.end() || !rect_it->second.as_object()) return base::err("\"rect\" must be an object");
  auto rect = rect_arg(*rect_it->second.as_object(), "rect");
  if (!rect) return base::err(rect.error());
  const std::string title = optional_string_arg(request, "title").value_or("");
  const std::string place = optional_string_arg(request, "place").value_or("top");
  const sim::ShellWindows shell = sim::shell_windows();
  sim::DesktopLayerResult made;
  if (place == "top" || place == "defview" || place == "container") {
    platform::Hwnd parent;
    if (place != "top") parent = place == "defview" ? shell.defview : shell.container;
    if (place != "top" && !parent) return base::err("the shell has no " + place + " window now");
    made = sim::add_desktop_layer_window({*exe, *cls, title, *rect, parent, true});
  } else if (place == "bottom") {
    made.pid = sim::add_process(*exe);
    sim::ForeignWindow w;
    w.thread_id = sim::main_thread_of(made.pid);
    w.class_name = *cls;
    w.title = title;
    w.style = platform::kWsVisible | platform::kWsPopup;
    w.rect = *rect;
    w.at_bottom = true;
    made.hwnd = sim::create_foreign_window(w);
  } else {
    return base::err("\"place\" must be top, bottom, defview or container");
  }
  if (!made.hwnd) return base::err("the window could not be made");
  if (auto product = optional_string_arg(request, "product")) {
    std::uint16_t v[4] = {1, 0, 0, 0};
    if (auto it = request.find("version"); it != request.end() && it->second.as_array()) {
      for (std::size_t i = 0; i < 4 && i < it->second.as_array()->size(); ++i) {
        const json::Number* n = (*it->second.as_array())[i].as_number();
        v[i] = static_cast<std::uint16_t>(n ? n->as_u64().value_or(0) : 0);
      }
    }
    std::string stem = *exe;
    if (stem.size() > 4 && base::text::iequals_ascii(stem.substr(stem.size() - 4), ".exe")) stem.resize(stem.size() - 4);
    const std::string path = "C:\\Program Files\\" + stem + "\\" + *exe;
    sim::set_desktop_process(made.pid, {.image_path = path});
    sim::set_version_resource(path, sim::version_resource(base::text::utf8_to_utf16(*product), v[0], v[1], v[2], v[3]));
  }
  return json::Object{{"pid", num(made.pid)}, {"hwnd", handle_value(made.hwnd.raw)}};
}

// {"op":"input"}: what each mouse event did since the last call: its message word, point, the window under the
// point with its class, whether a hook swallowed it (the window never saw it) and whether raw input got it.
OpResult op_input(Console& c, const json::Object&) {
  static const std::map<std::uint32_t, std::string_view> kWords = {
      {platform::kWmMouseMove, "move"},          {platform::kWmLButtonDown, "left_down"},
      {platform::kWmLButtonUp, "left_up"},       {platform::kWmRButtonDown, "right_down"},
      {platform::kWmRButtonUp, "right_up"},      {platform::kWmMouseWheel, "wheel"}};
  json::Array out;
  for (const sim::InputRecord& r : sim::input_records_since(c.input_seen())) {
    auto word = kWords.find(r.event.message);
    out.push_back(json::Object{{"event", json::Value(word == kWords.end() ? std::string_view("other") : word->second)},
                               {"x", num(r.event.pt.x)},
                               {"y", num(r.event.pt.y)},
                               {"target", handle_value(r.target.raw)},
                               {"targetClass", json::Value(platform::get_class_name(r.target).value_or(""))},
                               {"swallowed", json::Value(r.swallowed)},
                               {"raw", json::Value(r.raw_posted)}});
  }
  return json::Object{{"events", json::Value(std::move(out))}};
}

// {"op":"elevation","answers":["allow"|"cancel"|"abort_only",...],"fail_hr":N}: how the user answers the next
// elevation prompts of the shell's file operation (without answers: allowed); "fail_hr" makes the next
// PerformOperations fail with that HRESULT. Answers {"operations":[{"source",
// "targetFolder","newName","prompted","answer","hr"}]}, every file operation so far.
OpResult op_elevation(Console&, const json::Object& request) {
  if (auto it = request.find("answers"); it != request.end()) {
    const json::Array* list = it->second.as_array();
    if (!list) return base::err("\"answers\" must be an array");
    std::vector<sim::ElevationAnswer> answers;
    for (const json::Value& a : *list) {
      const std::string* word = a.as_string();
      if (word && *word == "allow") {
        answers.push_back(sim::ElevationAnswer::Allow);
      } else if (word && *word == "cancel") {
        answers.push_back(sim::ElevationAnswer::Cancel);
      } else if (word && *word == "abort_only") {
        answers.push_back(sim::ElevationAnswer::CancelAbortOnly);
      } else {
        return base::err("each answer must be \"allow\", \"cancel\" or \"abort_only\"");
      }
    }
    sim::script_elevation_answers(std::move(answers));
  }
  if (request.contains("fail_hr")) {
    auto hr = integer_arg(request, "fail_hr");
    if (!hr || *hr <= 0 || *hr > UINT32_MAX) return base::err("\"fail_hr\" must be an HRESULT");
    sim::fail_call("PerformOperations", static_cast<std::uint32_t>(*hr));
  }
  json::Array out;
  for (const sim::FileOperationRecord& r : sim::file_operations()) {
    json::Value answer;
    if (r.answer) {
      answer = *r.answer == sim::ElevationAnswer::Allow    ? "allow"
               : *r.answer == sim::ElevationAnswer::Cancel ? "cancel"
                                                           : "abort_only";
    }
    out.push_back(json::Object{{"source", r.source.string()},
                               {"targetFolder", r.target_folder.string()},
                               {"newName", r.new_name},
                               {"prompted", r.prompted},
                               {"answer", std::move(answer)},
                               {"hr", num(r.hr)}});
  }
  return json::Object{{"operations", std::move(out)}};
}

// {"op":"fail","call":"SetParent","code":N,"times":T?}: the named Win32 call fails with that error code
// (T calls, 1 by default; -1 every call from then on). {"op":"fail","clear":true} lifts every failure.
OpResult op_fail(Console&, const json::Object& request) {
  if (auto it = request.find("clear"); it != request.end() && it->second == json::Value(true)) {
    sim::clear_failures();
    return json::Object{};
  }
  auto call = string_arg(request, "call");
  if (!call) return base::err(call.error());
  auto code = integer_arg(request, "code");
  if (!code || *code <= 0 || *code > UINT32_MAX) return base::err("\"code\" must be a Win32 error or an HRESULT");
  sim::FailOptions options;
  if (request.contains("times")) {
    auto times = integer_arg(request, "times");
    if (!times || *times == 0 || *times < -1 || *times > INT32_MAX) return base::err("\"times\" must be -1 or a count");
    options.times = static_cast<int>(*times);
  }
  sim::fail_call(*call, static_cast<std::uint32_t>(*code), options);
  return json::Object{};
}

// {"op":"cut_write","step":S,"file":PREFIX?,"skip":N?,"kill":true?,"times":T?}: the program's document write
// that is the (N + 1)-th to reach step S ("create_temp" ... "rename", see base/fs.h), among documents whose
// file name starts with PREFIX, fails there, and so do the next T - 1 writes that reach it (T: 1 by default,
// -1 for every one until cleared); with "kill" the whole process ends there instead, as a kill would end it.
// {"op":"cut_write","clear":true} disarms it; {"op":"cut_write"} answers "pending", whether it is still
// armed.
OpResult op_cut_write(Console&, const json::Object& request) {
  if (auto it = request.find("clear"); it != request.end() && it->second == json::Value(true)) {
    base::fs::inject_write_for_testing(std::nullopt);
    return json::Object{};
  }
  if (!request.contains("step")) return json::Object{{"pending", base::fs::write_injection_pending_for_testing()}};
  auto name = string_arg(request, "step");
  if (!name) return base::err(name.error());
  auto step = base::fs::write_step_from_name(*name);
  if (!step) return base::err("unknown write step \"" + *name + "\"");
  base::fs::WriteInjection injection{.step = *step};
  if (request.contains("skip")) {
    auto skip = integer_arg(request, "skip");
    if (!skip || *skip < 0 || *skip > INT32_MAX) return base::err("\"skip\" must be a count");
    injection.skip = static_cast<int>(*skip);
  }
  injection.file_prefix = optional_string_arg(request, "file").value_or("");
  if (auto it = request.find("kill"); it != request.end()) injection.kill = it->second == json::Value(true);
  if (request.contains("times")) {
    auto times = integer_arg(request, "times");
    if (!times || *times == 0 || *times < -1 || *times > INT32_MAX) return base::err("\"times\" must be -1 or a count");
    injection.times = static_cast<int>(*times);
  }
  base::fs::inject_write_for_testing(std::move(injection));
  return json::Object{};
}

}  // namespace

void add_desktop_ops(std::map<std::string, OpFn, std::less<>>& ops) {
  ops["monitors"] = op_monitors;
  ops["windows"] = op_windows;
  ops["desktop_window"] = op_desktop_window;
  ops["elevation"] = op_elevation;
  ops["dialogs"] = op_dialogs;
  ops["answer_dialogs"] = op_answer_dialogs;
  ops["shell_restart"] = op_shell_restart;
  ops["power"] = op_power;
  ops["session"] = op_session;
  ops["mouse"] = op_mouse;
  ops["program_window"] = op_program_window;
  ops["program_window_move"] = op_program_window_move;
  ops["input"] = op_input;
  ops["fail"] = op_fail;
  ops["cut_write"] = op_cut_write;
  ops["shell_launches"] = op_shell_launches;
  ops["key"] = op_key;
  ops["uia"] = op_uia;
}

}  // namespace simctl
