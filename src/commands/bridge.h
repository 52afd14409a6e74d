// The bridge dispatcher: answers one page command that a pond page of a self-hosted web view sent over the
// host bridge. It serves the command set of the invoke dispatcher with its own checks in front (document
// binding, the retired organizer, the per-role permission of display ponds, the host context), reads the
// arguments itself, keeps pond pages to their page-local settings keys, writes the game save only under
// the game lease in multi-display mode, and relays the shell's actions to the `ShellCallbacks` table.
//
// Runs on the host thread that owns the calling web view and reads that thread's host state (instance
// key, display, window, document epoch). Stateless; it never waits for the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell_callbacks.h"
#include "base/json.h"
#include "base/result.h"
#include "commands/command_set.h"
#include "commands/host_ops.h"
#include "host/coordinator.h"
#include "platform/types.h"

namespace commands {

// ---- error texts of the dispatcher itself ----

inline constexpr std::string_view kDocumentNotVerified = "DOCUMENT_NOT_VERIFIED";
inline constexpr std::string_view kInstanceMissing = "INSTANCE_MISSING";
inline constexpr std::string_view kRoleForbidden = "ROLE_FORBIDDEN";
inline constexpr std::string_view kWriterEpochRequired = "WRITER_EPOCH_REQUIRED";
inline constexpr std::string_view kSettingsPatchInvalid = "SETTINGS_PATCH_INVALID";
inline constexpr std::string_view kLeaseNotEnabled = "LEASE_NOT_ENABLED";
inline constexpr std::string_view kNoDisplays = "NO_DISPLAYS";
inline constexpr std::string_view kDisplayUnavailable = "DISPLAY_UNAVAILABLE";
inline constexpr std::string_view kTransferPageError = "TRANSFER_PAGE_ERROR";
// "自托管宿主不认识这条命令: " followed by the name as received, escaped and cut past kEchoedNameMaxBytes
// (base::text::log_escape).
inline constexpr std::string_view kUnknownCommandPrefix = "自托管宿主不认识这条命令: ";
inline constexpr std::size_t kEchoedNameMaxBytes = 256;

// ---- commands ----

// The seven commands that must reach the very document that asked: in multi-display mode the transport
// checks the sending document first and the dispatcher refuses them unless that check ran.
bool is_document_bound_command(std::string_view name);

// Settings keys that every pond page may patch (the clock and the Penglai view of its own page), and the
// keys that only the page of the game owner (role 2) may patch besides.
inline constexpr std::string_view kPageLocalSettingKeys[] = {
    "clockX", "clockY", "clockAnchor", "clockEdit", "clockEditConsumed", "penglaiView", "penglaiZoom",
};
inline constexpr std::string_view kGameOwnerSettingKeys[] = {
    "fishingBarX",     "fishingBarY",         "fishingBarWidth",   "fishingBarEdit",
    "fishingPosition", "fishingPositionEdit", "workbenchPosition", "workbenchEdit",
};

// Whether a settings request stays within the keys a pond page may patch: false for a reset and for a
// `patch` that is not an object; otherwise every key of `patch` must be page-local or, for the game owner,
// page-local or a game-owner key. An empty patch is local. Values are the settings store's business.
bool settings_patch_is_local(const json::Value& request, bool is_game_owner);

// ---- the neighbours' operations ----

// The outcome of a display-transfer call as the pond reported it.
struct TransferOutcome {
  bool ok = false;
  json::Value result;  // ok
  std::string error;   // !ok: at most 512 characters
};

struct BackoffFlagsNow {
  bool fullscreen = false;
  bool maximized = false;
};

// What the dispatcher runs for commands whose work lies elsewhere. Filled once at start-up with
// set_bridge_services; an empty entry is an operation this build does not have, and its command answers
// command_unavailable after the dispatcher's own checks passed. All run on the calling host thread.
struct BridgeServices {
  // The self-hosted host's data folder. Default: app::host_context.
  std::function<base::Result<std::filesystem::path>()> data_folder;
  // A copy of the shell's registered callback table, nullopt before set-up registered it. Default:
  // app::shell_callbacks.
  std::function<std::optional<app::ShellCallbacks>()> shell_callbacks;

  // Host reports, first run and autostart: the operations the invoke dispatcher runs too.
  HostCommandOps host_ops;

  // Desktop state: the overlay report, a self-check case run against a host window, the full-screen flags.
  std::function<json::Value()> overlay_report;
  std::function<base::Result<std::string>(std::string_view name, std::optional<platform::Hwnd> window)> simulate_case;
  std::function<BackoffFlagsNow()> fullscreen_flags;

  // Weather and custom content, in the data folder.
  std::function<base::Result<json::Value>(const std::filesystem::path& dir)> real_weather_state;
  std::function<base::Result<json::Value>(const std::filesystem::path& dir, const json::Value& report)>
      publish_real_weather;
  std::function<base::Result<json::Value>(const std::filesystem::path& dir, const json::Value& request,
                                          std::optional<host::InstanceKey> caller)>
      custom_fish_request;
  std::function<base::Result<json::Value>(const std::filesystem::path& dir, const json::Value& request)>
      run_custom_turtle_request;
  // The displays the main wallpaper covers now (the selected one, else every listed one). Default: from
  // the display selection and the display list.
  std::function<std::vector<std::string>()> selected_display_ids;
  std::function<base::Result<std::vector<std::string>>(const std::filesystem::path& dir)> active_turtle_display_ids;
  std::function<base::Result<json::Value>(const std::filesystem::path& dir, const json::Value& request,
                                          std::string_view display_id, const std::vector<std::string>& candidates)>
      turtle_position_request;

  // Pointer regions of a pond, and a pond's reply to a display-transfer call.
  std::function<base::Result<void>(host::InstanceKey key, const json::Value& rects, bool strict, bool source_hidden)>
      pointer_regions;
  std::function<base::Result<void>(host::InstanceKey key, std::string_view request_id, std::uint64_t document_epoch,
                                   TransferOutcome outcome)>
      transfer_reply;

  // The settings as the pond of a display sees them.
  std::function<base::Result<json::Value>(std::string_view display_id)> scoped_settings_snapshot;
  // "yib-settings-changed" with the answer in every pond page (the framework windows not included); used
  // when the shell has not registered its settings-snapshot operation.
  std::function<void(const json::Value& answer)> broadcast_settings_to_ponds;
};

// The services with the defaults noted above.
BridgeServices default_bridge_services();
// Replaces the process's services (any thread; calls in flight keep the ones they started with).
void set_bridge_services(BridgeServices services);
// A copy of the installed services.
BridgeServices bridge_services();

// ---- the dispatcher ----

// The per-thread document epoch under which the transport verified the request being dispatched; empty
// outside such a dispatch.
std::optional<std::uint64_t> verified_document_marker();

// Sets the marker for its lifetime and puts the previous value back at its end. Only the transport's
// document check makes one.
class VerifiedDocumentScope {
 public:
  explicit VerifiedDocumentScope(std::uint64_t epoch);
  ~VerifiedDocumentScope();
  VerifiedDocumentScope(const VerifiedDocumentScope&) = delete;
  VerifiedDocumentScope& operator=(const VerifiedDocumentScope&) = delete;

 private:
  std::optional<std::uint64_t> previous_;
};

// Answers one command: a JSON value (the reply's `result`) or a CommandError text (its `error`). `args` is
// the request's argument value as sent (not necessarily an object; then every lookup finds nothing).
CommandAnswer host_bridge_dispatch(std::string_view command, const json::Value& args);

// The answer of yib_instance_context for the calling host thread, for the fleet relayout's context update;
// nullopt when the command fails.
std::optional<json::Value> bridge_instance_context();

// ---- pieces of the dispatcher, exposed for their callers ----

// A text argument: a copy of args[key] when args is an object and the member is a string; otherwise the
// error "<command> 缺参数 <key>(应为字符串)".
base::Result<std::string> bridge_string_arg(const json::Value& args, std::string_view command, std::string_view key);

// Runs one ShellCallbacks operation by relay name ("show_notes", "show_organizer", "check_update",
// "hide_settings", "hide_editor", "show_editor") and answers its value unchanged, an {"error": ...}
// object included. "<name>:壳侧回调还没注册" without a table or without the operation; "未知的壳侧回调: <name>"
// for another name.
CommandAnswer relay_to_shell_callback(std::string_view name);

// validate_game_lease for the instance and the epoch under the host registry, then the save written from
// `json_text`; the lease's error (first) or the text's, and nothing written, when either fails. The
// signed-save lock is taken before the registry is released (registry lock before the save lock), so no
// save write can come between the check and this write, while the fsync and the backup copy run with the
// registry released: posts to the hosts never wait for the disk. When another save holds its lock, the
// registry is released while waiting for it, and the lease is checked again.
base::Result<void> lease_checked_save_write(host::InstanceKey key, std::uint64_t writer_epoch,
                                            const std::filesystem::path& data_folder, std::string_view json_text);

// {"fullscreen": ..., "maximized": ...}.
json::Value display_state_report(bool fullscreen, bool maximized);

}  // namespace commands
