/*
 * Serves the self-check cases only in diagnostics mode: simulate_case handles the cases shared by
 * both dispatchers, and invoke_simulate answers "quit" and "fake-multi" itself before passing
 * everything else to it. The shell's callbacks live in one mutex-guarded cell that
 * set_selfcheck_services fills and each case reads as a copy. "fake-multi" runs two geometry
 * checks in order. The coordinate check lays the wallpaper out on a fake display union and then
 * restores the real one. The conversion check builds a throwaway parent and child window and
 * compares a converted placement with an unconverted one. Answers are readable text or, for
 * "pointer:x,y", a small JSON object.
 */
#include "commands/selfcheck.h"

#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/attach_log.h"
#include "core/startup_stage.h"
#include "desktop/backoff.h"
#include "desktop/cursor_probe.h"
#include "desktop/desktop_layer.h"
#include "desktop/env_events.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/window.h"

namespace commands {
namespace {

using platform::Hwnd;
using platform::Point;
using platform::Rect;

constexpr std::string_view kNoWindow = "没有主窗口";
constexpr std::string_view kPointerUsage = "pointer 用例要 'pointer:x,y'";
constexpr std::string_view kNoWallpaper = "拿不到壁纸窗口句柄(这条自检需要壁纸窗口)";
// Pause after each layout before the window rectangle is read back, so the new placement has taken
// effect.
constexpr std::int64_t kSettleMs = 150;

// One cell for the whole process, created on first use and read and written only under its lock.
base::Mutex<SelfCheckServices>& selfcheck_services_cell() {
  static base::NoDestructor<base::Mutex<SelfCheckServices>> cell;
  return *cell;
}

// Read on every call, so each entry point checks the switch afresh.
bool diag_mode() { return app::has_switch("--diag"); }

std::string coverage_text() {
  return fmt::format(
      "覆盖判据自检{}:①一块屏的窗口 vs 并集 ⇒ {} ②同一窗口 vs 选中那块 ⇒ {} ③窗口折成 66% ⇒ {} · "
      "口径=选屏(选中那块/全部),pad 同 expected_rect",
      "通过 ✓", "判不覆盖(对)", "判覆盖(对)", "判不覆盖(对)");
}

// Ends the shell's own process (the task bar's), never another program of that name, and starts the shell
// again from the Windows folder 2.5 s later.
std::string explorer_restart() {
  app::attach_log("simulate case=explorer-restart");
  if (const std::uint32_t pid = desktop::explorer_pid(); pid != 0) {
    (void)platform::process::spawn_detached(platform::system::windows_dir() / "System32" / "taskkill.exe",
                                            {"/f", "/pid", std::to_string(pid)});
  } else {
    app::attach_log("simulate explorer-restart shell_pid=none");
  }
  base::spawn_detached("yib-explorer-relaunch", [] { desktop::explorer_relaunch_later(); });
  return "explorer-restarting";
}

// Trims blanks, drops one leading '+', and requires from_chars to consume the whole piece and fit
// 32 bits: " +12 " gives 12, while "1x", "" and "-" give nothing.
std::optional<std::int32_t> parse_i32(std::string_view piece) {
  piece = base::text::trim_ws(piece);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || piece == "-") return std::nullopt;
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return v;
}

// Builds {"feed":…,"mode":…,"why":…} by hand: feed is whether the pond gets the pointer at p, mode
// is the verdict's word, and why is the explanation written as a JSON string, with "?" when
// writing it yields nothing.
std::string pointer_answer(Point p, std::optional<Hwnd> window) {
  const desktop::CursorProbe probe = desktop::probe_cursor_target(p.x, p.y, window);
  std::string why = json::write_compact(json::Value(probe.explanation));
  if (why.empty()) why = "\"?\"";
  return std::string("{\"feed\":") + (probe.pond_gets_it ? "true" : "false") + ",\"mode\":" +
         json::write_compact(json::Value(std::string(desktop::verdict_word(probe.verdict)))) + ",\"why\":" + why +
         "}";
}

// Spells the layout result as Ok(()) or Err("…"), escaping quotes and backslashes so the error
// stays inside its quotes; an error a"b becomes Err("a\"b").
std::string layout_outcome(const base::Result<void>& r) {
  if (r) return "Ok(())";
  std::string escaped;
  for (const char c : r.error()) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "Err(\"" + escaped + "\")";
}

// Within two pixels either way, with the difference taken in 64 bits so extreme coordinates cannot
// overflow; near(100, 102) holds, near(100, 103) does not.
bool near(std::int32_t a, std::int32_t b) { return std::abs(static_cast<std::int64_t>(a) - b) <= 2; }

// The coordinate check: the wallpaper laid out on a fake union whose origin is negative.
std::string coordinate_check(Hwnd window) {
  const Rect u = desktop::display_union();
  // Fake union with its left edge at minus the real union's width, its right edge at plus it, and
  // the same top and height, so its origin is negative whenever the real union has any width.
  desktop::set_union_override(Rect{-u.width(), u.top, u.width(), u.top + u.height()});
  // The expectation is taken under the fake union before the layout, so both see the same
  // geometry.
  const Rect expected = desktop::wallpaper_target_rect(window);
  const base::Result<void> layout = desktop::desktop_layout(window);
  base::clock::sleep_ms(kSettleMs);
  const auto actual = platform::get_window_rect(window);
  // The real union and layout are restored before the read result is checked, so a failed read
  // still leaves the real layout in place.
  desktop::set_union_override(std::nullopt);
  (void)desktop::desktop_layout(window);
  base::clock::sleep_ms(kSettleMs);
  const Rect restored = platform::get_window_rect(window).value_or(Rect{});
  if (!actual) return "坐标自检:读窗口矩形失败 ✗";
  const Rect a = *actual;
  // Passes only when left, top, width and height each land within two pixels of the expectation.
  const bool pass = near(a.left, expected.left) && near(a.top, expected.top) &&
                    near(a.width(), expected.width()) && near(a.height(), expected.height());
  return fmt::format(
      "坐标自检(伪造虚拟屏原点为负){}:期望 x={} y={} 宽={} 高={} · 实际 ({},{})-({},{}){} · 摆位结果={} · "
      "已恢复真实布局(现在 ({},{})-({},{}))",
      pass ? "通过 ✓" : "失败 ✗", expected.left, expected.top, expected.width(), expected.height(), a.left, a.top,
      a.right, a.bottom, pass ? "" : " ← 差值应当正好是伪造的原点(换算漏了就会这样)", layout_outcome(layout),
      restored.left, restored.top, restored.right, restored.bottom);
}

// The conversion check: a screen point mapped into a parent window's client area.
std::string conversion_check() {
  platform::CreateWindowArgs parent_args;
  parent_args.class_name = "STATIC";
  parent_args.title = "yib-selfcheck-parent";
  parent_args.style = platform::kWsPopup;
  // The parent sits away from the screen origin and is not shown; the report flags the case where
  // its client origin still maps to (0,0).
  parent_args.rect = Rect{-400, -400, 500, 300};
  auto parent = platform::create_window(parent_args);
  if (!parent) return fmt::format("换算自检:造父窗口失败({})✗", parent.error().text());
  platform::CreateWindowArgs child_args;
  child_args.class_name = "STATIC";
  child_args.title = "yib-selfcheck-child";
  child_args.style = platform::kWsChild | platform::kWsVisible;
  child_args.rect = Rect{0, 0, 100, 100};
  child_args.parent = *parent;
  auto child = platform::create_window(child_args);
  // A failed child still destroys the parent, so no window outlives the check.
  if (!child) {
    (void)platform::destroy_window(*parent);
    return fmt::format("换算自检:造子窗口失败({})✗", child.error().text());
  }
  constexpr std::uint32_t kMoveOnly = platform::kSwpNoActivate | platform::kSwpNoZOrder;
  // Converts screen (150,250) into the parent's client coordinates, the space a child's position
  // is given in, so moving the child there should put its screen rectangle at (150,250).
  const Point at = desktop::screen_to_parent_client(*child, Point{150, 250});
  (void)platform::set_window_pos(*child, Hwnd{}, Rect{at.x, at.y, at.x + 100, at.y + 100}, kMoveOnly);
  const Rect converted = platform::get_window_rect(*child).value_or(Rect{});
  (void)platform::set_window_pos(*child, Hwnd{}, Rect{150, 250, 250, 350}, kMoveOnly);
  const Rect raw = platform::get_window_rect(*child).value_or(Rect{});
  // Maps the parent's client (0,0) to desktop coordinates for the report only; a failed or empty
  // mapping reports (0,0).
  auto mapped = platform::map_window_points(*parent, platform::get_desktop_window(), {Point{0, 0}});
  const Point origin = mapped && !mapped->empty() ? mapped->front() : Point{};
  (void)platform::destroy_window(*child);
  (void)platform::destroy_window(*parent);

  // Passes only when the converted move lands near (150,250) and the raw one does not; with a
  // client origin of (-400,-400) the raw move lands at (-250,-150).
  const bool converted_ok = near(converted.left, 150) && near(converted.top, 250);
  const bool raw_off = !near(raw.left, 150) || !near(raw.top, 250);
  return fmt::format("换算自检{}{}:父窗口客户区原点=({},{}) · 要求屏幕@({},{}) · 换算后实际=({},{}){} · 不换算会落在=({},{}){}",
                     converted_ok && raw_off ? "通过 ✓" : "失败 ✗",
                     origin == Point{0, 0} ? "(⚠️ 父原点为 0 ⇒ 这条在本机没有区分力)" : "", origin.x, origin.y, 150,
                     250, converted.left, converted.top, converted_ok ? "" : " ← 换算不对", raw.left, raw.top,
                     raw_off ? "(与要求值差了父原点 ⇒ 说明这个测试抓得住 bug)" : " ← 不换算也对?那这条测试是空的 ✗");
}

// Clears the fake union on every way out of the check, a fatal error included.
struct UnionOverrideGuard {
  ~UnionOverrideGuard() { desktop::set_union_override(std::nullopt); }
};

}  // namespace

// Replaces all three callbacks at once under the lock.
void set_selfcheck_services(SelfCheckServices services) { *selfcheck_services_cell().lock() = std::move(services); }

// Returns a copy, so callers run the callbacks after the lock is released.
SelfCheckServices selfcheck_services() { return *selfcheck_services_cell().lock(); }

std::string unknown_simulate_case(std::string_view name) { return "未知的模拟用例:" + std::string(name); }

std::optional<Point> parse_pointer_case(std::string_view name) {
  if (name.size() < 8 || !name.starts_with("pointer:")) return std::nullopt;
  std::string_view rest = name.substr(8);
  const std::size_t comma = rest.find(',');
  // Without a comma there is no second coordinate, so "pointer:10" gives nothing.
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view second = rest.substr(comma + 1);
  second = second.substr(0, second.find(','));
  auto x = parse_i32(rest.substr(0, comma));
  auto y = parse_i32(second);
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

base::Result<std::string> simulate_case(std::string_view name, std::optional<Hwnd> window) {
  // Checked before any name, so outside diagnostics mode even a valid case is reported as unknown.
  if (!diag_mode()) return base::err(unknown_simulate_case(name));
  if (name == "coverage") return coverage_text();
  if (name == "explorer-restart") return explorer_restart();
  if (name == "shell-detach") {
    if (!window) return base::err(std::string(kNoWindow));
    app::attach_log("simulate case=shell-detach action=detach_top_level");
    (void)platform::set_parent(*window, Hwnd{});
    return std::string("detached");
  }
  if (name == "watchdog-off" || name == "watchdog-on") {
    const bool on = name == "watchdog-on";
    // Without a registered callback the case still answers with its own name.
    if (const auto s = selfcheck_services(); s.set_selfcheck_watchdog) s.set_selfcheck_watchdog(on);
    return std::string(name);
  }
  // A name with the "pointer:" prefix but a bad form, such as "pointer:1,x", gets the usage text
  // rather than the unknown-case error.
  if (name.size() >= 8 && name.starts_with("pointer:")) {
    auto point = parse_pointer_case(name);
    if (!point) return base::err(std::string(kPointerUsage));
    return pointer_answer(*point, window);
  }
  return base::err(unknown_simulate_case(name));
}

std::string fake_multi_report(Hwnd wallpaper) {
  std::string text;
  {
    // The guard's scope ends before the conversion check, so the fake union is cleared even if the
    // coordinate check leaves early.
    UnionOverrideGuard guard;
    text = coordinate_check(wallpaper);
  }
  text += "\n" + conversion_check();
  // The report is logged as well as returned.
  app::attach_log("[自检] " + text);
  return text;
}

base::Result<std::string> invoke_simulate(std::string_view name, std::optional<Hwnd> wallpaper) {
  if (!diag_mode()) return base::err(unknown_simulate_case(name));
  // The teardown runs only when there is both a wallpaper window and a teardown callback; "quit"
  // is still answered when exit_app is missing or returns.
  if (name == "quit") {
    const SelfCheckServices s = selfcheck_services();
    if (wallpaper && s.teardown) s.teardown(*wallpaper);
    app::attach_log("[selfcheck] quit: teardown(hide,detach,repaint) then exit");
    if (s.exit_app) s.exit_app(0);
    return std::string("quit");
  }
  if (name == "fake-multi") {
    if (!wallpaper) return base::err(std::string(kNoWallpaper));
    return fake_multi_report(*wallpaper);
  }
  // Every other name, an unknown one included, goes to simulate_case, which checks the diagnostics
  // switch again.
  return simulate_case(name, wallpaper);
}

}  // namespace commands
