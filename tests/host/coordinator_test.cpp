/*
 * Exercises the host coordinator that tracks display instances by (handle, generation) keys,
 * grants one game lease at a time with rising epochs, and moves that lease between instances
 * through a begin, prepare, commit, finish transfer. The helper add registers and optionally marks
 * an instance ready; Scene sets up an owner holding the lease beside a ready pond, and its commit
 * drives a transfer to the committed state. Several tests write Coordinator fields directly to
 * force counters to their maximum, change roles or set press state. The last test covers the
 * process-wide registry cell, which answers unavailable once a holder throws.
 */
#include "host/coordinator.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace host {
namespace {

// Registers, builds the key from the handle and the generation it returned, then marks it ready
// unless ready is false; failures are reported through EXPECT so the calling test keeps running.
InstanceKey add(Coordinator& c, std::string_view id, std::int64_t handle, std::uint8_t role, bool ready = true) {
  auto gen = register_instance(c, id, handle, role);
  EXPECT_TRUE(gen.has_value()) << gen.error();
  InstanceKey key{handle, *gen};
  if (ready) {
    EXPECT_TRUE(mark_instance_ready(c, key).has_value());
  }
  return key;
}

// Collapses any result to "ok" or its error text, so one EXPECT_EQ checks both the success and the
// failure paths.
std::string error_of(const auto& result) { return result.has_value() ? std::string("ok") : result.error(); }

// A main host that owns the game state and holds the lease, and a ready pond of a second display.
struct Scene {
  Coordinator c;
  InstanceKey owner;
  InstanceKey pond;
  std::uint64_t epoch = 0;
  // In a fresh coordinator the first grant has epoch 1, as
  // LeaseGoesOnlyToReadyOwnersAndKeepsItsEpochForTheHolder shows, so epoch is 1 here.
  Scene() {
    owner = add(c, "legacy", 0x100, kRoleOwner);
    pond = add(c, "DISPLAY2", 0x200, kRolePond);
    epoch = *acquire_game_lease(c, owner);
  }
  // A transfer owner -> pond, prepared and committed; answers the new epoch.
  std::uint64_t commit(std::string_view id = "transfer:1") {
    // The steps must run in this order: committing before the target is prepared answers
    // TARGET_NOT_PREPARED.
    EXPECT_EQ(error_of(begin_transfer(c, owner, pond, id, "{}")), "ok");
    EXPECT_EQ(error_of(mark_target_prepared(c, pond, id)), "ok");
    auto e = commit_transfer_lease(c, pond, id);
    EXPECT_TRUE(e.has_value());
    // A failed commit yields 0, which is below every granted epoch, so later comparisons fail
    // instead of reading an error as a value.
    return e.value_or(0);
  }
};

// Handle 0, an empty id and a handle already registered are each refused with INSTANCE_INVALID.
TEST(Coordinator, RegistrationIssuesGenerationsThatAreNeverReused) {
  Coordinator c;
  auto first = register_instance(c, "legacy", 0x10, kRoleOwner);
  ASSERT_EQ(first.value(), 1u);
  EXPECT_EQ(error_of(register_instance(c, "DISPLAY2", 0x10, kRolePond)), "INSTANCE_INVALID");  // handle taken
  EXPECT_EQ(error_of(register_instance(c, "DISPLAY2", 0, kRolePond)), "INSTANCE_INVALID");
  EXPECT_EQ(error_of(register_instance(c, "", 0x20, kRolePond)), "INSTANCE_INVALID");

  // The counter is coordinator-wide: re-registering the same handle 0x10 gives generation 2, and
  // the old key {0x10, 1} turns stale everywhere.
  EXPECT_TRUE(unregister_instance(c, {0x10, 1}));
  auto again = register_instance(c, "legacy", 0x10, kRoleOwner);
  ASSERT_EQ(again.value(), 2u);
  EXPECT_EQ(error_of(lookup_instance(c, {0x10, 1})), "INSTANCE_STALE");
  EXPECT_EQ(error_of(mark_instance_ready(c, {0x10, 1})), "INSTANCE_STALE");
  EXPECT_FALSE(unregister_instance(c, {0x10, 1}));  // a stale key removes nothing
  EXPECT_EQ(lookup_instance(c, {0x10, 2})->instance_id, "legacy");

  // With the counter at its maximum the next generation would wrap, so registration is refused and
  // only the one instance stays.
  c.generation_counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(error_of(register_instance(c, "DISPLAY3", 0x30, kRolePond)), "GENERATION_OVERFLOW");
  EXPECT_EQ(c.instances.size(), 1u);
}

// Instances that are not ready are still listed, and -5 sorts first because handles compare as
// signed values.
TEST(Coordinator, ListsInstancesInAscendingSignedHandleOrder) {
  Coordinator c;
  add(c, "b", 0x300, kRolePond, false);
  add(c, "a", -5, kRolePond, false);
  add(c, "legacy", 0x100, kRoleOwner, false);
  std::vector<std::int64_t> handles;
  for (const HostInstance& i : list_instances(c)) handles.push_back(i.handle);
  EXPECT_EQ(handles, (std::vector<std::int64_t>{-5, 0x100, 0x300}));
}

// The lease needs both the owner role and ready; lacking either gives OWNER_NOT_READY, and an
// unknown key gives INSTANCE_STALE.
TEST(Coordinator, LeaseGoesOnlyToReadyOwnersAndKeepsItsEpochForTheHolder) {
  Coordinator c;
  InstanceKey owner = add(c, "legacy", 0x100, kRoleOwner, false);
  InstanceKey pond = add(c, "DISPLAY2", 0x200, kRolePond);
  EXPECT_EQ(error_of(acquire_game_lease(c, owner)), "OWNER_NOT_READY");  // not ready yet
  EXPECT_EQ(error_of(acquire_game_lease(c, pond)), "OWNER_NOT_READY");   // role 0
  EXPECT_EQ(error_of(acquire_game_lease(c, {0x999, 1})), "INSTANCE_STALE");
  EXPECT_EQ(error_of(current_lease_owner(c)), "OWNER_MISSING");

  ASSERT_TRUE(mark_instance_ready(c, owner));
  EXPECT_EQ(acquire_game_lease(c, owner).value(), 1u);
  // Re-acquiring as the holder answers the same epoch; validating with any other epoch is
  // LEASE_REJECTED.
  EXPECT_EQ(acquire_game_lease(c, owner).value(), 1u);  // asking again keeps the epoch
  EXPECT_EQ(error_of(validate_game_lease(c, owner, 1)), "ok");
  EXPECT_EQ(error_of(validate_game_lease(c, owner, 2)), "LEASE_REJECTED");
  EXPECT_EQ(error_of(validate_game_lease(c, pond, 1)), "OWNER_NOT_READY");
  auto holder = current_lease_owner(c);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->key, owner);
  EXPECT_EQ(holder->epoch, 1u);

  // A second ready owner cannot take a held lease.
  InstanceKey other = add(c, "DISPLAY3", 0x300, kRoleOwner);
  EXPECT_EQ(error_of(acquire_game_lease(c, other)), "OWNER_EXISTS");

  // The holder goes: the lease is free, the next grant has a higher epoch; a holder that is no longer
  // ready fails validation.
  ASSERT_TRUE(mark_instance_gone(c, owner));
  EXPECT_FALSE(c.lease.has_value());
  EXPECT_EQ(error_of(validate_game_lease(c, owner, 1)), "OWNER_NOT_READY");
  EXPECT_EQ(acquire_game_lease(c, other).value(), 2u);
  EXPECT_EQ(error_of(mark_instance_gone(c, {0x300, 99})), "INSTANCE_STALE");
}

// At the maximum the epoch counter cannot be incremented, so the grant is refused and neither the
// lease nor the counter moves.
TEST(Coordinator, EpochOverflowLeavesEverythingUnchanged) {
  Coordinator c;
  InstanceKey owner = add(c, "legacy", 0x100, kRoleOwner);
  c.epoch_counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(error_of(acquire_game_lease(c, owner)), "EPOCH_OVERFLOW");
  EXPECT_FALSE(c.lease.has_value());
  EXPECT_EQ(c.epoch_counter, std::numeric_limits<std::uint64_t>::max());
}

// While a transfer is pending every lease query answers LEASE_REJECTED, save_write is refused, and
// no second transfer can begin.
TEST(Coordinator, PendingTransferRejectsEveryLeaseOperation) {
  Scene s;
  ASSERT_EQ(error_of(begin_transfer(s.c, s.owner, s.pond, "transfer:1", "{}")), "ok");
  EXPECT_EQ(error_of(acquire_game_lease(s.c, s.owner)), "LEASE_REJECTED");
  EXPECT_EQ(error_of(validate_game_lease(s.c, s.owner, s.epoch)), "LEASE_REJECTED");
  EXPECT_EQ(error_of(current_lease_owner(s.c)), "LEASE_REJECTED");
  EXPECT_FALSE(command_permitted(s.c, s.owner, "save_write"));
  EXPECT_EQ(error_of(begin_transfer(s.c, s.owner, s.pond, "transfer:2", "{}")), "TRANSFER_INVALID");
}

// The payload limit is inclusive: kMaxTransferPayload bytes pass, one more byte and an empty
// payload are refused.
TEST(Coordinator, BeginTransferChecksItsPreconditions) {
  struct Case {
    const char* name;
    bool swap_roles;  // pond as source, owner as target
    std::string id;
    std::size_t payload;
    const char* expected;
  };
  const Case cases[] = {
      {"empty payload", false, "t", 0, "TRANSFER_INVALID"},
      {"payload at the limit", false, "t", kMaxTransferPayload, "ok"},
      {"payload one past the limit", false, "t", kMaxTransferPayload + 1, "TRANSFER_INVALID"},
      {"empty id", false, "", 2, "TRANSFER_INVALID"},
      {"source without owner role", true, "t", 2, "OWNER_NOT_READY"},
  };
  for (const Case& k : cases) {
    Scene s;
    InstanceKey source = k.swap_roles ? s.pond : s.owner;
    InstanceKey target = k.swap_roles ? s.owner : s.pond;
    EXPECT_EQ(error_of(begin_transfer(s.c, source, target, k.id, std::string(k.payload, 'x'))), k.expected) << k.name;
  }
  {
    Scene s;  // source and target the same pair
    EXPECT_EQ(error_of(begin_transfer(s.c, s.owner, s.owner, "t", "{}")), "TRANSFER_INVALID");
  }
  {
    // Gone then ready again drops the lease, so the source is ready but no longer the holder and
    // cannot begin a transfer.
    Scene s;  // the source must hold the lease
    ASSERT_TRUE(mark_instance_gone(s.c, s.owner));
    ASSERT_TRUE(mark_instance_ready(s.c, s.owner));
    EXPECT_EQ(error_of(begin_transfer(s.c, s.owner, s.pond, "t", "{}")), "TRANSFER_INVALID");
  }
  {
    Scene s;  // a target whose role has bit 0 set
    // Role 1 is written straight into the map; such a target is refused with TARGET_NOT_READY.
    s.c.instances[s.pond.handle].role = 1;
    EXPECT_EQ(error_of(begin_transfer(s.c, s.owner, s.pond, "t", "{}")), "TARGET_NOT_READY");
  }
}

TEST(Coordinator, CommitMovesTheLeaseAndRepeatsAreIdempotent) {
  Scene s;
  ASSERT_EQ(error_of(begin_transfer(s.c, s.owner, s.pond, "transfer:1", "{\"p\":1}")), "ok");
  EXPECT_EQ(error_of(commit_transfer_lease(s.c, s.pond, "transfer:1")), "TARGET_NOT_PREPARED");
  EXPECT_EQ(error_of(mark_target_prepared(s.c, s.pond, "transfer:other")), "TRANSFER_STALE");
  ASSERT_EQ(error_of(mark_target_prepared(s.c, s.pond, "transfer:1")), "ok");

  // Commit grants a new, higher epoch; a repeat with the same id answers that same epoch instead
  // of granting again.
  auto epoch = commit_transfer_lease(s.c, s.pond, "transfer:1");
  ASSERT_TRUE(epoch);
  EXPECT_GT(*epoch, s.epoch);
  EXPECT_EQ(commit_transfer_lease(s.c, s.pond, "transfer:1").value(), *epoch);  // repeat: same epoch
  EXPECT_EQ(lookup_instance(s.c, s.pond)->role, kRoleOwner);
  // Both instances carry the owner role between commit and finish, but the old epoch already fails
  // validation.
  EXPECT_EQ(lookup_instance(s.c, s.owner)->role, kRoleOwner);  // until finish
  EXPECT_EQ(error_of(validate_game_lease(s.c, s.owner, s.epoch)), "LEASE_REJECTED");  // the old writer is out

  EXPECT_EQ(error_of(finish_transfer(s.c, s.pond, "transfer:2", *epoch)), "TRANSFER_STALE");
  // Finish needs the committed id; it drops the source to the pond role and clears the committed
  // record, and a second finish still answers ok.
  EXPECT_EQ(error_of(finish_transfer(s.c, s.pond, "transfer:1", *epoch)), "ok");
  EXPECT_EQ(lookup_instance(s.c, s.owner)->role, kRolePond);
  EXPECT_FALSE(s.c.committed_transfer.has_value());
  EXPECT_EQ(error_of(finish_transfer(s.c, s.pond, "transfer:1", *epoch)), "ok");  // repeat passes
}

TEST(Coordinator, CommittedOrOrphanedTransferBlocksANewGrant) {
  {
    Scene s;
    const std::uint64_t epoch = s.commit();
    // The new holder leaving before finish clears the commit record yet still blocks new grants
    // and the finish itself.
    ASSERT_TRUE(mark_instance_gone(s.c, s.pond));  // the new holder goes before finish
    EXPECT_FALSE(s.c.commit_record.has_value());
    ASSERT_TRUE(mark_instance_ready(s.c, s.pond));
    EXPECT_EQ(error_of(acquire_game_lease(s.c, s.pond)), "OWNER_EXISTS");
    EXPECT_EQ(error_of(finish_transfer(s.c, s.pond, "transfer:1", epoch)), "LEASE_REJECTED");
  }
  {
    Scene s;
    ASSERT_EQ(error_of(begin_transfer(s.c, s.owner, s.pond, "transfer:1", "{}")), "ok");
    // Losing only the target keeps the transfer pending; once the source goes too it moves to
    // orphaned_transfer, which blocks any fresh owner.
    ASSERT_TRUE(unregister_instance(s.c, s.pond));
    EXPECT_TRUE(s.c.pending_transfer.has_value());  // the source is still there
    ASSERT_TRUE(unregister_instance(s.c, s.owner));
    EXPECT_FALSE(s.c.pending_transfer.has_value());
    ASSERT_TRUE(s.c.orphaned_transfer.has_value());
    EXPECT_EQ(s.c.orphaned_transfer->transfer_id, "transfer:1");
    InstanceKey fresh = add(s.c, "legacy", 0x400, kRoleOwner);
    EXPECT_EQ(error_of(acquire_game_lease(s.c, fresh)), "OWNER_EXISTS");
  }
}

// The owner on DISPLAY2 lost its display (gone, lease released); the main host adopts the game with a new
// epoch, the old owner drops to role 0 and its late write is refused.
TEST(Coordinator, AdoptionGivesTheGoneOwnersGameToOneReadyInstance) {
  Scene s;
  const std::uint64_t moved = s.commit();
  ASSERT_EQ(error_of(finish_transfer(s.c, s.pond, "transfer:1", moved)), "ok");
  ASSERT_TRUE(mark_instance_gone(s.c, s.pond));
  EXPECT_EQ(error_of(acquire_game_lease(s.c, s.owner)), "OWNER_NOT_READY");

  // Adoption takes the epoch from next_lease_epoch, which lies above the moved epoch.
  const std::uint64_t epoch = *next_lease_epoch(s.c);
  EXPECT_EQ(adopt_game_lease(s.c, s.owner, epoch), base::Result<bool>(true));
  EXPECT_GT(epoch, moved);
  EXPECT_EQ(lookup_instance(s.c, s.owner)->role, kRoleOwner);
  EXPECT_EQ(lookup_instance(s.c, s.pond)->role, kRolePond);
  EXPECT_EQ(error_of(validate_game_lease(s.c, s.owner, epoch)), "ok");
  ASSERT_TRUE(mark_instance_ready(s.c, s.pond));
  // The demoted pond's old epoch and a fresh acquire are both refused, because it now holds the
  // pond role.
  EXPECT_EQ(error_of(validate_game_lease(s.c, s.pond, moved)), "OWNER_NOT_READY");
  EXPECT_EQ(error_of(acquire_game_lease(s.c, s.pond)), "OWNER_NOT_READY");

  // A target not ready yet takes the lease when its page is; a pending transfer refuses an adoption.
  ASSERT_TRUE(mark_instance_gone(s.c, s.owner));
  EXPECT_EQ(adopt_game_lease(s.c, s.pond, *next_lease_epoch(s.c)), base::Result<bool>(true));
  ASSERT_TRUE(mark_instance_gone(s.c, s.pond));
  // With both instances gone, adoption answers false rather than an error; the owner can acquire
  // normally once ready again.
  EXPECT_EQ(adopt_game_lease(s.c, s.owner, *next_lease_epoch(s.c)), base::Result<bool>(false));
  ASSERT_TRUE(mark_instance_ready(s.c, s.owner));
  EXPECT_GT(*acquire_game_lease(s.c, s.owner), epoch);
  ASSERT_TRUE(mark_instance_ready(s.c, s.pond));
  ASSERT_EQ(error_of(begin_transfer(s.c, s.owner, s.pond, "transfer:2", "{}")), "ok");
  // A pending transfer refuses adoption with LEASE_REJECTED.
  EXPECT_EQ(error_of(adopt_game_lease(s.c, s.pond, *next_lease_epoch(s.c))), "LEASE_REJECTED");
  EXPECT_EQ(error_of(adopt_game_lease(s.c, {0x999, 1}, 1)), "INSTANCE_STALE");
}

// Cancel with no transfer answers NO_TRANSFER; a source that is not ready cannot cancel, and the
// pending transfer stays until it is ready again.
TEST(Coordinator, CancelKeepsTheTransferWhenTheSourceLostReady) {
  Scene s;
  EXPECT_EQ(error_of(cancel_transfer(s.c)), "NO_TRANSFER");
  ASSERT_EQ(error_of(begin_transfer(s.c, s.owner, s.pond, "transfer:1", "{}")), "ok");
  ASSERT_TRUE(mark_instance_gone(s.c, s.owner));
  EXPECT_EQ(error_of(cancel_transfer(s.c)), "OWNER_NOT_READY");
  EXPECT_TRUE(s.c.pending_transfer.has_value());
  ASSERT_TRUE(mark_instance_ready(s.c, s.owner));
  EXPECT_EQ(error_of(cancel_transfer(s.c)), "ok");
  EXPECT_FALSE(s.c.pending_transfer.has_value());
}

// Losing the press owner always clears press_owner, but press_owner_lost is set only while
// pointer_down is true; both mark_instance_gone and unregister_instance count as losing it.
TEST(Coordinator, PressOwnerLossIsNotedOnlyWhileTheButtonIsDown) {
  Scene s;
  s.c.press_owner = s.pond;
  s.c.pointer_down = false;
  ASSERT_TRUE(mark_instance_gone(s.c, s.pond));
  EXPECT_FALSE(s.c.press_owner.has_value());
  EXPECT_FALSE(s.c.press_owner_lost);

  s.c.press_owner = s.pond;
  s.c.pointer_down = true;
  ASSERT_TRUE(unregister_instance(s.c, s.owner));  // someone else going changes nothing
  EXPECT_TRUE(s.c.press_owner.has_value());
  ASSERT_TRUE(unregister_instance(s.c, s.pond));
  EXPECT_FALSE(s.c.press_owner.has_value());
  EXPECT_TRUE(s.c.press_owner_lost);
}

TEST(Coordinator, CommandTableFollowsRoleAndLease) {
  Scene s;
  // Role 1 set by hand; such an instance is permitted only the first two commands in the table.
  InstanceKey restricted = add(s.c, "DISPLAY3", 0x300, kRolePond);
  s.c.instances[restricted.handle].role = 1;
  // Although not ready and without the lease, this owner may read but not write or acquire.
  InstanceKey idle_owner = add(s.c, "DISPLAY4", 0x400, kRoleOwner, false);  // role 2, not ready, no lease

  struct Case {
    const char* command;
    bool owner, pond, restricted, idle_owner;
  };
  const Case cases[] = {
      {"yib_settings_patch", true, true, true, true},
      {"yib_instance_context", true, true, true, true},
      {"yib_custom_fish", true, true, false, true},
      {"yib_pointer_regions", true, true, false, true},
      {"machine_id", true, false, false, true},
      {"save_read", true, false, false, true},
      {"save_write", true, false, false, false},
      {"yib_game_lease_acquire", true, false, false, false},
      {"yib_game_state_get", false, false, false, false},
      {"YIB_SETTINGS_GET", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(command_permitted(s.c, s.owner, k.command), k.owner) << k.command;
    EXPECT_EQ(command_permitted(s.c, s.pond, k.command), k.pond) << k.command;
    EXPECT_EQ(command_permitted(s.c, restricted, k.command), k.restricted) << k.command;
    EXPECT_EQ(command_permitted(s.c, idle_owner, k.command), k.idle_owner) << k.command;
    // A key with a wrong generation is refused for every command, including those every role may
    // run.
    EXPECT_FALSE(command_permitted(s.c, {s.pond.handle, s.pond.generation + 7}, k.command)) << k.command;
  }
}

// The reset leaves an empty registry with the generation counter at 0; the guard is dereferenced
// twice to reach the Coordinator.
TEST(HostRegistryCell, StartsEmptyAndAnswersUnavailableOncePoisoned) {
  reset_host_registry_for_testing();
  {
    auto g = lock_host_registry();
    ASSERT_TRUE(g);
    EXPECT_TRUE((**g).instances.empty());
    EXPECT_EQ((**g).generation_counter, 0u);
    ASSERT_TRUE(register_instance(**g, "legacy", 0x100, kRoleOwner));
  }
  EXPECT_EQ(list_instances().size(), 1u);

  // Throwing while the guard is held poisons the cell, after which locking answers
  // REGISTRY_UNAVAILABLE and listing is empty until the next reset.
  try {
    auto g = host_registry().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of(lock_host_registry()), "REGISTRY_UNAVAILABLE");
  EXPECT_TRUE(list_instances().empty());
  reset_host_registry_for_testing();
  EXPECT_TRUE(lock_host_registry().has_value());
}

}  // namespace
}  // namespace host
