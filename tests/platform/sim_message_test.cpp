// The simulated message queues: posting order, retrieval order, timers, sends across threads and to hung
// threads, destruction across threads, broadcasts and system notifications.
#include <gtest/gtest.h>

#include "platform/monitor.h"
#include "sim_fixture.h"

namespace {

using namespace platform;
using simtest::SimTest;
using simtest::UiThread;

TEST_F(SimTest, PostedMessagesAreHandledInOrderByTheOwningThread) {
  UiThread ui([] { return make("ui"); });
  ASSERT_NE(ui.tid, current_thread_id());
  // Fifty posts from the test thread to a window owned by the UI thread, each carrying its index
  // as wparam so the order can be checked later.
  for (Wparam i = 0; i < 50; ++i) ASSERT_TRUE(post_message(ui.hwnd, kWmApp + 1, i).has_value());
  // Lets the UI thread drain its queue; until then nothing has been handled and the seen list
  // would be empty.
  ASSERT_TRUE(base::clock::run_until_idle());
  const auto got = simtest::seen(kWmApp + 1);
  ASSERT_EQ(got.size(), 50u);
  for (Wparam i = 0; i < 50; ++i) {
    EXPECT_EQ(got[i].wparam, i);
    EXPECT_EQ(got[i].thread_id, ui.tid);
  }
  // The per-thread log records posts as they were queued, independent of handling, so it must
  // match the handled list one for one.
  const auto log = sim::posted_messages(ui.tid);
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log[7].wparam, 7u);
  EXPECT_EQ(sim::posted_messages_to(ui.hwnd).size(), 50u);
}

// The order expected is: all posted messages first, then the quit, then a timer tick, however the
// calls were interleaved.
TEST_F(SimTest, RetrievalOrderPostedThenQuitThenOneCoalescedTimer) {
  const Hwnd h = make("w");
  ASSERT_EQ(set_timer(h, 7, 100).value(), 7u);
  ASSERT_TRUE(base::clock::advance(250));  // two and a half intervals: still one WM_TIMER
  ASSERT_TRUE(post_message(h, kWmApp, 1).has_value());
  // Posted between the two application messages, yet retrieved after both.
  post_quit_message(3);
  ASSERT_TRUE(post_message(h, kWmApp, 2).has_value());

  auto m1 = get_message();
  auto m2 = get_message();
  // Quit is reported with status 0 and carries the exit code from post_quit_message as wparam.
  auto quit = get_message();
  // Only one WM_TIMER is pending even though 250 ms covered two full intervals.
  auto tick = get_message();
  EXPECT_EQ(m1.status, 1);
  EXPECT_EQ(m1.msg.wparam, 1u);
  EXPECT_EQ(m2.msg.wparam, 2u);
  EXPECT_EQ(quit.status, 0);
  EXPECT_EQ(quit.msg.message, kWmQuit);
  EXPECT_EQ(quit.msg.wparam, 3u);
  EXPECT_EQ(tick.status, 1);
  EXPECT_EQ(tick.msg.message, kWmTimer);
  EXPECT_EQ(tick.msg.wparam, 7u);
  // The queue is empty now: the coalesced tick was the only timer message.
  EXPECT_FALSE(peek_message().has_value());

  // The next tick is a full interval after the last retrieval.
  ASSERT_TRUE(base::clock::advance(99));
  // The tick was retrieved at t=250, so the next one is due at 350; at 349 nothing is pending yet.
  EXPECT_FALSE(peek_message().has_value());
  ASSERT_TRUE(base::clock::advance(1));
  // kPmNoRemove leaves the tick queued, which is why the plain peek below still finds it.
  ASSERT_TRUE(peek_message(h, 0, 0, kPmNoRemove).has_value());
  EXPECT_EQ(peek_message()->message, kWmTimer);

  // Setting the same id re-arms it; KillTimer ends it.
  ASSERT_TRUE(set_timer(h, 7, 300).has_value());
  ASSERT_TRUE(base::clock::advance(200));
  EXPECT_FALSE(peek_message().has_value());
  ASSERT_TRUE(base::clock::advance(100));
  // A zero timeout returns at once; true shows the re-armed tick is already waiting.
  EXPECT_TRUE(wait_message(0));
  ASSERT_TRUE(kill_timer(h, 7).has_value());
  // Killing the timer also drops its pending tick, so nothing is left to peek.
  EXPECT_FALSE(peek_message().has_value());
  // A second kill of the same id fails because the timer no longer exists.
  EXPECT_EQ(kill_timer(h, 7).error().code, kErrorInvalidParameter);
}

// The UI thread waits for messages, so it takes each tick as it falls due and none are coalesced.
TEST_F(SimTest, TimerFiresInVirtualTimeOnAWaitingThread) {
  UiThread ui([] {
    const Hwnd h = make("ticker");
    EXPECT_TRUE(set_timer(h, 1, 500).has_value());
    return h;
  });
  const std::int64_t start = base::clock::steady_ms();
  // With a 500 ms interval, 1600 ms yields ticks at 500, 1000 and 1500: three in all.
  ASSERT_TRUE(base::clock::advance(1600));
  const auto ticks = simtest::seen(kWmTimer);
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_EQ(ticks[0].at_ms - start, 500);
  EXPECT_EQ(ticks[2].at_ms - start, 1500);
  EXPECT_EQ(ticks[0].thread_id, ui.tid);
}

TEST_F(SimTest, PostErrorsQuotaAndInjectedFailures) {
  const Hwnd h = make("w");
  // With a limit of 2, the third post is refused and is not logged.
  sim::set_queue_limit(2);
  ASSERT_TRUE(post_message(h, kWmApp).has_value());
  ASSERT_TRUE(post_message(h, kWmApp).has_value());
  auto full = post_message(h, kWmApp);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().code, kErrorNotEnoughQuota);
  EXPECT_EQ(full.error().call, "PostMessageW");
  EXPECT_EQ(sim::posted_messages(current_thread_id()).size(), 2u);

  // An unknown window handle and an unknown thread id fail with different error codes.
  EXPECT_EQ(post_message(Hwnd{0x7777770}, kWmApp).error().code, kErrorInvalidWindowHandle);
  EXPECT_EQ(post_thread_message(0xDEAD, kWmApp).error().code, kErrorInvalidThreadId);

  sim::set_queue_limit(100);
  // skip = 1 lets the first matching call through and fails only the second; the third succeeds
  // again.
  sim::fail_call("PostMessageW", kErrorAccessDenied, {.skip = 1});
  EXPECT_TRUE(post_message(h, kWmApp).has_value());
  EXPECT_EQ(post_message(h, kWmApp).error().code, kErrorAccessDenied);
  EXPECT_TRUE(post_message(h, kWmApp).has_value());

  // The injected failure makes one get_message return -1; the next call returns 1 because messages
  // posted earlier are still queued.
  sim::fail_call("GetMessageW", kErrorInvalidParameter);
  EXPECT_EQ(get_message().status, -1);
  EXPECT_EQ(get_message().status, 1);
}

TEST_F(SimTest, SendMessageTimeoutToAHungThreadTimesOutInVirtualTime) {
  // The hook answers kWmApp + 2 with 42 and leaves every other message to default handling.
  simtest::g_hook = [](Hwnd, std::uint32_t m, Wparam, Lparam) -> std::optional<Lresult> {
    if (m == kWmApp + 2) return 42;
    return std::nullopt;
  };
  UiThread ui([] { return make("ui"); });
  // A responsive thread answers from its own thread.
  EXPECT_EQ(send_message(ui.hwnd, kWmApp + 2).value(), 42);
  // The hook ran on the UI thread, not the sender's thread.
  EXPECT_EQ(simtest::seen(kWmApp + 2).back().thread_id, ui.tid);

  sim::set_thread_hung(ui.tid, true);
  // kSmtoAbortIfHung makes the send to a hung thread fail with a timeout.
  EXPECT_EQ(send_message_timeout(ui.hwnd, kWmApp + 2, 0, 0, kSmtoAbortIfHung, 5000).error().code, kErrorTimeout);

  std::int64_t waited = -1;
  SysResult<Lresult> answer = 0;
  // A normal send blocks until virtual time passes, so it runs on its own thread while the test
  // thread advances the clock.
  auto sender = base::spawn("sender", [&] {
    const std::int64_t t0 = base::clock::steady_ms();
    answer = send_message_timeout(ui.hwnd, kWmApp + 2, 0, 0, kSmtoNormal, 1000);
    waited = base::clock::steady_ms() - t0;
  });
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(base::clock::advance(1000));
  sender->join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, kErrorTimeout);
  // The wait is measured in virtual time and ends at exactly the 1000 ms timeout.
  EXPECT_EQ(waited, 1000);
  EXPECT_EQ(simtest::seen(kWmApp + 2).size(), 1u);  // the hung thread never ran it

  // Once it responds again, it answers.
  sim::set_thread_hung(ui.tid, false);
  // Clearing the hung flag lets the same send succeed within its timeout.
  EXPECT_EQ(send_message_timeout(ui.hwnd, kWmApp + 2, 0, 0, kSmtoNormal, 1000).value(), 42);
}

TEST_F(SimTest, WindowsOfOtherProcessesAnswerAtOnceUnlessHung) {
  const std::uint32_t pid = sim::add_process("explorer.exe");
  const std::uint32_t tid = sim::main_thread_of(pid);
  const Hwnd progman = sim::create_foreign_window(
      {tid, "Progman", "Program Manager", kWsVisible, 0, {0, 0, 1920, 1080}, {}, {},
       [](Hwnd, std::uint32_t m, Wparam, Lparam) -> Lresult { return m == 0x052C ? 1 : 0; }});
  // A responsive foreign window answers a send at once, with no clock advance needed.
  EXPECT_EQ(send_message_timeout(progman, 0x052C, 0xD, 1, kSmtoNormal, 1000).value(), 1);
  ASSERT_TRUE(post_message(progman, kWmApp).has_value());
  // Posts to a foreign window are logged under the thread that owns it.
  EXPECT_EQ(sim::posted_messages(tid).size(), 1u);

  sim::set_thread_hung(tid, true);
  std::int64_t waited = -1;
  SysResult<Lresult> answer = 0;
  auto sender = base::spawn("sender", [&] {
    const std::int64_t t0 = base::clock::steady_ms();
    answer = send_message_timeout(progman, 0x052C, 0xD, 1, kSmtoNormal, 700);
    waited = base::clock::steady_ms() - t0;
  });
  // As with a hung thread in this process, the sender waits the whole 700 virtual ms.
  ASSERT_TRUE(base::clock::advance(700));
  sender->join();
  EXPECT_EQ(answer.error().code, kErrorTimeout);
  EXPECT_EQ(waited, 700);
}

TEST_F(SimTest, SendsBetweenTwoThreadsDoNotDeadlock) {
  const Hwnd mine = make("mine");
  simtest::g_hook = [mine](Hwnd, std::uint32_t m, Wparam w, Lparam) -> std::optional<Lresult> {
    // kWmApp + 5 sends kWmApp + 6 back to the test thread's window and adds 1 to its answer;
    // kWmApp + 6 answers wparam times 10.
    if (m == kWmApp + 5) return send_message(mine, kWmApp + 6, w).value_or(-1) + 1;
    if (m == kWmApp + 6) return static_cast<Lresult>(w) * 10;
    return std::nullopt;
  };
  UiThread ui([] { return make("ui"); });
  // The UI thread's handler sends back to us while we wait in our send: we answer meanwhile.
  EXPECT_EQ(send_message(ui.hwnd, kWmApp + 5, 4).value(), 41);
  EXPECT_EQ(simtest::seen(kWmApp + 6).back().thread_id, current_thread_id());
}

TEST_F(SimTest, ParentDestroyedOnAnotherThreadDestroysOurChildOnItsOwnThread) {
  // A parent in another process (a shell restart).
  const std::uint32_t pid = sim::add_process("explorer.exe");
  const Hwnd worker = sim::create_foreign_window(
      {sim::main_thread_of(pid), "WorkerW", "", kWsVisible, 0, {0, 0, 1920, 1080}});
  UiThread host([&] { return make("host", {0, 0, 1920, 1080}, kWsChild | kWsVisible, worker); });
  const Hwnd grandchild_owner_thread = host.hwnd;
  // Destroying the foreign parent destroys the child on the host thread that owns it.
  sim::destroy_foreign_window(worker);
  ASSERT_TRUE(base::clock::run_until_idle());
  auto destroyed = simtest::seen(kWmDestroy);
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].hwnd, grandchild_owner_thread);
  EXPECT_EQ(destroyed[0].thread_id, host.tid);
  EXPECT_FALSE(is_window(host.hwnd));
  // No windows remain once the foreign parent and its child are gone.
  EXPECT_TRUE(sim::window_tree().empty());

  // A parent on another thread of this process.
  UiThread parent_thread([] { return make("parent"); });
  UiThread child_thread([&] { return make("child", {}, kWsChild | kWsVisible, parent_thread.hwnd); });
  // Closing the parent destroys both windows, each on its owner thread, parent first.
  ASSERT_TRUE(post_message(parent_thread.hwnd, kWmClose).has_value());  // DefWindowProc destroys it
  ASSERT_TRUE(base::clock::run_until_idle());
  destroyed = simtest::seen(kWmDestroy);
  // One destroy came from the first part, and this part adds the parent's and the child's: three
  // in all.
  ASSERT_EQ(destroyed.size(), 3u);
  EXPECT_EQ(destroyed[1].hwnd, parent_thread.hwnd);
  EXPECT_EQ(destroyed[1].thread_id, parent_thread.tid);
  EXPECT_EQ(destroyed[2].hwnd, child_thread.hwnd);
  EXPECT_EQ(destroyed[2].thread_id, child_thread.tid);
  EXPECT_FALSE(is_window(child_thread.hwnd));
}

TEST_F(SimTest, BroadcastsReachTopLevelWindowsOnly) {
  const auto mons = sim::set_monitors({{{0, 0, 1920, 1080}}, {{1920, 0, 3840, 1080}}});
  const Hwnd left = make("left", {0, 0, 100, 100});
  const Hwnd right = make("right", {2000, 0, 2100, 100}, 0);  // hidden top-level windows count too
  const Hwnd child = make("child", {0, 0, 10, 10}, kWsChild | kWsVisible, right);
  // A message-only window, which must get no broadcasts.
  make("msg", {}, 0, kHwndMessage);
  const std::uint32_t pid = sim::add_process("other.exe");
  const std::uint32_t other_tid = sim::main_thread_of(pid);
  sim::create_foreign_window({other_tid, "Other", "", kWsVisible, 0, {0, 0, 10, 10}});

  auto drain = [] {
    std::vector<std::pair<Hwnd, Wparam>> out;
    while (auto m = peek_message()) out.push_back({m->hwnd, m->wparam});
    return out;
  };
  sim::suspend();
  // Only the two top-level windows of this thread receive the suspend, the later-created one
  // first; the child and the message-only window receive nothing.
  EXPECT_EQ(drain(), (std::vector<std::pair<Hwnd, Wparam>>{{right, kPbtApmSuspend}, {left, kPbtApmSuspend}}));
  // The other process's top-level window gets its own copy in its thread's log.
  EXPECT_EQ(sim::posted_messages(other_tid).size(), 1u);
  sim::resume(true);
  // Resume puts two messages in the queue for each of the two top-level windows.
  EXPECT_EQ(drain().size(), 4u);

  const std::uint32_t taskbar_created = register_window_message("TaskbarCreated").value();
  EXPECT_GE(taskbar_created, 0xC000u);
  // The name is matched without regard to case, so the same id comes back.
  EXPECT_EQ(register_window_message("taskbarcreated").value(), taskbar_created);
  sim::broadcast(taskbar_created);
  EXPECT_EQ(drain().size(), 2u);

  // WM_DPICHANGED only to the top-level windows on that monitor; their children follow the new DPI.
  sim::dpi_change(mons[1], 144);
  auto m = peek_message();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->hwnd, right);
  EXPECT_EQ(m->message, kWmDpiChanged);
  // Both halves of wparam carry the new DPI: (144 << 16) | 144.
  EXPECT_EQ(m->wparam, (144u << 16) | 144u);
  // lparam points to a suggested rectangle, which here equals the window's current one.
  EXPECT_EQ(*reinterpret_cast<const Rect*>(m->lparam), (Rect{2000, 0, 2100, 100}));
  EXPECT_FALSE(peek_message().has_value());
  // The child takes the DPI of its top-level parent, while left on the first monitor keeps 96.
  EXPECT_EQ(get_dpi_for_window(child), 144u);
  EXPECT_EQ(get_dpi_for_window(left), 96u);
}

TEST_F(SimTest, PowerAndSessionNotificationsAfterRegistration) {
  const Hwnd h = make("events", {}, 0);
  ASSERT_TRUE(wts_register_session_notification(h, kNotifyForThisSession).has_value());
  auto reg = register_power_setting_notification(h, kGuidConsoleDisplayState);
  ASSERT_TRUE(reg.has_value());
  // The current state arrives at once.
  auto m = peek_message();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->message, kWmPowerBroadcast);
  EXPECT_EQ(m->wparam, kPbtPowerSettingChange);
  const auto* setting = reinterpret_cast<const PowerBroadcastSetting*>(m->lparam);
  EXPECT_EQ(setting->power_setting, kGuidConsoleDisplayState);
  EXPECT_EQ(setting->data_length, 4u);
  EXPECT_EQ(setting->data, 1u);

  sim::set_display_state(0);
  sim::lock_session();
  sim::unlock_session();
  // The display-state change comes first, then lock, then unlock, in the order they were
  // triggered.
  m = peek_message();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(reinterpret_cast<const PowerBroadcastSetting*>(m->lparam)->data, 0u);
  m = peek_message();
  EXPECT_EQ(m->message, kWmWtsSessionChange);
  EXPECT_EQ(m->wparam, kWtsSessionLock);
  EXPECT_EQ(peek_message()->wparam, kWtsSessionUnlock);

  sim::fail_call("WTSRegisterSessionNotification", kErrorAccessDenied);
  // Each injected failure makes the registration report an error.
  EXPECT_FALSE(wts_register_session_notification(h, kNotifyForThisSession).has_value());
  sim::fail_call("RegisterPowerSettingNotification", kErrorAccessDenied);
  EXPECT_FALSE(register_power_setting_notification(h, kGuidConsoleDisplayState).has_value());
  ASSERT_TRUE(unregister_power_setting_notification(*reg).has_value());
  sim::set_display_state(2);
  // After unregistering, a display-state change posts nothing.
  EXPECT_FALSE(peek_message().has_value());
}

}  // namespace
