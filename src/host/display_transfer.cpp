/*
 * Moves the single game-state write lease from the pond that owns it to the pond of another
 * display, and recovers when such a move breaks off. A transfer runs in a fixed order: it
 * validates the source's lease, asks the source page for a snapshot, journals it, registers it
 * with the coordinator, has the target page prepare, takes the new epoch, retires the source,
 * commits the target and finishes. Each failure step undoes only what was begun, and ends as
 * aborted or as recovery-required in the journal. The transfer lock is try-locked and held for a
 * whole transfer, adoption or recovery. The host registry is locked only around single coordinator
 * steps, never across a page call.
 */
#include "host/display_transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "base/mutex.h"
#include "base/once.h"
#include "base/text.h"
#include "host/host_log.h"
#include "host/role_choice.h"
#include "host/task_queue.h"
#include "host/transfer_rpc.h"
#include "platform/process.h"
#include "stores/display_layout.h"
#include "stores/displays.h"

namespace host {

namespace {

// Held by a transfer or a recovery from start to end; nobody waits for it. It guards no data, so a holder
// that failed leaves nothing behind to protect: its poison is ignored.
struct TransferLockState {};
// Created at first call and never destroyed, so a transfer running at process exit still has a
// valid lock.
base::Mutex<TransferLockState>& transfer_lock() {
  static base::NoDestructor<base::Mutex<TransferLockState>> lock;
  return *lock;
}
// Shared by every transfer id of this process; fetch_add hands each caller a distinct number,
// starting at 1.
std::atomic<std::uint64_t> g_transfer_sequence{1};

// Only Busy refuses. Any other status, a poisoned lock included, hands over the guard, so a failed
// earlier holder never blocks the next transfer.
std::optional<base::Mutex<TransferLockState>::Guard> try_transfer_lock() {
  auto tried = transfer_lock().try_lock();
  if (tried.status == base::Mutex<TransferLockState>::TryStatus::Busy) return std::nullopt;
  return std::move(tried.guard);
}

// Empty when the member is missing, is not a number or does not fit as_u64, so a comparison such
// as `== 1u` is then false.
std::optional<std::uint64_t> unsigned_member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  const json::Number* n = m ? m->as_number() : nullptr;
  return n ? n->as_u64() : std::nullopt;
}

// Page calls that only name the transfer get the argument object with a single "id" member.
json::Value id_args(const TransferPlan& plan) { return json::Object{{"id", plan.transfer_id}}; }

// Journals one phase of the plan.
base::Result<void> journal(const TransferContext& ctx, const TransferPlan& plan, const json::Value& snapshot,
                           std::string_view phase, std::optional<std::uint64_t> epoch = std::nullopt) {
  // The epoch is left out of records written before the lease moves (the prepared phases).
  return persist_transfer_phase(ctx, build_journal_record(plan, snapshot, phase, epoch));
}

// Holds the registry for exactly one call of `f`; the guard drops on return, so no page call
// between steps runs under it. A poisoned registry yields its error instead of calling `f`.
template <class F>
auto under_registry(F&& f) -> decltype(f(std::declval<Coordinator&>())) {
  auto registry = lock_host_registry();
  if (!registry) return base::err(registry.error());
  return f(**registry);
}

// The prepare phase; `begun` tells the failure steps whether the coordinator holds the transfer.
base::Result<void> prepare_phase(const TransferPlan& plan, std::int64_t wait, const TransferContext& ctx,
                                 const json::Value& snapshot, bool& begun) {
  // The snapshot must be an object with schema exactly 1, a text transferId equal to this plan's
  // id, and an object under "progress". A schema of 2 or another transfer's id fails here before
  // anything is journaled.
  const bool snapshot_ok = snapshot.is_object() && unsigned_member(snapshot, "schema") == 1u &&
                           string_member(snapshot, "transferId") &&
                           *string_member(snapshot, "transferId") == plan.transfer_id && snapshot.find("progress") &&
                           snapshot.find("progress")->is_object();
  if (!snapshot_ok) return transfer_err(kSourceSnapshotInvalid);
  std::string payload = json::write_compact(snapshot);
  // Measured on the compact text that the coordinator stores, against 8 * 1024 * 1024 = 8388608
  // bytes; 8388609 bytes is refused.
  if (payload.size() > kMaxTransferPayload) return transfer_err(kSourceSnapshotTooLarge);
  // Journaled before the coordinator holds the transfer, so a journal failure leaves `begun` false
  // and nothing to cancel.
  if (auto r = journal(ctx, plan, snapshot, kPhaseSourcePrepared); !r) return r;
  // From here the coordinator holds a pending transfer, and validate_game_lease refuses the source
  // until it is cancelled or committed.
  if (auto r = under_registry([&](Coordinator& c) {
        return begin_transfer(c, plan.source, plan.target, plan.transfer_id, std::move(payload));
      });
      !r) {
    return r;
  }
  // Set before the target is called, so any later failure in this phase makes the caller cancel
  // the coordinator's transfer.
  begun = true;
  if (auto r = call_prepare_target(wait, plan, snapshot); !r) return r;
  // commit_transfer_lease only accepts a target marked prepared, so this step must come after the
  // target's acknowledgement.
  if (auto r = under_registry([&](Coordinator& c) { return mark_target_prepared(c, plan.target, plan.transfer_id); });
      !r) {
    return r;
  }
  return journal(ctx, plan, snapshot, kPhaseTargetPrepared);
}

// Runs after the lease has already moved to the target with `epoch`, which is why the caller
// treats any failure here as needing recovery rather than an abort. Order: committed journal,
// source retired, target committed, active journal, coordinator finish.
base::Result<void> commit_phase(const TransferPlan& plan, std::int64_t wait, const TransferContext& ctx,
                                const json::Value& snapshot, std::uint64_t epoch) {
  if (auto r = journal(ctx, plan, snapshot, kPhaseCommitted, epoch); !r) return r;
  if (auto r = call_page_transfer(plan.source, "retireSource", id_args(plan), wait); !r) return base::err(r.error());
  json::Value commit_args = json::Object{{"epoch", json::Value::unsigned_integer(epoch)}, {"id", plan.transfer_id}};
  auto ack = call_page_transfer(plan.target, "commitTarget", commit_args, wait);
  if (!ack) return base::err(ack.error());
  // The target must answer the granted epoch; for epoch 7, an answer of {"writerEpoch":6} or a
  // non-object fails.
  if (!ack->is_object() || unsigned_member(*ack, "writerEpoch") != epoch) return transfer_err(kTransferCommitAckInvalid);
  if (auto r = journal(ctx, plan, snapshot, kPhaseActive, epoch); !r) return r;
  // Drops the source to role 0 and ends the committed transfer in the coordinator; a repeat of
  // this call passes.
  return under_registry([&](Coordinator& c) { return finish_transfer(c, plan.target, plan.transfer_id, epoch); });
}

}  // namespace

// ---- the page calls ----

base::Result<json::Value> call_prepare_source(std::int64_t wait_ms, const TransferPlan& plan) {
  // The page's answer comes back unchecked; prepare_phase validates it as the snapshot.
  return call_page_transfer(plan.source, "prepareSource", id_args(plan), wait_ms);
}

// The target receives the whole snapshot. Its answer must be an object with "prepared" exactly
// true and the same transferId.
base::Result<void> call_prepare_target(std::int64_t wait_ms, const TransferPlan& plan, const json::Value& snapshot) {
  auto ack = call_page_transfer(plan.target, "prepareTarget", snapshot, wait_ms);
  if (!ack) return base::err(ack.error());
  const json::Value* prepared = ack->find("prepared");
  const std::string* id = string_member(*ack, "transferId");
  if (!ack->is_object() || !prepared || *prepared != json::Value(true) || !id || *id != plan.transfer_id) {
    return transfer_err(kTransferTargetAckInvalid);
  }
  return {};
}

// The page's answer value is discarded; only a failure is passed on.
base::Result<void> call_abort_source(std::int64_t wait_ms, const TransferPlan& plan) {
  if (auto r = call_page_transfer(plan.source, "abortSource", id_args(plan), wait_ms); !r) return base::err(r.error());
  return {};
}

base::Result<void> call_abort_target(std::int64_t wait_ms, const TransferPlan& plan) {
  if (auto r = call_page_transfer(plan.target, "abortTarget", id_args(plan), wait_ms); !r) return base::err(r.error());
  return {};
}

// Queued as a host task carrying a script rather than called and awaited, so it reports only
// whether the post succeeded.
base::Result<void> post_freeze_target(InstanceKey target) {
  return post_host_task(target, HostToPage{std::string(kFreezeTargetScript)});
}

// Renders an outcome for the abort and recovery messages: "Ok(())", or the error quoted by
// debug_quoted inside "Err(...)".
std::string outcome_text(const base::Result<void>& outcome) {
  if (outcome) return "Ok(())";
  return "Err(" + base::text::debug_quoted(outcome.error()) + ")";
}

namespace {

// The answer of a transfer or an owner adoption: the layout read again (null when it cannot be read any
// more: the move has happened, and the read error is logged).
json::Value transfer_answer(const std::filesystem::path& data_dir, const std::string& transfer_id,
                            std::uint64_t epoch) {
  // Stays null both on a read error (logged) and when no layout is stored (not logged).
  json::Value config;
  if (auto again = stores::read_display_layout(data_dir); !again) {
    host_line(fmt::format("warn transfer layout_reread id={} err={}", transfer_id, again.error()));
  } else if (*again) {
    config = std::move(**again);
  }
  return json::Value(json::Object{{"config", std::move(config)},
                                  {"transferId", transfer_id},
                                  {"writerEpoch", json::Value::unsigned_integer(epoch)}});
}

// The stored layout; LAYOUT_REQUIRED without one.
base::Result<json::Value> read_required_layout(const std::filesystem::path& data_dir) {
  // A read error passes through unchanged; a readable but absent layout is LAYOUT_REQUIRED.
  auto layout = stores::read_display_layout(data_dir);
  if (!layout) return base::err(layout.error());
  if (!*layout) return transfer_err(kLayoutRequired);
  return std::move(**layout);
}

// With process id 4242 and sequence value 5 this gives "transfer:4242:5"; the process id keeps ids
// of separate runs apart in the journal.
std::string next_transfer_id() {
  return fmt::format("transfer:{}:{}", platform::process::current_pid(), g_transfer_sequence.fetch_add(1));
}

// The layout's owner display, when the game may move from it to `target` on `base_revision`: an
// independent schema-2 layout of that revision, a text owner, and an enabled target that is not the owner.
base::Result<const std::string*> owner_moving_to(const json::Value& layout, std::string_view target,
                                                 std::uint64_t base_revision) {
  // The checks run in this order, so the first one that fails names the error; e.g. layout
  // revision 9 against a base_revision of 8 gives kRevisionConflict.
  const std::string* kind = string_member(layout, "layout");
  if (unsigned_member(layout, "schema") != 2u || !kind || *kind != "independent") {
    return transfer_err(kIndependentLayoutRequired);
  }
  if (unsigned_member(layout, "revision") != base_revision) return transfer_err(kRevisionConflict);
  const std::string* owner = string_member(layout, "ownerDisplayId");
  if (!owner) return transfer_err(kOwnerInvalid);
  if (target == *owner || !stores::json_array_contains_str(layout.find("enabledDisplayIds"), target)) {
    return transfer_err(kTransferTargetDisabled);
  }
  // Points into `layout`, which must outlive the result.
  return owner;
}

// The one instance of role 0 or 2 (and ready, when asked) that serves `target`: its pond, or the main host
// when `target` is the base display. TARGET_MISSING_OR_AMBIGUOUS for none or several.
base::Result<InstanceKey> target_instance(const Coordinator& c, std::string_view target, const std::string& base,
                                          bool ready_only) {
  // Counts every match rather than stopping at the first, so two ponds serving one display give
  // the ambiguity error instead of an arbitrary pick.
  std::optional<InstanceKey> candidate;
  int candidates = 0;
  for (const HostInstance& inst : list_instances(c)) {
    if ((ready_only && !inst.ready) || (inst.role != kRolePond && inst.role != kRoleOwner)) continue;
    // The main host has the instance id "legacy", not a display id, so it matches only when the
    // target is the base display.
    if (inst.instance_id != target && !(inst.instance_id == kLegacyInstanceId && base == target)) continue;
    ++candidates;
    candidate = inst.key();
  }
  if (candidates != 1) return transfer_err(kTargetMissingOrAmbiguous);
  return *candidate;
}

// The adoption under the transfer lock, with the layout and journal already read and checked.
base::Result<json::Value> adopt_owner_locked(const std::filesystem::path& data_dir, const json::Value& layout,
                                             std::string_view target, std::uint64_t base_revision) {
  // An owner that is gone cannot retire or hand over a snapshot, so adoption skips the page phases
  // and journals the move as active at once.
  auto owner = owner_moving_to(layout, target, base_revision);
  if (!owner) return base::err(owner.error());
  const std::optional<std::string> base = stores::layout_base_display_id(layout);
  if (!base) return transfer_err(kBaseDisplayInvalid);

  // The source side has no page: the journal names the gone owner's display with a null key, and the
  // snapshot carries no progress (the target reads the last save).
  TransferPlan plan{next_transfer_id(), **owner, std::string(target), InstanceKey{}, InstanceKey{}, 0, base_revision};
  // One registry hold refuses a pending transfer, picks the target (ready or not) and reserves the
  // epoch. The journal below can then record the same epoch that adopt_game_lease later grants.
  auto reserved = under_registry([&](Coordinator& c) -> base::Result<std::uint64_t> {
    if (c.pending_transfer) return transfer_err(kLeaseRejected);
    auto key = target_instance(c, target, *base, false);
    if (!key) return base::err(key.error());
    plan.target = *key;
    return next_lease_epoch(c);
  });
  if (!reserved) return base::err(reserved.error());
  // Has the shape that prepare_phase demands of a source snapshot, with empty progress, so the
  // journal record keeps its usual form.
  const json::Value snapshot =
      json::Object{{"progress", json::Object{}}, {"schema", json::Value::unsigned_integer(1)}, {"transferId", plan.transfer_id}};
  if (auto r = journal(transfer_context(data_dir, plan), plan, snapshot, kPhaseActive, *reserved); !r) {
    return base::err(r.error());
  }
  // False means the target's page is not ready yet; the lease is then taken when it becomes ready,
  // and the log shows "at_ready".
  auto granted = under_registry([&](Coordinator& c) { return adopt_game_lease(c, plan.target, *reserved); });
  if (!granted) return base::err(granted.error());
  host_line(fmt::format("transfer owner_adopted id={} absent={} target={} writer_epoch={} lease={}", plan.transfer_id,
                        plan.source_display_id, plan.target_display_id, *reserved,
                        *granted ? "granted" : "at_ready"));
  return transfer_answer(data_dir, plan.transfer_id, *reserved);
}

}  // namespace

// The base display is never counted as absent. With owner "B", base "A" and present ["A"], this
// answers true; with owner "A" it answers false.
bool owner_display_absent(const json::Value& layout, const std::vector<std::string>& present_ids) {
  const std::string* owner = string_member(layout, "ownerDisplayId");
  const std::optional<std::string> base = stores::layout_base_display_id(layout);
  if (!owner || !base || *owner == *base) return false;
  return std::find(present_ids.begin(), present_ids.end(), *owner) == present_ids.end();
}

namespace {

std::vector<std::string> present_display_ids() {
  std::vector<std::string> ids;
  for (const stores::DisplayInfo& d : stores::enumerate_displays()) ids.push_back(d.id);
  return ids;
}

}  // namespace

// ---- the plan ----

base::Result<TransferPlan> build_transfer_plan(const Coordinator& c, const json::Value& layout,
                                               std::string_view target, std::uint64_t base_revision,
                                               std::string transfer_id) {
  // The source is whoever holds the lease now, and its display must be the layout's owner; a
  // legacy host stands for the base display.
  auto moving = owner_moving_to(layout, target, base_revision);
  if (!moving) return base::err(moving.error());
  const std::string* owner = *moving;
  auto lease = current_lease_owner(c);
  if (!lease) return base::err(lease.error());
  auto source = lookup_instance(c, lease->key);
  if (!source) return base::err(source.error());
  const std::optional<std::string> base = stores::layout_base_display_id(layout);
  if (!base) return transfer_err(kBaseDisplayInvalid);
  const std::string source_display = source->instance_id == kLegacyInstanceId ? *base : source->instance_id;
  if (source_display != *owner) return transfer_err(kOwnerLayoutMismatch);

  // Unlike adoption, a transfer needs the target page ready, since it must answer prepareTarget.
  auto candidate = target_instance(c, target, *base, true);
  if (!candidate) return base::err(candidate.error());
  return TransferPlan{std::move(transfer_id), *owner, std::string(target), lease->key, *candidate, lease->epoch,
                      base_revision};
}

// ---- the transaction ----

base::Result<std::uint64_t> run_display_transfer(const TransferPlan& plan, std::int64_t wait,
                                                 const TransferContext& ctx) {
  // Caps the id at 128 bytes and refuses a plan whose source and target are the same instance key.
  if (plan.transfer_id.empty() || plan.transfer_id.size() > 128 || plan.source == plan.target ||
      plan.source_display_id.empty() || plan.target_display_id.empty()) {
    return transfer_err(kTransferPlanInvalid);
  }
  // Checked again here because the registry was released after the plan was built.
  if (auto r = under_registry([&](Coordinator& c) { return validate_game_lease(c, plan.source, plan.source_epoch); });
      !r) {
    return base::err(r.error());
  }

  // On failure the source is told to abort so that its page resumes; that call's own outcome is
  // dropped.
  auto snapshot = call_prepare_source(wait, plan);
  if (!snapshot) {
    (void)call_abort_source(wait, plan);
    return base::err(snapshot.error());
  }

  bool begun = false;
  if (auto prepared = prepare_phase(plan, wait, ctx, *snapshot, begun); !prepared) {
    const std::string& why = prepared.error();
    // The coordinator's transfer is cancelled before any page is told. If cancel refuses (it keeps
    // the transfer when the source is no longer a ready owner), the target is aborted and the
    // journal marks recovery.
    if (begun) {
      auto cancelled = under_registry([](Coordinator& c) { return cancel_transfer(c); });
      if (!cancelled) {
        // A poisoned registry ends the run with its error, without page calls or journal writes.
        if (cancelled.error() == kRegistryUnavailable) return base::err(cancelled.error());
        (void)call_abort_target(wait, plan);
        (void)journal(ctx, plan, *snapshot, kPhaseRecoveryRequired);
        return base::err(fmt::format("RECOVERY_REQUIRED:{}:{}", why, cancelled.error()));
      }
    }
    // The target is aborted whether or not anything was begun; its outcome only goes into the
    // message.
    const base::Result<void> cleanup = call_abort_target(wait, plan);
    // The source may resume only if it still holds its lease and epoch; otherwise resuming it
    // could create a second writer, so recovery is required.
    auto lease = under_registry([&](Coordinator& c) { return validate_game_lease(c, plan.source, plan.source_epoch); });
    if (!lease) {
      if (lease.error() == kRegistryUnavailable) return base::err(lease.error());
      (void)journal(ctx, plan, *snapshot, kPhaseRecoveryRequired);
      return base::err("RECOVERY_REQUIRED:" + why);
    }
    const base::Result<void> resume = call_abort_source(wait, plan);
    const base::Result<void> journaled = journal(ctx, plan, *snapshot, kPhaseAborted);
    // For example: "TRANSFER_ABORTED:<why>;cleanup=Ok(());resume=Ok(());journal=Ok(())".
    return base::err(fmt::format("TRANSFER_ABORTED:{};cleanup={};resume={};journal={}", why, outcome_text(cleanup),
                                 outcome_text(resume), outcome_text(journaled)));
  }

  // Gives the prepared target the lease with a fresh epoch and role 2.
  auto epoch = under_registry([&](Coordinator& c) { return commit_transfer_lease(c, plan.target, plan.transfer_id); });
  if (!epoch) {
    const std::string& why = epoch.error();
    if (why == kRegistryUnavailable) return base::err(why);
    // The target is aborted even when cancel fails. Recovery is then reported without a journal
    // record, as it is when the source's lease no longer validates.
    auto cancelled = under_registry([](Coordinator& c) { return cancel_transfer(c); });
    (void)call_abort_target(wait, plan);
    if (!cancelled) return base::err("RECOVERY_REQUIRED:" + why);
    auto lease = under_registry([&](Coordinator& c) { return validate_game_lease(c, plan.source, plan.source_epoch); });
    if (!lease) return base::err("RECOVERY_REQUIRED:" + why);
    (void)call_abort_source(wait, plan);
    (void)journal(ctx, plan, *snapshot, kPhaseAborted);
    return base::err("TRANSFER_ABORTED:" + why);
  }

  // The lease is already the target's. Marking it gone releases that lease and drops the commit
  // record; any error except a poisoned registry is ignored so that the freeze and the journal
  // still follow.
  if (auto committed = commit_phase(plan, wait, ctx, *snapshot, *epoch); !committed) {
    if (auto gone = under_registry([&](Coordinator& c) { return mark_instance_gone(c, plan.target); });
        !gone && gone.error() == kRegistryUnavailable) {
      return base::err(gone.error());
    }
    const base::Result<void> freeze = post_freeze_target(plan.target);
    (void)journal(ctx, plan, *snapshot, kPhaseRecoveryRequired, *epoch);
    return base::err(fmt::format("RECOVERY_REQUIRED:{};freeze={}", committed.error(), outcome_text(freeze)));
  }
  // The epoch the target now writes with.
  return *epoch;
}

base::Result<json::Value> start_display_transfer(const std::filesystem::path& data_dir, std::string_view target,
                                                 std::uint64_t base_revision, bool host_running) {
  // The guard lives in `lock` until return, covering every page call of the run.
  if (!stores::multidisplay_enabled() || !host_running) return transfer_err(kMultidisplayDisabled);
  auto lock = try_transfer_lock();
  if (!lock) return transfer_err(kTransferBusy);

  auto layout = read_required_layout(data_dir);
  if (!layout) return base::err(layout.error());
  const std::filesystem::path journal_dir = data_dir / std::string(kTransferJournalFolder);
  auto journal_now = read_transfer_journal(journal_dir);
  if (!journal_now) return base::err(journal_now.error());
  // Anything check_transfer_recovery refuses stops the start before any page or registry step.
  if (auto r = check_transfer_recovery(*journal_now, *layout); !r) return base::err(r.error());

  // The owner's display is gone: there is no page to hand the game over, so the chosen display adopts it.
  if (owner_display_absent(*layout, present_display_ids())) {
    return adopt_owner_locked(data_dir, *layout, target, base_revision);
  }

  // Drawn before the registry is locked, so a refused plan still uses up a sequence number.
  std::string id = next_transfer_id();
  auto plan = under_registry([&](Coordinator& c) {
    return build_transfer_plan(c, *layout, target, base_revision, std::move(id));
  });
  if (!plan) return base::err(plan.error());
  host_line(fmt::format("transfer start id={} source={} target={}", plan->transfer_id, plan->source_display_id,
                        plan->target_display_id));
  auto epoch = run_display_transfer(*plan, kTransferCallWaitMs, transfer_context(data_dir, *plan));
  if (!epoch) {
    host_line(fmt::format("transfer failed id={} err={}", plan->transfer_id, epoch.error()));
    return base::err(epoch.error());
  }
  host_line(fmt::format("transfer done id={} writer_epoch={}", plan->transfer_id, *epoch));
  return transfer_answer(data_dir, plan->transfer_id, *epoch);
}

// Unlike start_display_transfer, it does not check the multidisplay switch or a running host. It
// takes the present displays from the caller and refuses with kOwnerPresent while the owner is
// still there.
base::Result<json::Value> adopt_absent_owner(const std::filesystem::path& data_dir, std::string_view target,
                                             const std::vector<std::string>& present_ids) {
  auto lock = try_transfer_lock();
  if (!lock) return transfer_err(kTransferBusy);
  auto layout = read_required_layout(data_dir);
  if (!layout) return base::err(layout.error());
  auto journal_now = read_transfer_journal(data_dir / std::string(kTransferJournalFolder));
  if (!journal_now) return base::err(journal_now.error());
  if (auto r = check_transfer_recovery(*journal_now, *layout); !r) return base::err(r.error());
  if (!owner_display_absent(*layout, present_ids)) return transfer_err(kOwnerPresent);
  // The layout's own revision is passed as the base, so the revision check passes. A layout
  // without "revision" gives 0, which owner_moving_to refuses as kRevisionConflict.
  return adopt_owner_locked(data_dir, *layout, target,
                            unsigned_member(*layout, "revision").value_or(0));
}

// ---- recovery ----

base::Result<void> recover_display_transfer(const std::filesystem::path& data_dir) {
  if (!stores::multidisplay_enabled()) return transfer_err(kMultidisplayDisabled);
  auto lock = try_transfer_lock();
  if (!lock) return transfer_err(kTransferBusy);

  auto layout = read_required_layout(data_dir);
  if (!layout) return base::err(layout.error());
  auto journal_now = read_transfer_journal(data_dir / std::string(kTransferJournalFolder));
  // Only an unreadable journal lets recovery go on; any other read error stops it.
  if (!journal_now && !journal_unreadable(journal_now.error())) return base::err(journal_now.error());
  // A readable journal that passes the check means there is nothing to recover.
  if (journal_now && check_transfer_recovery(*journal_now, *layout)) return transfer_err(kNoRecoveryRequired);

  // The instance list is a copy taken under the same hold that marks every instance gone. An error
  // returns at once, leaving the instances before it already marked.
  std::vector<HostInstance> instances;
  {
    auto registry = lock_host_registry();
    if (!registry) return base::err(registry.error());
    instances = list_instances(**registry);
    for (const HostInstance& inst : instances) {
      if (auto gone = mark_instance_gone(**registry, inst.key()); !gone) return base::err(gone.error());
    }
  }
  // Posted after the registry guard is gone; a failed post is ignored.
  for (const HostInstance& inst : instances) (void)post_host_task(inst.key(), PauseReason{"reconfigure", true});

  // A failure here returns with every pond marked gone and paused.
  if (auto marked = mark_transfer_aborted(data_dir); !marked) return marked;
  host_line(fmt::format("transfer recovery journal=aborted ponds={}", instances.size()));

  // Every pond comes back from the saved game: roles chosen again from the layout and the journal now
  // marked aborted (read before the registry is taken), the transfer's remains cleared so the owner's page
  // can take the lease, and every page reloaded.
  std::vector<std::pair<InstanceKey, std::uint8_t>> roles;
  // Read before the registry is locked, so choosing roles needs no registry.
  const RoleSources sources = role_sources();
  for (const HostInstance& inst : instances) {
    // The main host is passed no display id.
    const std::optional<std::string> display =
        inst.instance_id == kLegacyInstanceId ? std::nullopt : std::optional<std::string>(inst.instance_id);
    roles.emplace_back(inst.key(), choose_instance_role(sources, display));
  }
  {
    auto registry = lock_host_registry();
    if (!registry) return base::err(registry.error());
    // Cleared first, so the owner's page can take a lease again; a set_instance_role refusal, such
    // as for an instance unregistered meanwhile, is ignored.
    clear_transfer_remains(**registry);
    for (const auto& [key, role] : roles) (void)set_instance_role(**registry, key, role);
  }
  // Each page reloads from the saved game after its role is set.
  for (const HostInstance& inst : instances) (void)post_host_task(inst.key(), ReloadAfterRecovery{});
  return {};
}

// Throws while the guard is held, leaving the lock poisoned as a failing holder would;
// try_transfer_lock still admits the next holder.
void poison_transfer_lock_for_testing() {
  try {
    auto held = transfer_lock().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// Clears the poison and restarts the sequence, so transfer ids count from 1 again.
void reset_display_transfer_for_testing() {
  transfer_lock().clear_poison();
  g_transfer_sequence.store(1);
}

}  // namespace host
