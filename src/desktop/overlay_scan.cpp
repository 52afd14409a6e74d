/*
 * Lists visible top-level windows and reports which lie over the desktop. scan_overlay_windows
 * collects one record per visible window with a non-empty rect, in the order enum_windows yields
 * them. overlay_report_text numbers those intersecting display_union that are not desktop-layer
 * classes, lists the layers apart and names the window under the cursor. overlay_report_json pairs
 * that text with every scanned record, filtered or not.
 */
#include "desktop/overlay_scan.h"

#include <fmt/format.h>

#include <string_view>

#include "base/text.h"
#include "desktop/desktop_layer.h"
#include "platform/desktop_process.h"
#include "platform/input.h"
#include "platform/process.h"
#include "platform/window.h"

namespace desktop {

namespace {

// Buffer sizes, in UTF-16 units, passed to the platform readers.
constexpr std::size_t kClassUnits = 160;
constexpr std::size_t kTitleUnits = 200;
constexpr std::size_t kImageUnits = 260;

bool is_desktop_own_layer(std::string_view cls) {
  return cls == "SHELLDLL_DefView" || cls == "SysListView32" || cls == "Progman" || cls == "WorkerW";
}

// Another program's class or image name in a report line: in the log's one form, so a name with line
// breaks cannot forge report lines (already bounded by its buffer; the bound here is the same).
std::string report_name(std::string_view name) { return base::text::log_escape(name, 4 * kImageUnits); }

// An empty title adds nothing; under OwnOnly another process's title shows only its character
// count.
std::string title_part(const OverlayWindow& w, OverlayTitles titles) {
  if (w.title.empty()) return {};
  if (titles == OverlayTitles::OwnOnly && !w.ours) {
    return fmt::format(" title=(已隐去,{} 字)", base::text::count_chars(w.title));
  }
  return " title=" + base::text::debug_quoted(w.title);
}

}  // namespace

std::string process_base_name(std::uint32_t pid) {
  auto path = platform::desktop_process::image_path(pid, kImageUnits);
  if (!path) return "?";
  std::string_view name = *path;
  // Cuts at the last slash or backslash: "C:\\x\\app.exe.exe" becomes "app"; ".EXE" is kept.
  if (const auto cut = name.find_last_of("\\/"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  while (name.ends_with(".exe")) name.remove_suffix(4);
  return std::string(name);
}

std::vector<OverlayWindow> scan_overlay_windows() {
  std::vector<platform::Hwnd> order;
  // Handles are collected first and queried afterwards; returning true continues the enumeration.
  platform::enum_windows([&](platform::Hwnd h) {
    order.push_back(h);
    return true;
  });
  const std::uint32_t own_pid = platform::process::current_pid();
  std::vector<OverlayWindow> out;
  for (const platform::Hwnd h : order) {
    if (!platform::is_window_visible(h)) continue;
    const auto rect = platform::get_window_rect(h);
    // Skips unreadable rects and empty or inverted ones, e.g. left == right.
    if (!rect || rect->left >= rect->right || rect->top >= rect->bottom) continue;
    OverlayWindow w;
    w.window = h;
    w.window_class = platform::get_class_name(h, kClassUnits).value_or("");
    w.title = platform::internal_get_window_text(h, kTitleUnits);
    w.pid = platform::get_window_thread_process_id(h).process_id;
    w.process = process_base_name(w.pid);
    w.left = rect->left;
    w.top = rect->top;
    w.right = rect->right;
    w.bottom = rect->bottom;
    // An unreadable cloak state counts as not cloaked.
    w.cloaked = platform::get_window_cloaked(h).value_or(0) != 0;
    w.ours = w.pid == own_pid;
    out.push_back(std::move(w));
  }
  return out;
}

std::string overlay_report_text(OverlayTitles titles) {
  const platform::Rect u = display_union();
  const auto windows = scan_overlay_windows();
  std::string out = "\n==== 谁盖在桌面上(z 序从上到下)====\n";
  out += "说明:列表里**在桌面矩形内且不是桌面自己那几层**的窗口,就是「压在池塘上」的东西;\n";
  out += "      用户报「点桌面没反应」时,看最上面那条是谁——那一下点击就归它 ✗\n";
  std::vector<std::string> layers;
  int n = 0;
  for (const OverlayWindow& w : windows) {
    // Strict overlap test: a window that only touches the union's edge is left out.
    const bool intersects = w.top < u.bottom && w.left < u.right && w.right > u.left && w.bottom > u.top;
    if (!intersects) continue;
    // Desktop layers are collected for the closing line and not numbered.
    if (is_desktop_own_layer(w.window_class)) {
      layers.push_back(report_name(w.window_class));
      continue;
    }
    ++n;
    out += fmt::format("{:2}. {:<24} class={:<28} pid={:<6} {}{} rect=({},{})-({},{}){}\n", n, report_name(w.process),
                       report_name(w.window_class), w.pid, w.ours ? "[我们的] " : "", w.cloaked ? "[cloaked/看不见] " : "", w.left,
                       w.top, w.right, w.bottom, title_part(w, titles));
  }
  if (n == 0) out += "(没有别的窗口压在桌面上 —— 桌面是干净的)✓\n";
  std::string joined;
  for (const std::string& l : layers) joined += (joined.empty() ? "" : ", ") + l;
  out += "(另:桌面自己那几层 = " + (layers.empty() ? std::string("没找到") : joined) + ")\n";
  if (auto cursor = platform::get_cursor_pos()) {
    if (const platform::Hwnd hit = platform::window_from_point(*cursor)) {
      const std::uint32_t pid = platform::get_window_thread_process_id(hit).process_id;
      out += fmt::format("鼠标当前位置 ({},{}) 命中: 进程={} class={} pid={}\n", cursor->x, cursor->y,
                         report_name(process_base_name(pid)),
                         report_name(platform::get_class_name(hit, kClassUnits).value_or("")), pid);
    }
  }
  return out;
}

// Every scanned window, titles in full; the report text uses its default, showing all titles.
json::Value overlay_report_json() {
  json::Array list;
  for (const OverlayWindow& w : scan_overlay_windows()) {
    json::Object o;
    o["class"] = json::Value(w.window_class);
    o["cloaked"] = json::Value(w.cloaked);
    o["ours"] = json::Value(w.ours);
    o["pid"] = json::Value::unsigned_integer(w.pid);
    o["process"] = json::Value(w.process);
    o["rect"] = json::Array{json::Value::integer(w.left), json::Value::integer(w.top), json::Value::integer(w.right),
                            json::Value::integer(w.bottom)};
    o["title"] = json::Value(w.title);
    list.push_back(json::Value(std::move(o)));
  }
  json::Object answer;
  answer["report"] = json::Value(overlay_report_text());
  answer["windows"] = json::Value(std::move(list));
  return json::Value(std::move(answer));
}

}  // namespace desktop
