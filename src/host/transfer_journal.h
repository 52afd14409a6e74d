// The transfer journal: the durable record of where the last display transfer stands. It is a signed save of
// its own in the folder `display-transfer` of the data folder (its own save.json and save.key, under the
// signed-save lock), whose data holds one member, "transfer", the record of the last transfer. Each step of a
// transfer rewrites it; start-up, the transfer and the recovery read it; recovery marks it aborted.
//
// Also the transfer's plan and context (what the journal writer needs) and the check that decides whether
// the journal and the display layout disagree so that a recovery is required.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "host/coordinator.h"

namespace host {

inline constexpr std::string_view kTransferJournalFolder = "display-transfer";

// A string member of a transfer document, null when absent or not a string.
inline const std::string* string_member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  return v ? v->as_string() : nullptr;
}

// ---- error codes ----

inline constexpr std::string_view kJournalCorrupt = "JOURNAL_CORRUPT";
inline constexpr std::string_view kJournalTampered = "JOURNAL_TAMPERED";
inline constexpr std::string_view kJournalSchemaUnsupported = "JOURNAL_SCHEMA_UNSUPPORTED";
inline constexpr std::string_view kNoRecoveryRecord = "NO_RECOVERY_RECORD";
inline constexpr std::string_view kNoRecoveryRequired = "NO_RECOVERY_REQUIRED";
inline constexpr std::string_view kTransferRecoveryRequired = "TRANSFER_RECOVERY_REQUIRED";
inline constexpr std::string_view kLayoutBusy = "LAYOUT_BUSY";
inline constexpr std::string_view kLayoutRequired = "LAYOUT_REQUIRED";
inline constexpr std::string_view kRevisionConflict = "REVISION_CONFLICT";
inline constexpr std::string_view kTransferOwnerStale = "TRANSFER_OWNER_STALE";
inline constexpr std::string_view kTransferTargetDisabled = "TRANSFER_TARGET_DISABLED";

// ---- phases ----

inline constexpr std::string_view kPhaseSourcePrepared = "source-prepared";
inline constexpr std::string_view kPhaseTargetPrepared = "target-prepared";
inline constexpr std::string_view kPhaseCommitted = "committed";
inline constexpr std::string_view kPhaseActive = "active";
inline constexpr std::string_view kPhaseAborted = "aborted";
inline constexpr std::string_view kPhaseRecoveryRequired = "recovery-required";
inline constexpr std::string_view kRecoveryPolicy = "latest-saved-progress-end-cast";

// ---- the plan and the context ----

// One transfer as it was planned: who gives the game state to whom, under which lease epoch, against which
// layout revision.
struct TransferPlan {
  std::string transfer_id;  // "transfer:<pid>:<sequence>"
  std::string source_display_id;
  std::string target_display_id;
  InstanceKey source;
  InstanceKey target;
  std::uint64_t source_epoch = 0;
  std::uint64_t base_revision = 0;  // the layout revision the plan was made against
};

// What the journal writer needs: the data folder, the journal folder in it, the two displays and the base
// revision of the plan.
struct TransferContext {
  std::filesystem::path data_dir;
  std::filesystem::path journal_dir;
  std::string source_display_id;
  std::string target_display_id;
  std::uint64_t base_revision = 0;
};
TransferContext transfer_context(const std::filesystem::path& data_dir, const TransferPlan& plan);

// ---- the record ----

// {"schema":1,"id","phase","source","target","writerEpoch" (null when none),"snapshot"}; source and target
// are {"handle","generation","displayId"}.
json::Value build_journal_record(const TransferPlan& plan, const json::Value& snapshot, std::string_view phase,
                                 std::optional<std::uint64_t> writer_epoch);

// Wraps the record as {"v":1,"data":{"transfer":record}} and writes it as the signed save of `journal_dir`
// (temporary flushed before the rename, previous save kept as backup). The signed-save errors pass through.
base::Result<void> write_transfer_journal(const std::filesystem::path& journal_dir, const json::Value& record);

// Stores one phase. For "active" it first moves the layout's owner display to the target under the
// display-layout lock (LAYOUT_BUSY, the layout read errors, LAYOUT_REQUIRED, REVISION_CONFLICT,
// TRANSFER_OWNER_STALE, TRANSFER_TARGET_DISABLED, BASE_DISPLAY_INVALID, the edit's errors) and adds the new
// layout revision as "layoutRevision"; the layout lock is released before the journal is written.
base::Result<void> persist_transfer_phase(const TransferContext& context, json::Value record);

// None when there is no journal (or it is blank); the record; or the signed-save read error,
// JOURNAL_CORRUPT, JOURNAL_TAMPERED, JOURNAL_SCHEMA_UNSUPPORTED.
base::Result<std::optional<json::Value>> read_transfer_journal(const std::filesystem::path& journal_dir);

// Whether the journal's content is damaged (the three JOURNAL_ errors), as opposed to a read failure.
bool journal_unreadable(std::string_view error);

// Passes for no journal, for "aborted", and for "active" whose target display is the layout's owner and
// whose layoutRevision is not above the layout's revision; else TRANSFER_RECOVERY_REQUIRED.
base::Result<void> check_transfer_recovery(const std::optional<json::Value>& journal, const json::Value& layout);

// Recovery's rewrite: a record in "active", "committed", "source-prepared", "target-prepared" or
// "recovery-required" keeps its members and gains previousPhase, phase "aborted" and recoveryPolicy.
// NO_RECOVERY_RECORD without a journal, NO_RECOVERY_REQUIRED for any other phase. A journal whose content is
// damaged (corrupt, tampered, unsupported) is replaced by an aborted record that names the read error, and
// the replacement is logged: otherwise nothing could ever clear it.
base::Result<void> mark_transfer_aborted(const std::filesystem::path& data_dir);

}  // namespace host
