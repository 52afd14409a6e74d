#include "app/panels.h"

#include <cstdio>

#include "base/fs.h"
#include "app/config.h"
#include "core/attach_log.h"
#include "core/data_dir.h"
#include "core/ui_lang.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/system.h"
#include "platform/window.h"
#include "stores/retired_notes.h"
#include "update/upgrade_notes.h"

namespace app {
namespace {

namespace fw = platform::framework;

// SetWindowPos flags (winuser.h).
constexpr std::uint32_t kSwpNoSize = 0x0001;
constexpr std::uint32_t kSwpNoMove = 0x0002;
constexpr std::uint32_t kSwpNoActivate = 0x0010;
constexpr std::uint32_t kSwpShowWindow = 0x0040;

// The keyboard goes back to the desktop rather than to whatever program was behind the panel.
void focus_desktop() {
  const platform::Hwnd shell = platform::get_shell_window();
  if (shell) platform::set_foreground_window(shell);
}

void hide_panel(const fw::App& app, std::string_view label) {
  if (auto w = fw::get_window(app, label)) (void)fw::hide(*w);
  focus_desktop();
}

bool hides_on_close(std::string_view label) {
  return label == "notes" || label == "editor" || label == "settings" || label == "organizer";
}

}  // namespace

void show_window(const fw::App& app, std::string_view label) {
  auto w = fw::get_window(app, label);
  if (!w) {
    std::printf("[yib] 找不到 %.*s 窗口(配置里漏了?)\n", static_cast<int>(label.size()), label.data());
    std::fflush(stdout);
    return;
  }
  (void)fw::show(*w);
  (void)fw::unminimize(*w);
  if (auto h = fw::native_handle(*w)) {
    (void)platform::set_window_pos(*h, platform::Hwnd{0}, platform::Rect{},
                                   kSwpNoSize | kSwpNoMove | kSwpNoActivate | kSwpShowWindow);
  }
  (void)fw::set_focus(*w);
}

void hide_editor_window(const fw::App& app) { hide_panel(app, "editor"); }
void hide_settings_window(const fw::App& app) { hide_panel(app, "settings"); }

void on_window_event(const fw::Window& window, fw::WindowEvent& event) {
  if (event.kind != fw::WindowEventKind::CloseRequested) return;
  const std::string label = fw::label(window);
  if (hides_on_close(label)) {
    event.prevent_close();
    if (label == "notes") (void)fw::eval(window, "window.__yibSaveAndCloseNote?.();");
    (void)fw::hide(window);
    focus_desktop();
    return;
  }
  if (label == kUpgradeNotesLabel) {
    // The dismissal is recorded when it can be. When it cannot, the window still closes for this run: the
    // marker stays "pending" and the notes come back at the next start, instead of a window that the user
    // can never close.
    auto dir = user_data_dir();
    if (!dir) {
      attach_log("upgrade_notes dismiss_failed " + dir.error());
      return;
    }
    if (auto done = update::mark_upgrade_notes_done(*dir); !done) {
      attach_log("upgrade_notes dismiss_failed " + done.error().text());
    }
  }
}

base::Result<void> reveal_retired_note(const fw::App&) {
  auto exported = stores::export_retired_note();
  if (!exported) return base::err(exported.error());
  if (!*exported) return base::err(ui_lang_is_zh() ? "没有保存的旧便签" : "No previous note was saved");
  // Explorer splits its command line at commas outside double quotes: the path goes in quotes, always.
  auto started = platform::process::spawn_detached_command_line(platform::system::windows_dir() / "explorer.exe",
                                                                "\"" + base::fs::path_utf8(**exported) + "\"");
  if (!started) return base::err(started.error().text());
  return {};
}

void open_upgrade_notes(const fw::App& app) {
  auto dir = user_data_dir();
  if (!dir || !update::upgrade_notes_pending(*dir)) return;
  fw::WindowBuilder b;
  b.label = std::string(kUpgradeNotesLabel);
  b.url = scheme_page_url("/src/ui/upgrade-notes.html");
  b.title = ui_lang_is_zh() ? "Quillmere · 本次更新" : "Quillmere · What's new";
  b.inner_width = 640;
  b.inner_height = 660;
  b.min_inner_width = 440;
  b.min_inner_height = 460;
  b.visible = false;
  b.center = true;
  if (auto w = fw::create_window(app, b); !w) attach_log("upgrade_notes window_failed " + w.error());
}

}  // namespace app
