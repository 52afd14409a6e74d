/*
 * Keeps the bookkeeping for host instances, the game lease and lease transfers as plain functions
 * over a Coordinator, plus one process-wide registry behind a poisonable mutex. Instances are
 * keyed by (handle, generation): a handle registered again gets a new generation, so keys from its
 * earlier life fail find_instance. The lease names one owner instance and an epoch from a counter
 * that never wraps. A transfer moves the lease through begin_transfer, mark_target_prepared,
 * commit_transfer_lease and finish_transfer, with cancel_transfer possible before commit.
 * Unregistering, marking gone, adopting and clearing the remains cut this short, and
 * command_permitted grants commands from fixed lists by role and lease.
 */
#include "host/coordinator.h"

#include <array>
#include <limits>

#include "base/once.h"

namespace host {
namespace {

base::Result<void> fail(std::string_view code) { return base::err(std::string(code)); }

const HostInstance* find_instance(const Coordinator& c, InstanceKey key) {
  auto it = c.instances.find(key.handle);
  // A key whose handle was registered again fails here because the generations differ.
  if (it == c.instances.end() || it->second.generation != key.generation) return nullptr;
  return &it->second;
}

// Compares the whole key, so an earlier instance on the same handle never counts as holder.
bool lease_held_by(const Coordinator& c, InstanceKey key) { return c.lease && c.lease->owner == key; }

void forget_press_owner(Coordinator& c, InstanceKey key) {
  if (c.press_owner && *c.press_owner == key) {
    c.press_owner.reset();
    // press_owner_lost is raised only while the pointer is down, marking that the press lost its
    // owner mid-press.
    if (c.pointer_down) c.press_owner_lost = true;
  }
}

}  // namespace

// ---- instance registry ----

base::Result<std::uint64_t> register_instance(Coordinator& c, std::string_view instance_id, std::int64_t handle,
                                              std::uint8_t role) {
  // A zero handle, an empty id or an already registered handle is refused; re-registering a handle
  // needs unregister first.
  if (handle == 0 || instance_id.empty() || c.instances.contains(handle)) {
    return base::err(std::string(kInstanceInvalid));
  }
  // The counter stops at its maximum instead of wrapping, so no two registrations share a
  // generation.
  if (c.generation_counter == std::numeric_limits<std::uint64_t>::max()) {
    return base::err(std::string(kGenerationOverflow));
  }
  const std::uint64_t generation = ++c.generation_counter;
  // New instances start not ready, with the role given.
  c.instances.emplace(handle, HostInstance{std::string(instance_id), handle, generation, false, role});
  return generation;
}

bool unregister_instance(Coordinator& c, InstanceKey key) {
  if (!find_instance(c, key)) return false;
  c.instances.erase(key.handle);
  // Orphaned only when both ends are gone; with one end still registered the transfer stays
  // pending. An orphaned transfer blocks acquire_game_lease until clear_transfer_remains.
  if (c.pending_transfer && !find_instance(c, c.pending_transfer->source) &&
      !find_instance(c, c.pending_transfer->target)) {
    c.orphaned_transfer = std::move(c.pending_transfer);
    c.pending_transfer.reset();
  }
  if (lease_held_by(c, key)) c.lease.reset();
  forget_press_owner(c, key);
  return true;
}

base::Result<HostInstance> lookup_instance(const Coordinator& c, InstanceKey key) {
  const HostInstance* inst = find_instance(c, key);
  if (!inst) return base::err(std::string(kInstanceStale));
  return *inst;
}

std::vector<HostInstance> list_instances(const Coordinator& c) {
  std::vector<HostInstance> out;
  out.reserve(c.instances.size());
  for (const auto& [handle, inst] : c.instances) out.push_back(inst);
  return out;
}

base::Result<void> mark_instance_ready(Coordinator& c, InstanceKey key) {
  if (!find_instance(c, key)) return fail(kInstanceStale);
  // The key was checked first, so operator[] finds the existing entry rather than inserting one.
  c.instances[key.handle].ready = true;
  return {};
}

base::Result<void> mark_instance_gone(Coordinator& c, InstanceKey key) {
  if (!find_instance(c, key)) return fail(kInstanceStale);
  c.instances[key.handle].ready = false;
  // The commit record goes with the lease, so a retried commit cannot take the shortcut that
  // returns the recorded epoch.
  if (lease_held_by(c, key)) {
    c.lease.reset();
    c.commit_record.reset();
  }
  forget_press_owner(c, key);
  return {};
}

base::Result<void> require_owner_ready(const Coordinator& c, InstanceKey key) {
  const HostInstance* inst = find_instance(c, key);
  if (!inst) return fail(kInstanceStale);
  if (!inst->ready || inst->role != kRoleOwner) return fail(kOwnerNotReady);
  return {};
}

base::Result<void> require_target_ready(const Coordinator& c, InstanceKey key) {
  const HostInstance* inst = find_instance(c, key);
  if (!inst) return fail(kInstanceStale);
  // The target must be ready and have role bit 0 clear.
  if (!inst->ready || role_bit0_set(inst->role)) return fail(kTargetNotReady);
  return {};
}

// ---- game lease ----

base::Result<std::uint64_t> next_lease_epoch(Coordinator& c) {
  if (c.epoch_counter == std::numeric_limits<std::uint64_t>::max()) return base::err(std::string(kEpochOverflow));
  return ++c.epoch_counter;
}

base::Result<std::uint64_t> acquire_game_lease(Coordinator& c, InstanceKey key) {
  if (auto r = require_owner_ready(c, key); !r) return base::err(r.error());
  // While a transfer is pending nobody acquires, not even the current holder.
  if (c.pending_transfer) return base::err(std::string(kLeaseRejected));
  if (c.lease) {
    // The holder asking again gets its epoch back without drawing a new one.
    if (c.lease->owner == key) return c.lease->epoch;
    return base::err(std::string(kOwnerExists));
  }
  // Leftovers of an orphaned transfer, or of a committed one not yet finished, also block a new
  // lease.
  if (c.orphaned_transfer || c.committed_transfer) return base::err(std::string(kOwnerExists));
  auto epoch = next_lease_epoch(c);
  if (!epoch) return epoch;
  c.lease = GameLease{key, *epoch};
  return *epoch;
}

base::Result<void> validate_game_lease(const Coordinator& c, InstanceKey key, std::uint64_t epoch) {
  if (auto r = require_owner_ready(c, key); !r) return r;
  // Also rejected while any transfer is pending, so the holder loses lease-holder commands until
  // commit or cancel.
  if (c.pending_transfer || !c.lease || c.lease->owner != key || c.lease->epoch != epoch) return fail(kLeaseRejected);
  return {};
}

base::Result<LeaseOwner> current_lease_owner(const Coordinator& c) {
  if (!c.lease) return base::err(std::string(kOwnerMissing));
  if (auto r = validate_game_lease(c, c.lease->owner, c.lease->epoch); !r) return base::err(r.error());
  return LeaseOwner{c.lease->owner, c.lease->epoch};
}

// ---- transfer bookkeeping ----

base::Result<void> begin_transfer(Coordinator& c, InstanceKey source, InstanceKey target, std::string_view transfer_id,
                                  std::string payload) {
  if (auto r = require_owner_ready(c, source); !r) return r;
  if (auto r = require_target_ready(c, target); !r) return r;
  const bool valid = source != target && !transfer_id.empty() && !payload.empty() &&
                     payload.size() <= kMaxTransferPayload && !c.pending_transfer && lease_held_by(c, source);
  if (!valid) return fail(kTransferInvalid);
  // A new transfer discards the previous commit's leftovers, so a later finish of that transfer
  // cannot demote its source.
  c.committed_transfer.reset();
  c.commit_record.reset();
  c.pending_transfer = PendingTransfer{std::string(transfer_id), std::move(payload), source, target, false};
  return {};
}

base::Result<void> mark_target_prepared(Coordinator& c, InstanceKey target, std::string_view transfer_id) {
  if (auto r = require_target_ready(c, target); !r) return r;
  if (!c.pending_transfer || c.pending_transfer->target != target || c.pending_transfer->transfer_id != transfer_id) {
    return fail(kTransferStale);
  }
  c.pending_transfer->target_prepared = true;
  return {};
}

base::Result<std::uint64_t> commit_transfer_lease(Coordinator& c, InstanceKey target, std::string_view transfer_id) {
  if (auto r = require_target_ready(c, target); !r) return base::err(r.error());
  // A retry with the same id and target, while the lease still carries the recorded epoch, gets
  // that epoch again. Example: a commit returns 7, the target retries, and the lease is still
  // (target, 7), so 7 is returned.
  if (c.commit_record && c.commit_record->transfer_id == transfer_id && c.commit_record->target == target &&
      c.lease && c.lease->owner == target && c.lease->epoch == c.commit_record->epoch) {
    return c.commit_record->epoch;
  }
  if (!c.pending_transfer || c.pending_transfer->target != target || c.pending_transfer->transfer_id != transfer_id ||
      !c.pending_transfer->target_prepared) {
    return base::err(std::string(kTargetNotPrepared));
  }
  // The epoch is drawn before any change, so an overflow leaves the transfer pending.
  auto epoch = next_lease_epoch(c);
  if (!epoch) return epoch;
  // The target becomes owner now; the source keeps the owner role until finish_transfer.
  c.instances[target.handle].role = kRoleOwner;
  c.lease = GameLease{target, *epoch};
  c.committed_transfer = std::move(c.pending_transfer);
  c.pending_transfer.reset();
  c.commit_record = CommitRecord{std::string(transfer_id), target, *epoch};
  return *epoch;
}

base::Result<void> finish_transfer(Coordinator& c, InstanceKey target, std::string_view transfer_id,
                                   std::uint64_t epoch) {
  // Proves the target holds the lease at this epoch and no further transfer is pending.
  if (auto r = validate_game_lease(c, target, epoch); !r) return r;
  if (!c.commit_record || c.commit_record->target != target || c.commit_record->transfer_id != transfer_id ||
      c.commit_record->epoch != epoch) {
    return fail(kTransferStale);
  }
  // The first finish demotes the source if it is still registered under the same generation; a
  // repeated finish finds nothing to demote and succeeds.
  if (c.committed_transfer) {
    const InstanceKey source = c.committed_transfer->source;
    c.committed_transfer.reset();
    if (find_instance(c, source)) c.instances[source.handle].role = kRolePond;
  }
  return {};
}

base::Result<void> cancel_transfer(Coordinator& c) {
  if (!c.pending_transfer) return fail(kNoTransfer);
  // Only the source's readiness as owner is checked; if it fails, the transfer stays pending.
  if (auto r = require_owner_ready(c, c.pending_transfer->source); !r) return r;
  c.pending_transfer.reset();
  return {};
}

// ---- bridge permission ----

void clear_transfer_remains(Coordinator& c) {
  // Roles are left as they are; only transfer state and the lease are dropped.
  c.pending_transfer.reset();
  c.committed_transfer.reset();
  c.orphaned_transfer.reset();
  c.commit_record.reset();
  c.lease.reset();
}

base::Result<void> set_instance_role(Coordinator& c, InstanceKey key, std::uint8_t role) {
  if (role != kRolePond && role != kRoleOwner) return base::err(std::string(kInstanceInvalid));
  auto it = c.instances.find(key.handle);
  if (it == c.instances.end() || it->second.generation != key.generation) return base::err(std::string(kInstanceStale));
  it->second.role = role;
  return {};
}

base::Result<bool> adopt_game_lease(Coordinator& c, InstanceKey key, std::uint64_t epoch) {
  auto it = c.instances.find(key.handle);
  if (it == c.instances.end() || it->second.generation != key.generation) return base::err(std::string(kInstanceStale));
  if (c.pending_transfer) return base::err(std::string(kLeaseRejected));
  // Every other registered instance becomes a pond, whatever its readiness.
  for (auto& [handle, inst] : c.instances) inst.role = handle == key.handle ? kRoleOwner : kRolePond;
  c.committed_transfer.reset();
  c.commit_record.reset();
  // An instance that is not ready gets the owner role but no lease, and false is returned.
  if (!it->second.ready) {
    c.lease.reset();
    return false;
  }
  // The epoch is taken as given; epoch_counter is not advanced.
  c.lease = GameLease{key, epoch};
  return true;
}

bool command_permitted(const Coordinator& c, InstanceKey key, std::string_view command) {
  static constexpr std::array<std::string_view, 12> kAlways = {
      "yib_geom",         "yib_diag",          "store_read",         "yib_version",
      "display_state",    "yib_weather_get",   "yib_capabilities",   "yib_topology_get",
      "yib_settings_get", "yib_settings_patch", "yib_transfer_reply", "yib_instance_context"};
  static constexpr std::array<std::string_view, 4> kContent = {"yib_custom_fish", "yib_custom_turtle",
                                                               "yib_pointer_regions", "yib_turtle_position"};
  static constexpr std::array<std::string_view, 2> kOwnerRole = {"machine_id", "save_read"};
  static constexpr std::array<std::string_view, 3> kLeaseHolder = {"save_write", "yib_game_state",
                                                                   "yib_game_lease_acquire"};
  auto in = [&](const auto& list) {
    for (std::string_view name : list) {
      if (name == command) return true;
    }
    return false;
  };

  const HostInstance* inst = find_instance(c, key);
  // An unknown or stale key gets nothing, not even the always-allowed commands.
  if (!inst) return false;
  if (in(kAlways)) return true;
  if (in(kContent)) return !role_bit0_set(inst->role);
  if (in(kOwnerRole)) return inst->role == kRoleOwner;
  // Needs the lease at its current epoch, which also requires a ready owner and no pending
  // transfer.
  if (in(kLeaseHolder)) return lease_held_by(c, key) && validate_game_lease(c, key, c.lease->epoch).has_value();
  // Commands in no list are refused.
  return false;
}

// ---- the process-wide registry ----

HostRegistry& host_registry() {
  static base::NoDestructor<HostRegistry> registry;
  return *registry;
}

base::Result<HostRegistry::Guard> lock_host_registry() {
  auto guard = host_registry().lock();
  // A poisoned registry is reported as unavailable instead of returning a guard.
  if (guard.poisoned()) return base::err(std::string(kRegistryUnavailable));
  return guard;
}

std::vector<HostInstance> list_instances() {
  auto guard = lock_host_registry();
  // An unusable registry reads as having no instances.
  if (!guard) return {};
  return list_instances(**guard);
}

void reset_host_registry_for_testing() {
  HostRegistry& reg = host_registry();
  // Poison is cleared before locking; the Coordinator is then replaced with a default one.
  reg.clear_poison();
  auto guard = reg.lock();
  *guard = Coordinator{};
}

}  // namespace host
