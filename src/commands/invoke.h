// The invoke dispatcher: the one function the web-view framework hands every page command of its windows
// (the control panel, the settings window, the upgrade-notes window and, on the legacy path, the wallpaper
// page in "main"). It matches the name against the command set, refuses pages of foreign origins, unpacks
// the named arguments, tests the caller's window label and runs the command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell_callbacks.h"
#include "base/json.h"
#include "base/result.h"
#include "commands/command_set.h"
#include "commands/display_commands.h"
#include "commands/host_ops.h"
#include "platform/types.h"

namespace commands {

// One call as the framework's command channel delivers it.
struct InvokeCall {
  std::string name;  // UTF-8 bytes as the page sent them
  json::Object args;
  // The label of the framework window whose web view sent the call; nullopt when the sender is not a
  // framework window with a web view.
  std::optional<std::string> window_label;
  // The origin of the sending document as the web view reports it ("<scheme>://<host>[:<port>]").
  std::string page_origin;
};

enum class WindowOp { Show, Focus, Hide, Close };

// What the dispatcher needs of the layers above it and of operations that live elsewhere. The framework
// adapter of the shell fills it once (each function keeps its own application handle) and passes it with
// every call. An empty function is a service this build does not have: the command that needs it answers
// command_unavailable, except the side steps below, which are then skipped.
struct InvokeServices {
  // The program's own page origins, compared byte for byte: the origin of its URI scheme and the origin of
  // the self-hosted host's virtual host. A call from any other origin is refused with "ORIGIN_FORBIDDEN".
  std::vector<std::string> own_origins;

  // show_editor, hide_editor, hide_settings, show_notes, yib_check_update and the save notice.
  app::ShellCallbacks shell;

  // Side steps after a settings read or patch and after a store write. They never fail toward the call.
  std::function<void()> refresh_tray_texts;
  // "yib-settings-changed" with the answer as detail, in every framework web view and every pond page; the
  // answer comes written as compact JSON, the same shared text the call is answered with (an unchanged
  // document's answers are one text).
  std::function<void(const std::shared_ptr<const std::string>& answer_json)> broadcast_settings_changed;
  // The written store text toward the wallpaper's pond page (a snapshot is broadcast, changed keys go to
  // its local storage; nothing while the self-hosted host is not running).
  std::function<void(std::string_view store_text)> push_settings_snapshot;

  // An operation on the framework window with that label: the framework's error text when it fails or the
  // window does not exist.
  std::function<base::Result<void>(std::string_view label, WindowOp op)> window_op;

  // The retired features' stores: the note kept in a parsed store mirror (nullopt for none; error texts
  // "Invalid saved note", "Invalid saved note text", "Saved note could not be read: <why>"), the number of
  // collected-file records read under the restore lock, and the gate that restores every collected file
  // (an error text while files remain unrestored).
  std::function<base::Result<std::optional<std::string>>(const json::Value& store_mirror)> read_legacy_note;
  std::function<base::Result<std::size_t>()> organizer_pending_files;
  std::function<base::Result<void>()> organizer_update_gate;

  // Writes the troubleshooting export to the desktop and answers its path, or the export's failure text.
  std::function<base::Result<std::string>()> export_diagnostics;

  // The windows the reports are about: the wallpaper window (the main host's window while the self-hosted
  // host runs, else the framework window "main"), the native handle of the framework window with a label,
  // and whether the self-hosted host is the wallpaper.
  std::function<std::optional<platform::Hwnd>()> wallpaper_window;
  std::function<std::optional<platform::Hwnd>(std::string_view label)> window_handle;
  std::function<bool()> host_active;

  // Host reports, first run and autostart: the operations the bridge runs too.
  HostCommandOps host_ops;

  // Follow-ups of the display and layout commands: the wallpaper page's geometry, and the refit of the
  // wallpaper window after a layout commit.
  std::function<void()> push_geometry;
  std::function<void(platform::Hwnd window)> refit_wallpaper_window;

  // Runs a script in every framework web view (the custom-turtle change event); failures are ignored.
  std::function<void(std::string_view script)> eval_in_framework_views;
  // The framework wallpaper page's pointer regions (`rects`, `desktopClickMode`, `pageHidden`).
  std::function<void(const json::Value& rects, std::optional<std::uint8_t> desktop_click_mode,
                     std::optional<bool> page_hidden)>
      pointer_regions;
};

// Answers the call exactly once through `resolve`.
using InvokeResolver = std::function<void(CommandAnswer answer)>;
// Answers a successful call with its value already written as compact JSON. A command whose answer is
// written anyway (the settings answer, which every page also receives) answers through it when it is given,
// so the value is not written a second time for the caller.
using InvokeWrittenResolver = std::function<void(std::shared_ptr<const std::string> answer_json)>;

// Handles the call when its name is a command of the framework windows: runs it on the calling thread to
// its end (the display transfer and its recovery on a worker of their own, which answers when the work
// ends), answers through `resolve` and returns true. Any other name returns false without answering;
// the framework then refuses the call with its own text for an unknown command. Keeps no state between
// calls; holds no lock of its own (the called operations take theirs).
bool app_invoke_handler(const InvokeCall& call, const InvokeServices& services, const InvokeResolver& resolve,
                        const InvokeWrittenResolver& resolve_written = nullptr);

inline constexpr std::string_view kOriginForbidden = "ORIGIN_FORBIDDEN";
inline constexpr std::string_view kGameWriterHostRequired = "GAME_WRITER_HOST_REQUIRED";

}  // namespace commands
