// Suspend reasons: the bits, the refusal of other texts, and who is told (every pond of a further display,
// never the main pond; nobody while the registry is poisoned).
#include "host/suspend_reasons.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "host/coordinator.h"
#include "host/task_queue.h"

namespace host {
namespace {

class SuspendReasonsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }
  static void reset_all() {
    reset_suspend_reasons_for_testing();
    reset_host_registry_for_testing();
    reset_host_task_queues_for_testing();
  }

  // Registers an instance under a handle that is no live window: the wake post fails, the task stays
  // queued where the test can read it.
  InstanceKey add(std::string id, std::int64_t handle) {
    auto reg = lock_host_registry();
    auto generation = register_instance(**reg, id, handle, kRolePond);
    EXPECT_TRUE(generation.has_value());
    return {handle, generation.value_or(0)};
  }

  std::vector<std::string> pause_tasks(InstanceKey key) {
    std::vector<std::string> out;
    auto queues = host_task_queues().lock();
    auto it = queues->find(key);
    if (it == queues->end()) return out;
    for (const HostTask& t : it->second.tasks) {
      if (const auto* p = std::get_if<PauseReason>(&t)) out.push_back(p->reason + (p->on ? "=1" : "=0"));
    }
    return out;
  }
};

TEST_F(SuspendReasonsTest, BitsFollowTheCallsAndOtherTextsAreRefused) {
  struct Step {
    std::string reason;
    bool on;
    std::uint8_t bits;
  };
  // Lock, sleep, unlock: 1, 3, 2; a repeated call changes nothing; the display off and back on.
  const std::vector<Step> steps = {{"locked", true, 1},      {"sleep", true, 3},       {"locked", false, 2},
                                   {"locked", false, 2},     {"displayOff", true, 6},  {"sleep", false, 4},
                                   {"displayOff", false, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.reason);
    ASSERT_TRUE(set_suspend_reason(s.reason, s.on).has_value());
    EXPECT_EQ(suspend_reasons(), s.bits);
  }
  ASSERT_TRUE(set_suspend_reason("sleep", true).has_value());
  for (std::string_view bad : {"Sleep", "displayoff", "covered", "reconfigure", ""}) {
    auto r = set_suspend_reason(bad, false);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "REASON_INVALID");
  }
  EXPECT_EQ(suspend_reasons(), kSuspendSleep);
}

TEST_F(SuspendReasonsTest, EveryPondButTheMainOneIsTold) {
  const InstanceKey main = add("legacy", 0x100);
  const InstanceKey left = add("\\\\.\\DISPLAY2", 0x200);
  const InstanceKey right = add("\\\\.\\DISPLAY3", 0x300);
  ASSERT_TRUE(set_suspend_reason("locked", true).has_value());
  ASSERT_TRUE(set_suspend_reason("displayOff", false).has_value());
  EXPECT_TRUE(pause_tasks(main).empty());
  for (InstanceKey k : {left, right}) EXPECT_EQ(pause_tasks(k), (std::vector<std::string>{"locked=1", "displayOff=0"}));
}

TEST_F(SuspendReasonsTest, PoisonedRegistryStillChangesTheBits) {
  const InstanceKey pond = add("\\\\.\\DISPLAY2", 0x200);
  try {
    auto guard = host_registry().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(host_registry().is_poisoned());
  ASSERT_TRUE(set_suspend_reason("sleep", true).has_value());
  EXPECT_EQ(suspend_reasons(), kSuspendSleep);
  host_registry().clear_poison();
  EXPECT_TRUE(pause_tasks(pond).empty());
}

}  // namespace
}  // namespace host
