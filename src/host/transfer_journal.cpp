/*
 * Keeps the durable journal of one display transfer and ties its "active" phase to the display
 * layout. A record built by build_journal_record goes through persist_transfer_phase. For
 * "active", that function first rewrites the layout's owner under the layout lock and stamps the
 * new revision, then wraps the record and writes it as a signed save. read_transfer_journal
 * unwraps and vets it, check_transfer_recovery compares it with the layout, and
 * mark_transfer_aborted rewrites it as aborted, replacing a damaged journal outright.
 */
#include "host/transfer_journal.h"

#include <fmt/format.h>

#include "host/host_log.h"
#include "stores/display_layout.h"
#include "stores/signed_save.h"

namespace host {

namespace {

// Answers none for a missing member, a non-number or a number as_u64 rejects, so a comparison
// against a required value treats all three as a mismatch.
std::optional<std::uint64_t> unsigned_member(const json::Value* v) {
  const json::Number* n = v ? v->as_number() : nullptr;
  return n ? n->as_u64() : std::nullopt;
}

json::Value side(InstanceKey key, std::string_view display_id) {
  json::Object o;
  o["displayId"] = display_id;
  o["generation"] = json::Value::unsigned_integer(key.generation);
  o["handle"] = json::Value::integer(key.handle);
  return o;
}

// The owner move of phase "active": checks the layout against the plan and writes it with the target as
// owner. Answers the new layout revision.
base::Result<std::uint64_t> move_layout_owner(const TransferContext& ctx) {
  // The guard is held to the end of the function, so the read, the checks and the write all see
  // one layout. A lock held elsewhere fails at once as LAYOUT_BUSY instead of waiting.
  auto guard = stores::lock_display_layout();
  if (!guard) return transfer_err(kLayoutBusy);
  auto read = stores::read_display_layout(ctx.data_dir);
  if (!read) return base::err(read.error());
  if (!*read) return transfer_err(kLayoutRequired);
  json::Value layout = std::move(**read);

  // A missing revision compares unequal to any base revision and so also reports
  // REVISION_CONFLICT; for example, a plan made at 5 against a layout now at 6 conflicts.
  if (unsigned_member(layout.find("revision")) != ctx.base_revision) return transfer_err(kRevisionConflict);
  const std::string* owner = string_member(layout, "ownerDisplayId");
  // The owner must still be the plan's source, and a plan whose source and target are the same
  // display is refused as stale.
  if (!owner || *owner != ctx.source_display_id || ctx.source_display_id == ctx.target_display_id) {
    return transfer_err(kTransferOwnerStale);
  }
  const std::string* kind = string_member(layout, "layout");
  // Only an "independent" layout may take the target as owner, and only when the target id is an
  // accepted layout key and enabledDisplayIds lists it.
  if (!kind || *kind != "independent" || !stores::is_safe_layout_key(ctx.target_display_id)) {
    return transfer_err(kTransferTargetDisabled);
  }
  if (!stores::json_array_contains_str(layout.find("enabledDisplayIds"), ctx.target_display_id)) {
    return transfer_err(kTransferTargetDisabled);
  }
  // The base display is resolved before the owner changes and written back explicitly, so the base
  // stays the same after ownership moves.
  const std::optional<std::string> base = stores::layout_base_display_id(layout);
  if (!base) return transfer_err(kBaseDisplayInvalid);

  json::Object& fields = *layout.as_object();
  fields["baseDisplayId"] = *base;
  fields["ownerDisplayId"] = ctx.target_display_id;
  // The edit is checked again against the plan's base revision, with the target id passed as the
  // display making the edit.
  auto written = stores::apply_display_layout_edit(*guard, ctx.data_dir, std::move(layout), ctx.base_revision,
                                                   ctx.target_display_id);
  if (!written) return base::err(written.error());
  return unsigned_member(written->find("revision")).value_or(0);
}

}  // namespace

TransferContext transfer_context(const std::filesystem::path& data_dir, const TransferPlan& plan) {
  return TransferContext{data_dir, data_dir / std::string(kTransferJournalFolder), plan.source_display_id,
                         plan.target_display_id, plan.base_revision};
}

json::Value build_journal_record(const TransferPlan& plan, const json::Value& snapshot, std::string_view phase,
                                 std::optional<std::uint64_t> writer_epoch) {
  json::Object r;
  r["schema"] = json::Value::unsigned_integer(1);
  r["id"] = plan.transfer_id;
  r["phase"] = phase;
  r["source"] = side(plan.source, plan.source_display_id);
  r["target"] = side(plan.target, plan.target_display_id);
  // An absent epoch is stored as JSON null, so the member is always present.
  r["writerEpoch"] = writer_epoch ? json::Value::unsigned_integer(*writer_epoch) : json::Value();
  r["snapshot"] = snapshot;
  return r;
}

base::Result<void> write_transfer_journal(const std::filesystem::path& journal_dir, const json::Value& record) {
  json::Object data;
  data["transfer"] = record;
  json::Object body;
  body["data"] = std::move(data);
  body["v"] = json::Value::unsigned_integer(1);
  return stores::save_write_json(journal_dir, json::write_compact(body));
}

base::Result<void> persist_transfer_phase(const TransferContext& context, json::Value record) {
  const std::string* phase = string_member(record, "phase");
  if (phase && *phase == kPhaseActive) {
    // The layout moves before the journal is written. If the move fails, nothing is written and
    // the journal keeps its previous phase; if the journal write then fails, the layout already
    // names the target.
    auto revision = move_layout_owner(context);  // the layout lock is released on return
    if (!revision) return base::err(revision.error());
    // A record that is not an object is written without layoutRevision.
    if (json::Object* fields = record.as_object()) (*fields)["layoutRevision"] = json::Value::unsigned_integer(*revision);
  }
  return write_transfer_journal(context.journal_dir, record);
}

base::Result<std::optional<json::Value>> read_transfer_journal(const std::filesystem::path& journal_dir) {
  auto text = stores::read_signed_save(journal_dir);
  if (!text) return base::err(text.error());
  if (!*text) return std::optional<json::Value>();
  auto parsed = json::parse(**text);
  if (!parsed) return transfer_err(kJournalCorrupt);
  // A non-empty "tampered" array in the parsed save marks the journal as tampered; an empty one is
  // accepted.
  if (const json::Value* tampered = parsed->find("tampered")) {
    if (const json::Array* list = tampered->as_array(); list && !list->empty()) return transfer_err(kJournalTampered);
  }
  const json::Value* data = parsed->find("data");
  const json::Value* record = data ? data->find("transfer") : nullptr;
  // The record must be an object whose schema reads back as exactly 1.
  if (!record || !record->is_object() || unsigned_member(record->find("schema")) != 1u) {
    return transfer_err(kJournalSchemaUnsupported);
  }
  return std::optional<json::Value>(*record);
}

bool journal_unreadable(std::string_view error) {
  // These three mean the saved content itself is unusable, and mark_transfer_aborted answers them
  // by overwriting. Any other read error is left to the caller.
  return error == kJournalCorrupt || error == kJournalTampered || error == kJournalSchemaUnsupported;
}

base::Result<void> check_transfer_recovery(const std::optional<json::Value>& journal, const json::Value& layout) {
  // Every path that does not return early ends in TRANSFER_RECOVERY_REQUIRED, including prepared,
  // committed and recovery-required records and records with no phase.
  if (!journal) return {};
  const std::string* phase = string_member(*journal, "phase");
  if (phase && *phase == kPhaseAborted) return {};
  if (phase && *phase == kPhaseActive) {
    const json::Value* target = journal->find("target");
    const std::string* target_id = target ? string_member(*target, "displayId") : nullptr;
    const std::string* owner = string_member(layout, "ownerDisplayId");
    const auto journal_revision = unsigned_member(journal->find("layoutRevision"));
    const auto layout_revision = unsigned_member(layout.find("revision"));
    // Example: the journal names target "B" with layoutRevision 7. A layout owned by "B" at
    // revision 7 or 8 passes; one at revision 6, one owned by "A", or one missing either revision
    // requires recovery.
    if (target_id && owner && *target_id == *owner && journal_revision && layout_revision &&
        *journal_revision <= *layout_revision) {
      return {};
    }
  }
  return transfer_err(kTransferRecoveryRequired);
}

base::Result<void> mark_transfer_aborted(const std::filesystem::path& data_dir) {
  const std::filesystem::path journal_dir = data_dir / std::string(kTransferJournalFolder);
  auto read = read_transfer_journal(journal_dir);
  // Only damaged content is replaced; a plain read failure falls through and is returned at the
  // next check.
  if (!read && journal_unreadable(read.error())) {
    json::Object record;
    record["schema"] = json::Value::unsigned_integer(1);
    record["phase"] = kPhaseAborted;
    // Null because the damaged record's phase cannot be known.
    record["previousPhase"] = json::Value();
    record["recoveryPolicy"] = kRecoveryPolicy;
    record["readError"] = read.error();
    host_line(fmt::format("warn transfer_journal unreadable err={} action=replace_with_aborted", read.error()));
    // Written twice: the first write keeps the unreadable record as the backup, the second replaces that
    // backup with the aborted record, so a later damaged main file falls back to the aborted record.
    if (auto written = write_transfer_journal(journal_dir, record); !written) return written;
    return write_transfer_journal(journal_dir, record);
  }
  if (!read) return base::err(read.error());
  if (!*read) return transfer_err(kNoRecoveryRecord);
  json::Value record = std::move(**read);
  const std::string* phase = string_member(record, "phase");
  // "aborted" and unknown phases are not recoverable, and the journal is left untouched.
  const bool recoverable = phase && (*phase == kPhaseActive || *phase == kPhaseCommitted ||
                                     *phase == kPhaseSourcePrepared || *phase == kPhaseTargetPrepared ||
                                     *phase == kPhaseRecoveryRequired);
  if (!recoverable) return transfer_err(kNoRecoveryRequired);
  json::Object& fields = *record.as_object();
  fields["previousPhase"] = *phase;
  fields["phase"] = kPhaseAborted;
  fields["recoveryPolicy"] = kRecoveryPolicy;
  return write_transfer_journal(journal_dir, record);
}

}  // namespace host
