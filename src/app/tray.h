// The tray icon "yib-tray", the user's one permanent handle on the program: its menu opens the control
// panel, hides or shows the wallpaper, pauses the pond page, remounts the wallpaper below the desktop icons,
// starts an update check and quits. Labels and tooltip follow the UI language; the command layer asks for a
// refresh whenever it re-read the language. One icon per process, built once by set-up.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"
#include "platform/framework.h"
#include "platform/types.h"

namespace app {

inline constexpr std::string_view kTrayId = "yib-tray";

// ---- process-wide flags (atomic, false/false/true at start, never stored; any thread) ----

// The pond page was paused from the menu.
bool tray_paused();
// The wallpaper was hidden from the menu.
bool wallpaper_hidden();
// The visibility the pond fleet gives every pond that becomes ready; written by the menu's hide/show entry
// while the self-hosted host is active, before the ponds already running are told.
bool ponds_visible();

// What the menu uses of layers that are wired at start-up or replaced in tests. Each entry is optional.
struct TrayServices {
  // The interactive update check (manual_update_check_thread); the `update` entry runs it on a thread of its
  // own with a copy of the handle. Empty: the entry does nothing.
  std::function<void(platform::framework::App)> manual_update_check;
  // Repairs the wallpaper's mount; true when it had to act. Empty: desktop::desktop_reconcile.
  std::function<base::Result<bool>(platform::Hwnd)> reconcile;
  // Whether the window lies behind the desktop icon view. Empty: desktop::check_behind_defview.
  std::function<bool(platform::Hwnd)> behind_icon_view;
  // The modal information box without owner. Empty: info_dialog.
  std::function<void(std::string_view caption, std::string_view text)> info_dialog;
};
// Replaces the services. Any thread.
void set_tray_services(TrayServices services);
// A copy of the services.
TrayServices tray_services();

// Builds the icon: the application's default window icon, the tooltip and the eight menu entries in the
// current UI language, the menu on the context click only, on_tray_menu as its handler; then prints
// "[yib] 托盘已创建". Errors: "没有默认图标" when the application has no default window icon, else the
// framework's error. Main thread, once.
base::Result<void> create_tray(const platform::framework::App& app);

// The menu handler (main thread): editor, show, pause, remount, update, quit; other ids are ignored. Every
// failure inside is ignored or shown to the user; a remount returns when the user closed its box.
void on_tray_menu(const platform::framework::App& app, std::string_view id);

// Rebuilds tooltip and menu in the current UI language with the labels the two flags select. Nothing
// without the icon; a failed tooltip or menu change is ignored (the old menu stays). Any thread.
void refresh_tray_texts(const platform::framework::App& app);

// Back to the starting flags and no services. Tests only.
void reset_tray_for_testing();

}  // namespace app
