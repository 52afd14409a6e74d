// The host registry: every pond page instance that a host thread registered, the single write lease on
// the game state, the coordinator's side of a display transfer, the per-role command table of the page
// bridge and the owner of the current pointer press. One record, `Coordinator`, behind one process-wide
// lock, `HostRegistry`.
//
// Every operation on a `Coordinator` is short and never blocks, posts or logs; the caller holds the
// registry lock (the reference parameter is the proof). A refused operation returns its error code and
// changes nothing. Lock order: the registry before the host task queues and before the transfer call
// table; a pointer region map's lock may be held while the registry is only try-locked.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace host {

// The failed result of a transfer step, carrying one of the transfer error codes.
inline std::unexpected<std::string> transfer_err(std::string_view code) { return base::err(std::string(code)); }

// ---- error codes (they reach pages unchanged) ----

inline constexpr std::string_view kInstanceInvalid = "INSTANCE_INVALID";
inline constexpr std::string_view kGenerationOverflow = "GENERATION_OVERFLOW";
inline constexpr std::string_view kInstanceStale = "INSTANCE_STALE";
inline constexpr std::string_view kOwnerNotReady = "OWNER_NOT_READY";
inline constexpr std::string_view kTargetNotReady = "TARGET_NOT_READY";
inline constexpr std::string_view kEpochOverflow = "EPOCH_OVERFLOW";
inline constexpr std::string_view kLeaseRejected = "LEASE_REJECTED";
inline constexpr std::string_view kOwnerExists = "OWNER_EXISTS";
inline constexpr std::string_view kOwnerMissing = "OWNER_MISSING";
inline constexpr std::string_view kTransferInvalid = "TRANSFER_INVALID";
inline constexpr std::string_view kTransferStale = "TRANSFER_STALE";
inline constexpr std::string_view kTargetNotPrepared = "TARGET_NOT_PREPARED";
inline constexpr std::string_view kNoTransfer = "NO_TRANSFER";
// The registry lock is poisoned (an earlier holder failed while holding it).
inline constexpr std::string_view kRegistryUnavailable = "REGISTRY_UNAVAILABLE";
// A host instance cannot serve.
inline constexpr std::string_view kInstanceUnavailable = "INSTANCE_UNAVAILABLE";
// The display layout names no usable base display.
inline constexpr std::string_view kBaseDisplayInvalid = "BASE_DISPLAY_INVALID";

// ---- records ----

// How other threads name a host instance: the host window handle as a signed value, and the generation
// that tells two registrations of one handle value apart.
struct InstanceKey {
  std::int64_t handle = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const InstanceKey&, const InstanceKey&) = default;
  friend auto operator<=>(const InstanceKey&, const InstanceKey&) = default;
};

// Instance roles. A role with bit 0 set is refused the content commands and cannot be a transfer target;
// no operation assigns such a role.
inline constexpr std::uint8_t kRolePond = 0;
inline constexpr std::uint8_t kRoleOwner = 2;
inline constexpr bool role_bit0_set(std::uint8_t role) { return (role & 1) != 0; }

// The instance id of the main wallpaper host (ponds of further displays use their display id).
inline constexpr std::string_view kLegacyInstanceId = "legacy";

struct HostInstance {
  std::string instance_id;
  std::int64_t handle = 0;
  std::uint64_t generation = 0;
  bool ready = false;
  std::uint8_t role = kRolePond;
  InstanceKey key() const { return {handle, generation}; }
  friend bool operator==(const HostInstance&, const HostInstance&) = default;
};

struct GameLease {
  InstanceKey owner;
  std::uint64_t epoch = 0;
};

struct PendingTransfer {
  std::string transfer_id;
  std::string payload;  // the source's snapshot as JSON text
  InstanceKey source;
  InstanceKey target;
  bool target_prepared = false;
};

// What a commit granted, so that a repeated commit of the same transfer answers the same epoch.
struct CommitRecord {
  std::string transfer_id;
  InstanceKey target;
  std::uint64_t epoch = 0;
};

struct Coordinator {
  std::optional<GameLease> lease;
  std::optional<InstanceKey> press_owner;  // the pond that got the current left press
  std::optional<PendingTransfer> pending_transfer;
  std::optional<CommitRecord> commit_record;
  std::optional<PendingTransfer> committed_transfer;  // from commit until finish_transfer
  std::optional<PendingTransfer> orphaned_transfer;   // never cleared while the process runs
  std::map<std::int64_t, HostInstance> instances;     // ascending signed handle
  std::uint64_t generation_counter = 0;               // last issued; the first instance gets 1
  std::uint64_t epoch_counter = 0;                    // last issued; the first lease gets 1
  bool pointer_down = false;
  bool press_owner_lost = false;  // the press owner went away while the button was down
};

// ---- instance registry ----

// Fails with INSTANCE_INVALID for handle 0, an empty id or a handle already registered, and with
// GENERATION_OVERFLOW when the counter is exhausted. The instance starts not ready.
base::Result<std::uint64_t> register_instance(Coordinator& c, std::string_view instance_id, std::int64_t handle,
                                              std::uint8_t role);
// Removes exactly this registration (nothing when the key is stale, then answers false). Orphans a pending
// transfer whose source and target are both gone, releases this pair's lease (the commit record stays),
// and clears the press owner (noting the loss while the button is down).
bool unregister_instance(Coordinator& c, InstanceKey key);
// INSTANCE_STALE when the handle is not registered or registered with another generation.
base::Result<HostInstance> lookup_instance(const Coordinator& c, InstanceKey key);
// Copies of every registered instance, ascending handle.
std::vector<HostInstance> list_instances(const Coordinator& c);
base::Result<void> mark_instance_ready(Coordinator& c, InstanceKey key);
// Clears ready; releases this pair's lease and drops the commit record; clears the press owner as
// unregistering does.
base::Result<void> mark_instance_gone(Coordinator& c, InstanceKey key);
// INSTANCE_STALE, or OWNER_NOT_READY unless the instance is ready with role 2.
base::Result<void> require_owner_ready(const Coordinator& c, InstanceKey key);
// INSTANCE_STALE, or TARGET_NOT_READY unless the instance is ready with bit 0 of its role clear.
base::Result<void> require_target_ready(const Coordinator& c, InstanceKey key);

// ---- game lease ----

// Issues the next epoch; EPOCH_OVERFLOW (counter unchanged) when exhausted.
base::Result<std::uint64_t> next_lease_epoch(Coordinator& c);
// The holder asking again keeps its epoch. Refusals: OWNER_NOT_READY / INSTANCE_STALE, LEASE_REJECTED while a
// transfer is pending, OWNER_EXISTS while another pair holds it or a committed or orphaned transfer is kept.
base::Result<std::uint64_t> acquire_game_lease(Coordinator& c, InstanceKey key);
// Passes only for the ready role-2 holder with exactly this epoch while no transfer is pending.
base::Result<void> validate_game_lease(const Coordinator& c, InstanceKey key, std::uint64_t epoch);
struct LeaseOwner {
  InstanceKey key;
  std::uint64_t epoch = 0;
};
// OWNER_MISSING without a lease; otherwise the lease validated against itself.
base::Result<LeaseOwner> current_lease_owner(const Coordinator& c);

// ---- transfer bookkeeping ----

inline constexpr std::size_t kMaxTransferPayload = 8 * 1024 * 1024;

base::Result<void> begin_transfer(Coordinator& c, InstanceKey source, InstanceKey target, std::string_view transfer_id,
                                  std::string payload);
base::Result<void> mark_target_prepared(Coordinator& c, InstanceKey target, std::string_view transfer_id);
// Gives the lease to the prepared target with a new epoch and role 2; a repeat answers the same epoch.
base::Result<std::uint64_t> commit_transfer_lease(Coordinator& c, InstanceKey target, std::string_view transfer_id);
// Ends a committed transfer: the source (still registered with its generation) drops to role 0. Repeats pass.
base::Result<void> finish_transfer(Coordinator& c, InstanceKey target, std::string_view transfer_id,
                                   std::uint64_t epoch);
// NO_TRANSFER when none is pending; keeps the transfer when its source is no longer a ready owner.
base::Result<void> cancel_transfer(Coordinator& c);

// Recovery's clean slate: drops the pending, committed and orphaned transfer and the commit record, and
// releases the lease, so that the owner's page can take a new one.
void clear_transfer_remains(Coordinator& c);
// Sets a registered instance's role (0 or 2; other roles are refused with INSTANCE_INVALID). Used by
// recovery, which chooses every role again from the layout.
base::Result<void> set_instance_role(Coordinator& c, InstanceKey key, std::uint8_t role);
// The owner's display is gone: `key` becomes the game-state owner (role 2, every other instance drops to
// role 0, a lease of another instance is released) and, when ready, holds the lease with `epoch` (issued by
// next_lease_epoch, so it is above every earlier one and a late write of the old owner is refused). Answers
// whether the lease was granted; a target not ready takes it when its page is. LEASE_REJECTED while a
// transfer is pending; INSTANCE_STALE.
base::Result<bool> adopt_game_lease(Coordinator& c, InstanceKey key, std::uint64_t epoch);

// ---- bridge permission ----

// Whether a pond that serves a display may call `command` (exact name). False for an unregistered pair.
bool command_permitted(const Coordinator& c, InstanceKey key, std::string_view command);

// ---- the process-wide registry ----

using HostRegistry = base::Mutex<Coordinator>;

// The cell, created empty at first use and never destroyed.
HostRegistry& host_registry();
// The locked registry, or REGISTRY_UNAVAILABLE when it is poisoned.
base::Result<HostRegistry::Guard> lock_host_registry();
// Locks the registry and copies the instance list; empty when the registry is poisoned (callers that only
// need to reach every pond treat a poisoned registry as holding none).
std::vector<HostInstance> list_instances();

// Back to the starting state, poison cleared. Only while no host thread runs.
void reset_host_registry_for_testing();

}  // namespace host
