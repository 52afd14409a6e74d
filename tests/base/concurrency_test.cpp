#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/cond.h"
#include "base/fatal.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/thread.h"
#include "base/virtual_clock_guard.h"

namespace {

TEST(Mutex, GuardUnwoundByFatalErrorPoisonsTheLock) {
  base::Mutex<int> m(1);
  EXPECT_FALSE(m.lock().poisoned());
  auto h = base::spawn("poisoner", [&] {
    auto g = m.lock();
    *g = 2;
    base::fatal("holder failed");
  });
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->join());
  EXPECT_TRUE(m.is_poisoned());
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);  // the data stays reachable for locks that are used anyway
}

TEST(Mutex, TryLockTellsBusyPoisonedAndAcquired) {
  base::Mutex<int> m;
  {
    auto held = m.lock();
    auto busy = m.try_lock();
    EXPECT_EQ(busy.status, base::Mutex<int>::TryStatus::Busy);
    EXPECT_FALSE(busy.guard.has_value());
  }
  EXPECT_EQ(m.try_lock().status, base::Mutex<int>::TryStatus::Acquired);
  try {
    auto g = m.lock();
    throw std::runtime_error("unwind");
  } catch (const std::exception&) {
  }
  auto poisoned = m.try_lock();
  EXPECT_EQ(poisoned.status, base::Mutex<int>::TryStatus::Poisoned);
  EXPECT_TRUE(poisoned.guard.has_value());
}

TEST(OnceCell, SetOnlyOnce) {
  base::OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("a"));
  EXPECT_FALSE(cell.set("b"));
  EXPECT_EQ(*cell.get(), "a");
  EXPECT_EQ(cell.get_or_init([] { return std::string("c"); }), "a");
}

TEST(Channel, OneShotTellsTimeoutFromClosed) {
  {
    auto [tx, rx] = base::oneshot<int>();
    auto r = rx.recv_timeout(10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), base::RecvError::Timeout);
    EXPECT_EQ(base::recv_error_text(r.error()), "timed out waiting on channel");
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(rx.recv_timeout(10).value(), 5);
  }
  {
    auto [tx, rx] = base::oneshot<int>();
    { auto dropped = std::move(tx); }
    auto r = rx.recv_timeout(1000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), base::RecvError::Disconnected);
    EXPECT_EQ(base::recv_error_text(r.error()), "channel is empty and sending half is closed");
  }
  {
    auto pair = base::oneshot<int>();
    auto tx = std::move(pair.first);
    { auto rx = std::move(pair.second); }
    EXPECT_FALSE(tx.send(1));  // the receiver has gone
  }
}

TEST(Channel, BoundedTrySendReportsFull) {
  auto [tx, rx] = base::channel<int>(2);
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  auto full = tx.try_send(3);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), base::TrySendError::Full);
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv().value(), 2);
}

TEST(Thread, SpawnKeepsTheFullLogicalName) {
  std::string seen;
  auto h = base::spawn("yib-wallpaper-host", [&] { seen = base::current_thread_name(); });
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->join());
  EXPECT_EQ(seen, "yib-wallpaper-host");
  auto names = base::spawned_names_for_testing();
  EXPECT_NE(std::find(names.begin(), names.end(), "yib-wallpaper-host"), names.end());
  auto big = base::spawn("big stack", [] {}, {.stack_size = 8 * 1024 * 1024});
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(big->join());
}

// Virtual time: the sleeper wakes exactly at its deadline and not before; the timed receive times out in
// virtual time although no real time passes.
TEST(VirtualClock, AdvanceWakesSleepersInDeadlineOrder) {
  base::clock::install_virtual(1'700'000'000'000);
  const std::int64_t t0 = base::clock::steady_ms();
  std::vector<int> order;
  std::mutex mu;
  auto a = base::spawn("sleep-300", [&] {
    base::clock::sleep_ms(300);
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(300);
  });
  auto b = base::spawn("sleep-100", [&] {
    base::clock::sleep_ms(100);
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(100);
  });
  ASSERT_TRUE(base::clock::run_until_idle());
  ASSERT_TRUE(base::clock::advance(99));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(order.empty());
  }
  ASSERT_TRUE(base::clock::advance(250));
  a->join();
  b->join();
  EXPECT_EQ(order, (std::vector<int>{100, 300}));
  EXPECT_EQ(base::clock::steady_ms() - t0, 349);
  EXPECT_EQ(base::clock::unix_ms(), 1'700'000'000'349);

  auto [tx, rx] = base::oneshot<int>();
  std::atomic<int> answer{0};
  auto c = base::spawn("receiver", [&, rx = std::move(rx)]() mutable {
    auto r = rx.recv_timeout(15'000);
    answer = r.has_value() ? 1 : (r.error() == base::RecvError::Timeout ? 2 : 3);
  });
  ASSERT_TRUE(base::clock::advance(14'999));
  EXPECT_EQ(answer.load(), 0);
  ASSERT_TRUE(base::clock::advance(1));
  c->join();
  EXPECT_EQ(answer.load(), 2);
}

// Delayed tasks wait on one shared thread and run when due, sooner ones first and equal moments in the order
// given, each under its own name; a fatal error ends only its task; the thread ends with the queue and the
// next task starts it again.
TEST(VirtualClock, LaterTasksShareOneThreadAndRunWhenDue) {
  base::clock::install_virtual(1'700'000'000'000);
  const auto later_threads = [] {
    const auto names = base::spawned_names_for_testing();
    return std::count(names.begin(), names.end(), "yib-later");
  };
  const auto threads_before = later_threads();
  std::vector<std::string> panics;  // the thread names the panic hook was given
  auto old_hook =
      base::exchange_panic_hook([&](const base::PanicInfo& info) { panics.emplace_back(info.thread_name); });
  const std::int64_t t0 = base::clock::steady_ms();
  std::mutex mu;
  std::vector<std::string> ran;
  auto task = [&](std::string label) {
    return [&, label] {
      std::lock_guard<std::mutex> lk(mu);
      ran.push_back(label + "@" + std::to_string(base::clock::steady_ms() - t0) + " " + base::current_thread_name());
    };
  };
  base::run_later(500, "b", task("b"));
  base::run_later(200, "a", task("a"));  // due sooner than the task the thread waits for
  base::run_later(500, "c", task("c"));
  base::run_later(300, "boom", [] { base::fatal("boom"); });
  ASSERT_TRUE(base::clock::advance(199));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(ran.empty());
  }
  ASSERT_TRUE(base::clock::advance(301));
  ASSERT_TRUE(base::clock::run_until_idle());
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(ran, (std::vector<std::string>{"a@200 a", "b@500 b", "c@500 c"}));
  }
  EXPECT_EQ(panics, (std::vector<std::string>{"boom"}));
  EXPECT_EQ(later_threads(), threads_before + 1);

  base::run_later(0, "d", task("d"));
  ASSERT_TRUE(base::clock::run_until_idle());
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(ran.back(), "d@500 d");
  }
  EXPECT_EQ(later_threads(), threads_before + 2);  // the first thread ended with its queue
  base::exchange_panic_hook(std::move(old_hook));
}

// The wake-up counter counts a thread that slept or waited to its deadline, by thread name; a wait ended by
// a wake, and a wait whose deadline had passed before it began, count nothing.
TEST(VirtualClock, WakeUpsCountTimedWakesOnly) {
  base::clock::install_virtual(1'700'000'000'000);
  auto count_of = [](std::string_view name) {
    for (const auto& t : base::clock::wake_ups_by_thread()) {
      if (t.thread == name) return t.count;
    }
    return std::int64_t{0};
  };
  const std::int64_t before = base::clock::wake_ups();
  base::WakeSignal signal;
  std::atomic<int> woken{0};
  auto sleeper = base::spawn("wake-sleeper", [] {
    for (int i = 0; i < 3; ++i) base::clock::sleep_ms(1000);
  });
  auto waiter = base::spawn("wake-waiter", [&] {
    if (signal.wait_until(base::clock::kNoDeadline)) ++woken;
    if (!signal.wait_until(base::clock::steady_ms())) ++woken;  // already due: no wait, no wake-up
  });
  ASSERT_TRUE(base::clock::run_until_idle());
  ASSERT_TRUE(base::clock::advance(2500));
  EXPECT_EQ(count_of("wake-sleeper"), 2);
  EXPECT_EQ(count_of("wake-waiter"), 0);
  signal.wake();
  waiter->join();
  EXPECT_EQ(woken.load(), 2);
  ASSERT_TRUE(base::clock::advance(500));
  sleeper->join();
  EXPECT_EQ(count_of("wake-sleeper"), 3);
  EXPECT_EQ(count_of("wake-waiter"), 0);
  EXPECT_EQ(base::clock::wake_ups() - before, 3);
}

// Threads that began waiting under the real clock (a thread of the whole process, started before a test put
// in the virtual clock) count as idle once it is in, and a timed wait keeps the time it had left, in
// virtual time: neither holds back an advance.
TEST(VirtualClock, TakesOverWaitsThatBeganUnderTheRealClock) {
  base::clock::uninstall_virtual();
  std::mutex mu;
  base::CondVar cv;
  int waiting = 0;
  bool go = false;
  std::atomic<int> untimed{0};
  std::atomic<int> timed{0};
  auto release = [&] {
    {
      std::lock_guard<std::mutex> lk(mu);
      go = true;
    }
    cv.notify_all();
  };
  // Let both go on a failed assertion too, before their handles join them.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  };
  auto a = base::spawn("real-untimed", [&] {
    std::unique_lock<std::mutex> lk(mu);
    ++waiting;
    cv.wait(lk, [&] { return go; });
    untimed = 1;
  });
  auto b = base::spawn("real-timed", [&] {
    std::unique_lock<std::mutex> lk(mu);
    ++waiting;
    timed = cv.wait_for(lk, 60'000, [&] { return go; }) ? 1 : 2;
  });
  const Release release_at_end{release};
  for (;;) {  // both hold the lock until their wait lets it go
    std::lock_guard<std::mutex> lk(mu);
    if (waiting == 2) break;
  }
  const base::clock::VirtualClockGuard clock(1'700'000'000'000);
  ASSERT_TRUE(base::clock::run_until_idle(std::chrono::seconds(5)));
  ASSERT_TRUE(base::clock::advance(50'000, std::chrono::seconds(5)));
  EXPECT_EQ(timed.load(), 0);
  ASSERT_TRUE(base::clock::advance(10'000, std::chrono::seconds(5)));
  b->join();
  EXPECT_EQ(timed.load(), 2);
  EXPECT_EQ(untimed.load(), 0);
  release();
  a->join();
  EXPECT_EQ(untimed.load(), 1);
}

}  // namespace
