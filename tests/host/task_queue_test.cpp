/*
 * Tests the per-instance host task queues and the std::map that holds them under an InstanceKey of
 * handle and generation. push_host_task appends a task and reports a PushOutcome: Queued,
 * Replaced, DroppedOldest or Refused, with the lost kind and whether to log now. take_host_task
 * pops the front, and drop_host_task_queue discards one key's whole queue. Losses at the cap are
 * logged once per spell, and a spell ends when the queue drains to empty.
 */
#include "host/task_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace host {
namespace {

// The queued tasks as "kind" or "kind:detail" words, front first.
std::vector<std::string> words(const HostTaskQueue& q) {
  // Gives each task its kind word, plus the detail that tells tasks of one kind apart.
  std::vector<std::string> out;
  for (const HostTask& t : q.tasks) {
    std::string w(host_task_kind(t));
    if (auto* p = std::get_if<HostToPage>(&t)) w += ":" + p->script;
    if (auto* p = std::get_if<EnvSync>(&t)) w += ":" + *p->script;
    if (auto* p = std::get_if<PauseReason>(&t)) w += ":" + p->reason + (p->on ? "=1" : "=0");
    out.push_back(w);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(HostTaskQueue, KeepsOrderAndDropsWholeQueues) {
  std::map<InstanceKey, HostTaskQueue> queues;
  // Both keys share handle 0x10, and only the generation tells them apart.
  const InstanceKey a{0x10, 1}, b{0x10, 2};
  push_host_task(queues[a], HostToPage{"1"});
  push_host_task(queues[a], EnvSync{"2"});
  push_host_task(queues[a], Teardown{});
  push_host_task(queues[b], HostToPage{"other generation"});

  auto first = take_host_task(queues, a);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<HostToPage>(*first).script, "1");
  EXPECT_EQ(words(queues[a]), (V{"env_sync:2", "teardown"}));
  // Returns how many tasks were still queued: three pushed, one taken, so 2, then 0 once the queue
  // is gone.
  EXPECT_EQ(drop_host_task_queue(queues, a), 2u);
  EXPECT_FALSE(take_host_task(queues, a));
  EXPECT_EQ(drop_host_task_queue(queues, a), 0u);
  EXPECT_TRUE(take_host_task(queues, b));  // same handle, other generation: untouched
}

TEST(HostTaskQueue, PauseReasonReplacesTheQueuedOneWithTheSameReason) {
  HostTaskQueue q;
  push_host_task(q, PauseReason{"sleep", true});
  push_host_task(q, PauseReason{"locked", true});
  push_host_task(q, HostToPage{"x"});
  // The older sleep entry is removed and the new one goes to the back, not into the old slot.
  auto out = push_host_task(q, PauseReason{"sleep", false});
  EXPECT_EQ(out.kind, PushOutcome::Kind::Replaced);
  EXPECT_EQ(words(q), (V{"pause_reason:locked=1", "host_to_page:x", "pause_reason:sleep=0"}));
}

TEST(HostTaskQueue, FullQueueDropsTheOldestReplaceableAndLogsOncePerSpell) {
  HostTaskQueue q;
  const std::size_t cap = 4;
  push_host_task(q, EnvSync{"settings"}, cap);
  push_host_task(q, HostToPage{"old"}, cap);
  push_host_task(q, GeometryRefeed{10, 10}, cap);
  push_host_task(q, EnvSync{"more"}, cap);

  // With 4 of 4 queued, the oldest replaceable task is host_to_page, not the env_sync at the
  // front, so EnvSync is not replaceable here.
  auto first = push_host_task(q, EnvSync{"new"}, cap);
  EXPECT_EQ(first.kind, PushOutcome::Kind::DroppedOldest);
  EXPECT_EQ(first.lost_kind, "host_to_page");
  EXPECT_TRUE(first.log_now);
  EXPECT_EQ(words(q), (V{"env_sync:settings", "geometry_refeed", "env_sync:more", "env_sync:new"}));

  auto second = push_host_task(q, HostToPage{"newer"}, cap);
  EXPECT_EQ(second.lost_kind, "geometry_refeed");
  // The queue has not drained since the last loss, so the same spell goes on and nothing is
  // logged.
  EXPECT_FALSE(second.log_now);
  EXPECT_EQ(words(q), (V{"env_sync:settings", "env_sync:more", "env_sync:new", "host_to_page:newer"}));

  // A replaceable newcomer pushes out the oldest replaceable, which is now the last one queued.
  auto third = push_host_task(q, HostToPage{"newest"}, cap);
  EXPECT_EQ(third.kind, PushOutcome::Kind::DroppedOldest);
  EXPECT_EQ(words(q).back(), "host_to_page:newest");

  // Nothing replaceable left: data tasks are refused, control tasks still go in.
  std::map<InstanceKey, HostTaskQueue> queues;
  const InstanceKey k{0x20, 1};
  for (int i = 0; i < 4; ++i) push_host_task(queues[k], EnvSync{std::to_string(i)}, cap);
  // lost_kind names the refused newcomer, and log_now is true because this queue has lost nothing
  // before.
  auto refused = push_host_task(queues[k], GameCommand{"cmd", 1}, cap);
  EXPECT_EQ(refused.kind, PushOutcome::Kind::Refused);
  EXPECT_EQ(refused.lost_kind, "game_command");
  EXPECT_TRUE(refused.log_now);
  for (HostTask control : {HostTask{SetVisible{false}}, HostTask{SetUnavailable{true}}, HostTask{Teardown{}}}) {
    EXPECT_EQ(push_host_task(queues[k], std::move(control), cap).kind, PushOutcome::Kind::Queued);
  }
  // Control tasks ignore the cap: 4 data tasks plus 3 control tasks makes 7.
  EXPECT_EQ(queues[k].tasks.size(), 7u);

  // Draining to empty ends the spell: the next loss is logged again.
  while (take_host_task(queues, k)) {
  }
  for (int i = 0; i < 4; ++i) push_host_task(queues[k], EnvSync{std::to_string(i)}, cap);
  // The fifth push overflows the refilled queue and, as the first loss of a new spell, is logged.
  EXPECT_TRUE(push_host_task(queues[k], EnvSync{"late"}, cap).log_now);
}

}  // namespace
}  // namespace host
