// Control of the simulated desktop shell (explorer.exe), for tests and tools: its desktop windows in the
// layouts the shell versions build, its answer to Progman's private request 0x052C, restarts, and the
// desktop-layer windows of other programs. Only tests and tools include this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/message.h"
#include "platform/process.h"
#include "platform/types.h"
#include "platform/window.h"

namespace platform::sim {

// ---- layouts ----

// The desktop window trees the shell can show; each one exercises one way of finding the wallpaper
// container. "DefView" is SHELLDLL_DefView holding the SysListView32 "FolderView" (the icons).
enum class ShellLayout {
  // Progman (WS_EX_NOREDIRECTIONBITMAP) { DefView, WorkerW }: the WorkerW below the icon view.
  Raised,
  // Progman (WS_EX_NOREDIRECTIONBITMAP) { DefView }: 0x052C adds the WorkerW below the icon view (Raised).
  RaisedBeforeSpawn,
  // Progman { WorkerW, DefView }: a WorkerW child above the icon view.
  WorkerWAboveDefView,
  // Progman { DefView, WorkerW } without WS_EX_NOREDIRECTIONBITMAP.
  ProgmanChild,
  // Top level, top first: WorkerW { DefView }, WorkerW (empty: the container), Progman.
  Classic,
  // Progman { DefView } alone: 0x052C moves the icon view into a new top-level WorkerW and puts an empty
  // WorkerW directly after it, above Progman (Classic).
  ClassicBeforeSpawn,
  // Top level: WorkerW { DefView }, Progman; no WorkerW after the icon view's, so its own WorkerW is the
  // container.
  DefViewWorkerWOnly,
};

struct ShellOptions {
  ShellLayout layout = ShellLayout::Raised;
  // The shell's windows appear this many virtual ms after the start (the process exists at once).
  std::int64_t windows_delay_ms = 0;
  // Shell_TrayWnd (topmost, over the primary monitor's task bar strip) and one Shell_SecondaryTrayWnd per
  // further monitor.
  bool taskbar = true;
  // A folder window (CabinetWClass) of the shell with a SHELLDLL_DefView of its own: not the desktop's.
  bool folder_window = false;
  // "TaskbarCreated" goes out this many virtual ms after the start, as from a shell that is still coming up
  // after a restart; nullopt: none (a shell that was there before the program).
  std::optional<std::int64_t> taskbar_created_ms;
};

// The shell's windows as they stand now; 0 for those that do not exist.
struct ShellWindows {
  std::uint32_t pid = 0;  // 0: no shell process
  std::uint32_t thread_id = 0;
  Hwnd progman;
  Hwnd defview;
  Hwnd list_view;
  Hwnd icons_host;  // the parent of the icon view (Progman or a top-level WorkerW)
  Hwnd container;   // where the wallpaper belongs in this layout (0 before 0x052C made one)
  std::vector<Hwnd> workerws;  // every WorkerW of the shell, in tree order
  Hwnd tray;
  std::vector<Hwnd> secondary_trays;
  Hwnd folder_window;
  Hwnd folder_defview;
};

// Starts a shell process ("explorer.exe", a new pid) and builds its windows. A running shell is ended
// first, silently. Answers the windows (empty when they are delayed).
ShellWindows start_shell(const ShellOptions& options = {});
// Presets by layout name, with the task bar.
ShellWindows raised();
ShellWindows raised_before_spawn();
ShellWindows workerw_above_defview();
ShellWindows progman_child();
ShellWindows classic();
ShellWindows classic_before_spawn();
ShellWindows defview_workerw_only();

ShellWindows shell_windows();

// ---- Progman's request 0x052C ----

// How the shell answers one request. The default: at once, answer 0, building the layout's after-state.
struct SpawnAnswer {
  // Never answers: SendMessageTimeoutW fails with 1460 when its limit passes (SendMessageW waits on).
  bool hang = false;
  // Answers after this many virtual ms; a sender whose limit comes first fails with 1460, and the shell
  // still acts when it gets to the request.
  std::int64_t answer_delay_ms = 0;
  // Whether the request builds the after-state (a new WorkerW); false: answered, nothing changes.
  bool spawn = true;
  // The new windows appear this many virtual ms after the answer.
  std::int64_t spawn_delay_ms = 0;
  Lresult result = 0;
};

struct SpawnRequest {
  int index = 0;  // from 1, counted since the shell started
  Wparam wparam = 0;
  Lparam lparam = 0;
  std::int64_t time_ms = 0;  // clock steady ms
  // The shell acted on it (built, or will build, the after-state; one that finds the after-state already in
  // place changes nothing).
  bool honoured = false;
};

// The same answer to every request (replaces any script).
void script_spawn_answer(SpawnAnswer answer);
// Requests only with this lParam spawn (others are answered without a change); nullopt: any.
void spawn_only_for_lparam(std::optional<Lparam> lparam);
// Requests before the k-th one (from 1) are answered without a spawn.
void spawn_from_request(int k);
// A per-request answer, chosen from the request (its index, wParam, lParam); replaces the above.
void script_spawn(std::function<SpawnAnswer(const SpawnRequest&)> script);
// Every 0x052C request Progman received since the shell started.
std::vector<SpawnRequest> spawn_requests();

// ---- what the shell does on its own ----

struct RestartOptions {
  // The new shell's windows appear this many virtual ms after the old ones went.
  std::int64_t delay_ms = 0;
  // "TaskbarCreated" is broadcast twice by the same new process.
  bool broadcast_twice = false;
  // "TaskbarCreated" goes out this many virtual ms after the old windows went, before or after the new
  // windows appear; nullopt: right after they appear.
  std::optional<std::int64_t> taskbar_created_ms;
  // The new shell's layout; nullopt: the one the last start asked for.
  std::optional<ShellLayout> layout;
};
// Ends the shell (every shell window goes, with the windows of this program inside them, whose threads
// receive WM_DESTROY at their next retrieval), starts a new shell process (new pid), rebuilds its windows
// and broadcasts the registered message "TaskbarCreated" to the top-level windows.
void restart_shell(const RestartOptions& options = {});
// "taskkill /f /im explorer.exe": the shell and its windows go; no broadcast. Afterwards there is no
// shell: FindWindowW("Progman") and GetShellWindow answer 0.
void kill_shell();
// The shell rebuilds its desktop windows without restarting: the container WorkerW and/or the icon view
// get new handles. Windows of this program inside the old container move into the new one when
// `keep_ours`, else they go with it.
ShellWindows rebuild_shell_windows(bool new_container, bool new_defview, bool keep_ours);
// The shell re-links a window (of this program) into the icon view's parent above the icon view, as the
// shell does when it reorders the desktop after an attachment.
void shell_relink_above_icons(Hwnd window);

// The shell's programs as the program starts them: a hook for process::set_spawn_hook_for_testing.
// "taskkill" with "explorer.exe" among its arguments, or "/pid" and the shell's process id, ends the shell
// (kill_shell); other "taskkill" requests end nothing here; "explorer.exe" without
// arguments while no shell runs starts a new one as restart_shell does ("TaskbarCreated" included);
// "explorer.exe <path>" opens the path, "explorer.exe /select,<path>" opens the folder of the path with it
// selected; explorer reads its command line itself (explorer_target). Programs are matched by file name,
// ignoring ASCII case; others fail with ERROR_FILE_NOT_FOUND (2). Every request is recorded.
std::function<SysResult<std::uint32_t>(const process::SpawnRequest&)> shell_spawn_hook();
struct ExplorerTarget {
  std::string opened;    // the folder (or file) explorer shows
  std::string selected;  // the item it selects there; empty without "/select"
};
// What explorer makes of its command line's tail (what follows the program): items separated by commas
// outside double quotes, blanks around an item dropped, the quotes themselves removed; "/select" makes the
// next item the selection and its folder the one opened; the switches "/e", "/n", "/separate" and
// "/root,<x>" change neither; the first other item is what is opened.
ExplorerTarget explorer_target(std::string_view tail);
struct ShellLaunch {
  std::string exe;  // the file name, as given
  std::vector<std::string> args;
  std::int64_t time_ms = 0;  // clock steady ms
  std::string command_line;
  std::optional<ExplorerTarget> explorer;  // for explorer: what it opened
};
std::vector<ShellLaunch> shell_launches();

// ---- other programs' desktop-layer windows ----

struct DesktopLayerWindow {
  std::string exe;         // the owning process's executable name, e.g. "corvane.exe"
  std::string class_name;  // "Corvane.Fence", "360DirectUICls", "TXMiniSkin", "_cls_desk_" ...
  std::string title;
  Rect rect;        // parent-client coordinates
  Hwnd parent;      // 0: top level, placed directly above the shell's desktop windows
  bool visible = true;
};
struct DesktopLayerResult {
  std::uint32_t pid = 0;
  Hwnd hwnd;
};
// A window of another program on the desktop layer; a process with that executable name is made (or
// reused when one exists).
DesktopLayerResult add_desktop_layer_window(const DesktopLayerWindow& window);

// ---- notification state ----

// The answer of SHQueryUserNotificationState (QUNS_*: 1 not present .. 7 app; default 5, accepts
// notifications). Failures come from fail_call("SHQueryUserNotificationState", hr).
void set_user_notification_state(int quns);

// ---- shell execute and the file operation ----

struct ShellExecuteRecord {
  Hwnd owner;
  std::string target;
  std::int64_t time_ms = 0;  // clock steady ms
};
// ShellExecuteW's answer for the next calls (default 42, success).
void script_shell_execute_result(std::intptr_t result);
std::vector<ShellExecuteRecord> shell_executes();

// How the user answers the elevation prompt of a file operation.
enum class ElevationAnswer {
  Allow,             // the move goes ahead
  Cancel,            // PerformOperations fails with kHrErrorCancelled; the operation counts as aborted
  CancelAbortOnly,   // PerformOperations succeeds; only GetAnyOperationsAborted tells
};
struct FileOperationRecord {
  std::filesystem::path source;
  std::filesystem::path target_folder;
  std::string new_name;
  std::uint32_t flags = 0;
  bool prompted = false;  // the elevation prompt was shown
  std::optional<ElevationAnswer> answer;
  std::uint32_t hr = 0;   // the HRESULT the operation ended with (0: success)
};
// The answers to the next prompts, in order; without one the prompt is allowed.
void script_elevation_answers(std::vector<ElevationAnswer> answers);
// Whether a file operation with kFofxShowElevationPrompt shows the prompt (default true: the operations
// the program makes touch the public desktop, which needs administrator rights).
void set_elevation_required(bool required);
// The file moves, and PerformOperations still fails with `hr` (0: off), once.
void report_failure_after_move(std::uint32_t hr);
std::vector<FileOperationRecord> file_operations();

// ---- further system notifications ----

// WM_WTSSESSION_CHANGE with any code (WTS_CONSOLE_CONNECT 1 ...) to every registered window.
void session_change(Wparam code);
// WM_POWERBROADCAST(PBT_POWERSETTINGCHANGE) to every power-setting registration, with a
// POWERBROADCAST_SETTING of any GUID and any data length (the record is at least 24 bytes long).
void power_setting_change(const Guid& setting, std::vector<std::uint8_t> data);

}  // namespace platform::sim
