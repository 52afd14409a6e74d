/*
 * Runs the tray icon and its menu. create_tray builds the icon with six commands and two
 * separators, and on_tray_menu sends each click by item id to a handler. Most handlers flip a
 * process-wide atomic flag, act on the wallpaper page, the pond hosts or the main window, and then
 * relabel their entry. The replaceable services live in one mutex-guarded record, and each use
 * takes a copy of it. Remount repairs the mount, checks it, and reports one of four outcomes in a
 * dialog that names a log file to send. Every label is picked at call time from a pair of texts by
 * the current UI language.
 */
#include "app/tray.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "base/fs.h"
#include "core/attach_log.h"
#include "core/info_dialog.h"
#include "core/log_export.h"
#include "core/ui_lang.h"
#include "app/panels.h"
#include "app/relays.h"
#include "app/teardown.h"
#include "base/thread.h"
#include "desktop/desktop_layer.h"
#include "desktop/reconcile.h"
#include "host/coordinator.h"
#include "host/task_queue.h"
#include "platform/window.h"

namespace app {

namespace fw = platform::framework;

namespace {

// Process-wide menu state that the public accessors read from any thread. build_menu, relabel and
// refresh_tray_texts choose the show and pause labels from the first two flags.
std::atomic<bool> g_paused{false};
std::atomic<bool> g_hidden{false};
// Starts true and changes only through the hide/show entry while the relay host is active. After a
// toggle made without that host it can therefore differ from !g_hidden.
std::atomic<bool> g_ponds_visible{true};

// Guards g_services. Readers copy the record under the lock and call the copy after it is
// released, so an open dialog never holds the lock and set_tray_services can still run.
std::mutex g_services_mu;
TrayServices g_services;

TrayServices installed_tray_services() {
  std::lock_guard lock(g_services_mu);
  return g_services;
}

// Flips the flag in one atomic step; answers the new value.
bool flip(std::atomic<bool>& flag) {
  // A failed exchange reloads `old` with the current value and retries. Two racing clicks
  // therefore each toggle once, false to true and then back to false, and each caller gets the
  // value its own toggle produced.
  bool old = flag.load();
  while (!flag.compare_exchange_weak(old, !old)) {
  }
  return !old;
}

// One label in both UI languages. pick chooses by the language passed in at each call, so a later
// refresh can choose again.
struct Texts {
  std::string_view zh;
  std::string_view en;
  std::string_view pick(bool zh_now) const { return zh_now ? zh : en; }
};

constexpr Texts kEditor{"打开Quillmere工作台", "Open Control Panel"};
constexpr Texts kHide{"隐藏壁纸", "Hide Wallpaper"};
constexpr Texts kShow{"显示壁纸", "Show Wallpaper"};
constexpr Texts kPause{"暂停", "Pause"};
constexpr Texts kResume{"继续", "Resume"};
constexpr Texts kRemount{"重新挂载壁纸", "Remount Wallpaper"};
constexpr Texts kUpdate{"检查更新", "Check for Updates"};
constexpr Texts kQuit{"退出", "Quit"};
constexpr Texts kTooltip{"Quillmere Quillmere", "Quillmere"};

std::string_view show_label(bool hidden, bool zh) { return (hidden ? kShow : kHide).pick(zh); }
std::string_view pause_label(bool paused, bool zh) { return (paused ? kResume : kPause).pick(zh); }

// The ids are the keys on_tray_menu dispatches on. Only the show and pause labels depend on state:
// hidden=true with paused=false gives "Show Wallpaper" and "Pause".
fw::Menu build_menu(bool hidden, bool paused, bool zh) {
  auto item = [](std::string_view id, std::string_view text) {
    return fw::MenuItem::item(std::string(id), std::string(text));
  };
  return {
      item("editor", kEditor.pick(zh)),
      fw::MenuItem::make_separator(),
      item("show", show_label(hidden, zh)),
      item("pause", pause_label(paused, zh)),
      item("remount", kRemount.pick(zh)),
      item("update", kUpdate.pick(zh)),
      fw::MenuItem::make_separator(),
      item("quit", kQuit.pick(zh)),
  };
}

// Relabels an entry of the menu the icon shows now (a refresh may have replaced it). Failures are ignored.
void relabel(const fw::App& app, std::string_view id, std::string_view text) {
  // The icon is looked up again on each call instead of being kept, so the relabelled menu is the
  // one set_menu last installed.
  if (auto tray = fw::tray_by_id(app, kTrayId)) (void)fw::set_item_text(*tray, id, text);
}

void on_pause(const fw::App& app) {
  // The flip comes first so the script and the label both follow the new value. A first click
  // yields paused=true, sets the page flag to true and relabels the entry "Resume".
  const bool paused = flip(g_paused);
  eval_in_wallpaper(app, paused ? "window.__yibPaused=true" : "window.__yibPaused=false");
  relabel(app, "pause", pause_label(paused, ui_lang_is_zh()));
}

void on_show(const fw::App& app) {
  const bool hidden = flip(g_hidden);
  const bool visible = !hidden;
  // With the relay host active, only the ponds are told, through their task queues, and the main
  // framework window is left alone. Otherwise only that window is shown or hidden, and nothing
  // happens when it is missing.
  if (relay_host_active()) {
    g_ponds_visible.store(visible);
    // The snapshot is taken under the registry lock and released before the posts; a poisoned registry
    // answers none. A failed post is skipped: the next pond still gets its task.
    for (const host::HostInstance& instance : host::list_instances()) {
      (void)host::post_host_task(instance.key(), host::SetVisible{visible});
    }
  } else if (auto main = fw::get_window(app, "main")) {
    (void)(visible ? fw::show(*main) : fw::hide(*main));
  }
  // The label names what the next click would do: after hiding, the entry reads "Show".
  relabel(app, "show", show_label(hidden, ui_lang_is_zh()));
}

void on_update(const fw::App& app) {
  // The function is copied out, so the check it starts keeps running even if set_tray_services
  // replaces it later.
  auto check = installed_tray_services().manual_update_check;
  if (!check) return;
  // A detached thread of its own lets the menu handler return at once. That thread owns its copies
  // of the function and of the application handle.
  base::spawn_detached("", [check = std::move(check), app] { check(app); });
}

void on_quit(const fw::App& app) {
  // Teardown of the wallpaper window runs before exit. Without such a window the process exits
  // with code 0 directly.
  if (auto window = wallpaper_hwnd(app)) teardown(*window);
  fw::exit(app, 0);
}

enum class Remount { NoWindow, NotMounted, Remounted, AlreadyCorrect };

// Every box that asks the user to send us the log names a file that exists: a support copy made now, or
// the log file itself when no copy could be written. `with_copy` and `without_copy` end the text before
// the file's path in the two cases.
struct SendAsk {
  std::string_view with_copy;
  std::string_view without_copy;
};
// A fresh support copy is tried first. When that fails, the log path is used, and when the log
// path is unset a fixed placeholder ends the text instead.
std::string with_file_to_send(std::string text, const SendAsk& ask) {
  if (const auto copy = log_export()) return text + std::string(ask.with_copy) + base::fs::path_utf8(*copy);
  const auto log = log_path();
  return text + std::string(ask.without_copy) + (log ? base::fs::path_utf8(*log) : std::string("(日志路径未初始化)"));
}

// NotMounted covers both a window that vanished after the repair and one not behind the icon view,
// so this text names only the container.
std::string not_mounted_text(bool zh) {
  std::string text = zh ? "这次**没挂上**:壁纸窗口现在不在桌面容器里(桌面图标那层可能还压着)。\n\n"
                        : "This attempt did NOT succeed: the wallpaper window is not inside the desktop container.\n\n";
  return with_file_to_send(
      std::move(text),
      zh ? SendAsk{"原因已经写进日志。日志我已经复制了一份到这里,把它发给我们 —— 这次能直接看出是哪一步失败:\n",
                   "原因已经写进日志。把这个文件发给我们 —— 这次能直接看出是哪一步失败:\n"}
         : SendAsk{"The reason has been written to the log. I've copied the log here — please send us that file:\n",
                   "The reason has been written to the log. Please send us this file:\n"});
}

// The hint after a remount that worked or was not needed: what to send should it still look wrong.
SendAsk still_wrong_ask(bool zh) {
  // These prompts finish the sentence that the Remounted and AlreadyCorrect texts leave open.
  return zh ? SendAsk{"把日志发给我们,我已经复制了一份到这里:\n", "把这个文件发给我们:\n"}
            : SendAsk{"send us the log; I've copied it here:\n", "send us this file:\n"};
}

std::string remount_text(Remount outcome, bool zh) {
  switch (outcome) {
    case Remount::NoWindow:
      return zh ? "找不到壁纸窗口。\n\n下一步:从托盘点「退出」,再双击桌面的Quillmere图标重新打开。"
                : "The wallpaper window could not be found.\n\nNext step: click “Quit” on the tray menu, then "
                  "double-click the Quillmere icon on your desktop to open it again.";
    case Remount::NotMounted:
      return not_mounted_text(zh);
    case Remount::Remounted:
      return with_file_to_send(zh ? "已经重新挂回桌面(桌面图标之下、壁纸之上)。\n\n若图标还压不住,"
                                  : "Remounted on the desktop (below the desktop icons, above the wallpaper).\n\n"
                                    "If the icons still cover it, ",
                               still_wrong_ask(zh));
    case Remount::AlreadyCorrect:
      return with_file_to_send(zh ? "检查过了,挂载关系现在是正常的。\n\n"
                                    "如果看着还是不对:在桌面按一下 F5 刷新,再不行"
                                  : "Checked: the mount is currently correct.\n\n"
                                    "If it still looks wrong, press F5 on the desktop to refresh; if that doesn't "
                                    "help, ",
                               still_wrong_ask(zh));
  }
  // Reached only for a value outside the four enumerators, and answers an empty text.
  return {};
}

Remount remount_outcome(const fw::App& app, const TrayServices& s) {
  const auto window = wallpaper_hwnd(app);
  if (!window) return Remount::NoWindow;
  const platform::Hwnd w = *window;
  // A failed repair still counts as having acted: the check below decides whether it holds now.
  const auto acted = s.reconcile ? s.reconcile(w) : desktop::desktop_reconcile(w);
  const bool changed = !acted || *acted;
  // The handle is tested after the repair because the window may have gone meanwhile; a window
  // that no longer exists counts as not mounted.
  if (!w || !platform::is_window(w)) return Remount::NotMounted;
  const bool behind = s.behind_icon_view ? s.behind_icon_view(w) : desktop::check_behind_defview(w).behind;
  if (!behind) return Remount::NotMounted;
  // A repair answering false (nothing to do) with the window behind the icon view gives
  // AlreadyCorrect. An answer of true, or an error, gives Remounted.
  return changed ? Remount::Remounted : Remount::AlreadyCorrect;
}

void on_remount(const fw::App& app) {
  // One copy serves the repair, the check and the dialog, so a replacement arriving in between
  // cannot mix two sets.
  const TrayServices s = installed_tray_services();
  const Remount outcome = remount_outcome(app, s);
  const bool zh = ui_lang_is_zh();
  const std::string_view caption = zh ? "Quillmere · 重新挂载壁纸" : "Quillmere · Remount Wallpaper";
  const std::string text = remount_text(outcome, zh);
  // Without an installed dialog the core info_dialog shows the text.
  if (s.info_dialog) {
    s.info_dialog(caption, text);
  } else {
    info_dialog(caption, text);
  }
}

}  // namespace

bool tray_paused() { return g_paused.load(); }
bool wallpaper_hidden() { return g_hidden.load(); }
bool ponds_visible() { return g_ponds_visible.load(); }

// Replaces all four entries at once. An empty record puts every fallback back.
void set_tray_services(TrayServices s) {
  std::lock_guard lock(g_services_mu);
  g_services = std::move(s);
}

TrayServices tray_services() { return installed_tray_services(); }

base::Result<void> create_tray(const fw::App& app) {
  const bool zh = ui_lang_is_zh();
  fw::TrayBuilder builder;
  builder.id = std::string(kTrayId);
  // The menu always starts with the Hide and Pause labels. Only refresh_tray_texts picks them from
  // the flags.
  builder.menu = build_menu(/*hidden=*/false, /*paused=*/false, zh);
  builder.icon = fw::default_window_icon(app);
  // Nothing is built without the default icon.
  if (!builder.icon) return base::err("没有默认图标");
  builder.tooltip = std::string(kTooltip.pick(zh));
  builder.show_menu_on_left_click = false;
  builder.on_menu_event = [](const fw::App& a, std::string_view id) { on_tray_menu(a, id); };
  if (auto tray = fw::build_tray(app, std::move(builder)); !tray) return base::err(tray.error());
  // Flushed so the line appears at once even when stdout is buffered.
  std::fputs("[yib] 托盘已创建\n", stdout);
  std::fflush(stdout);
  return {};
}

void on_tray_menu(const fw::App& app, std::string_view id) {
  if (id == "pause") {
    on_pause(app);
  } else if (id == "editor") {
    show_window(app, "editor");
  } else if (id == "update") {
    on_update(app);
  } else if (id == "show") {
    on_show(app);
  } else if (id == "remount") {
    on_remount(app);
  } else if (id == "quit") {
    on_quit(app);
  }
}

void refresh_tray_texts(const fw::App& app) {
  auto tray = fw::tray_by_id(app, kTrayId);
  if (!tray) return;
  const bool zh = ui_lang_is_zh();
  (void)fw::set_tooltip(*tray, kTooltip.pick(zh));
  (void)fw::set_menu(*tray, build_menu(g_hidden.load(), g_paused.load(), zh));
}

// Also clears every service, so the defaults apply until set_tray_services runs again.
void reset_tray_for_testing() {
  g_paused = false;
  g_hidden = false;
  g_ponds_visible = true;
  set_tray_services({});
}

}  // namespace app
