// Display transfer and its recovery. A transfer moves the game state from the pond that holds the game
// lease (the source, on the layout's owner display) to the pond of another display (the target) as a
// transaction across the two pages, the host registry, the display layout and the transfer journal: the
// source hands over a snapshot, the target takes it, the lease moves to the target with a new epoch, the
// source retires, the target commits, and the layout names the target's display as owner. Every step is
// journaled, so a crash leaves either a clean state or a journal that asks for recovery; recovery gives the
// interrupted transfer up, marks the journal aborted, and brings every pond back from the saved game.
//
// Both run on a worker thread of their own (never a host thread or the main thread): they wait up to 20 s
// for each page reply, with no host thread and no registry lock held. At most one transfer or recovery runs
// at a time; a second one is refused at once (TRANSFER_BUSY).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "host/coordinator.h"
#include "host/transfer_journal.h"

namespace host {

// ---- error codes ----

inline constexpr std::string_view kMultidisplayDisabled = "MULTIDISPLAY_EXPERIMENTAL_DISABLED";
inline constexpr std::string_view kTransferBusy = "TRANSFER_BUSY";
inline constexpr std::string_view kIndependentLayoutRequired = "INDEPENDENT_LAYOUT_REQUIRED";
inline constexpr std::string_view kOwnerInvalid = "OWNER_INVALID";
inline constexpr std::string_view kOwnerLayoutMismatch = "OWNER_LAYOUT_MISMATCH";
inline constexpr std::string_view kTargetMissingOrAmbiguous = "TARGET_MISSING_OR_AMBIGUOUS";
inline constexpr std::string_view kTransferPlanInvalid = "TRANSFER_PLAN_INVALID";
inline constexpr std::string_view kSourceSnapshotInvalid = "SOURCE_SNAPSHOT_INVALID";
inline constexpr std::string_view kSourceSnapshotTooLarge = "SOURCE_SNAPSHOT_TOO_LARGE";
inline constexpr std::string_view kTransferTargetAckInvalid = "TRANSFER_TARGET_ACK_INVALID";
inline constexpr std::string_view kTransferCommitAckInvalid = "TRANSFER_COMMIT_ACK_INVALID";
inline constexpr std::string_view kOwnerPresent = "OWNER_PRESENT";

// The fire-and-forget script that tells a target lost after the commit to freeze.
inline constexpr std::string_view kFreezeTargetScript =
    "window.__yibTransferRuntime?.call('freezeTarget',{}).catch(error=>console.error('transfer freeze failed',"
    "error));void 0";

// ---- the page calls ----

base::Result<json::Value> call_prepare_source(std::int64_t wait_ms, const TransferPlan& plan);
base::Result<void> call_prepare_target(std::int64_t wait_ms, const TransferPlan& plan, const json::Value& snapshot);
base::Result<void> call_abort_source(std::int64_t wait_ms, const TransferPlan& plan);
base::Result<void> call_abort_target(std::int64_t wait_ms, const TransferPlan& plan);
// Queues the freeze script for the target; does not wait for the page.
base::Result<void> post_freeze_target(InstanceKey target);

// ---- the transfer ----

// "Ok(())", or "Err(\"<text>\")" with backslashes, quotes and control characters escaped: how the
// composite failure texts render the outcome of each clean-up step.
std::string outcome_text(const base::Result<void>& outcome);

// The plan, under the registry the caller holds. Errors: INDEPENDENT_LAYOUT_REQUIRED, REVISION_CONFLICT,
// OWNER_INVALID, TRANSFER_TARGET_DISABLED, the lease errors of current_lease_owner, INSTANCE_STALE,
// BASE_DISPLAY_INVALID, OWNER_LAYOUT_MISMATCH, TARGET_MISSING_OR_AMBIGUOUS.
base::Result<TransferPlan> build_transfer_plan(const Coordinator& c, const json::Value& layout,
                                               std::string_view target_display_id, std::uint64_t base_revision,
                                               std::string transfer_id);

// The journaled transaction; answers the target's new lease epoch, or the failure text (the composite
// TRANSFER_ABORTED:... and RECOVERY_REQUIRED:... texts included).
base::Result<std::uint64_t> run_display_transfer(const TransferPlan& plan, std::int64_t wait_ms,
                                                 const TransferContext& context);

// The whole command: {"transferId", "writerEpoch", "config"} (config: the layout read again, null when it
// cannot be read any more: the transfer has happened, and the read error is logged). `host_running` is
// whether the self-hosted wallpaper host came up.
base::Result<json::Value> start_display_transfer(const std::filesystem::path& data_dir,
                                                 std::string_view target_display_id, std::uint64_t base_revision,
                                                 bool host_running);

// ---- an owner whose display is gone ----

// Whether the layout's owner display is neither the base display (the main host's) nor one of
// `present_ids`: nobody can hold the game for it.
bool owner_display_absent(const json::Value& layout, const std::vector<std::string>& present_ids);

// Gives the game of an owner whose display is gone to the pond of `target_display_id` (the base display
// names the main host), with the guarantees of a transfer: the journal records the move ("active", the
// source side without a page), the layout names the target as owner, and the target takes the lease with a
// new epoch, so a late write of the old owner is refused; the target's page reads the last save. Answers
// as a transfer does. Errors: TRANSFER_BUSY, the layout and journal reads', LAYOUT_REQUIRED,
// TRANSFER_RECOVERY_REQUIRED, OWNER_PRESENT (the owner's display is there), the plan's
// (INDEPENDENT_LAYOUT_REQUIRED, REVISION_CONFLICT, OWNER_INVALID, TRANSFER_TARGET_DISABLED,
// BASE_DISPLAY_INVALID, TARGET_MISSING_OR_AMBIGUOUS), LEASE_REJECTED, the journal write's.
base::Result<json::Value> adopt_absent_owner(const std::filesystem::path& data_dir, std::string_view target_display_id,
                                             const std::vector<std::string>& present_ids);

// ---- recovery ----

// Gives an interrupted transfer up: every pond loses its ready state and pauses for "reconfigure", the
// journal is marked aborted (a journal too damaged to read is replaced), then, under the registry, the
// transfer's remains are cleared, the lease released and every pond's role chosen again from the layout,
// and every pond reloads; "reconfigure" ends when its new document is ready, and the owner's page takes the
// lease again. Errors: MULTIDISPLAY_EXPERIMENTAL_DISABLED, TRANSFER_BUSY, the layout read's, LAYOUT_REQUIRED,
// the journal read's (other than a damaged journal), NO_RECOVERY_REQUIRED, REGISTRY_UNAVAILABLE, the
// journal write's.
base::Result<void> recover_display_transfer(const std::filesystem::path& data_dir);

// Clears the transfer sequence and the lock's poison. Tests only.
void reset_display_transfer_for_testing();
// Poisons the transfer lock as a holder that failed would. Tests only.
void poison_transfer_lock_for_testing();

}  // namespace host
