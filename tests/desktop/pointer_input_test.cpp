// The input threads on the simulated input path: the queue's rules, the raw mouse observer with its short
// and foreign packets, the hook and raw input in either order with a region that turns stale between them,
// and the hook that Windows removes after a late callback and the liveness check installs again.
#include "base/thread.h"
#include "desktop/raw_input.h"
#include "pointer_fixture.h"

namespace pointertest {
namespace {

using desktop::PointerEvent;
using desktop::PointerQueueState;

TEST(PointerEventQueue, FoldsMovesKeepsStateChangesInOrderAndTurnsAnOverflowIntoOneRelease) {
  PointerQueueState q;
  desktop::push_pointer_event(q, 1, 1, 0);
  desktop::push_pointer_event(q, 2, 2, 0);
  EXPECT_TRUE(q.events.empty());
  EXPECT_EQ(q.pending_move.x, 2);
  EXPECT_EQ(q.pending_move.state, 0);
  desktop::push_pointer_event(q, 3, 3, 1);  // a press drops the unsent move
  EXPECT_EQ(q.pending_move.state, 2);
  desktop::push_pointer_event(q, 3, 3, 1);  // no change of state: ignored
  desktop::push_pointer_event(q, 4, 4, 2);  // the hook captured the press raw input queued: it takes its place
  EXPECT_EQ(q.events, (std::deque<PointerEvent>{{4, 4, 2, true}}));
  desktop::push_pointer_event(q, 5, 5, 3);
  EXPECT_EQ(q.events.back(), (PointerEvent{5, 5, 3, false}));

  // The captured press arrives after the pump already took raw input's press: it is queued behind.
  PointerQueueState r;
  desktop::push_pointer_event(r, 1, 1, 1);
  r.events.clear();
  desktop::push_pointer_event(r, 2, 2, 0);
  desktop::push_pointer_event(r, 1, 1, 2);
  EXPECT_EQ(r.events, (std::deque<PointerEvent>{{1, 1, 2, true}}));
  EXPECT_EQ(r.pending_move.state, 2);

  // A stalled pump: the 129th state change empties the queue and leaves a single release at its point.
  PointerQueueState o;
  for (int i = 0; i < 128; ++i) desktop::push_pointer_event(o, i, i, i % 2 == 0 ? 1 : 3);
  ASSERT_EQ(o.events.size(), 128u);
  desktop::push_pointer_event(o, 999, 998, 1);
  EXPECT_EQ(o.events, (std::deque<PointerEvent>{{999, 998, 3, false}}));
  EXPECT_FALSE(o.down);
  desktop::push_pointer_event(o, 7, 7, 1);
  EXPECT_EQ(o.events.size(), 2u) << "later ones queue up behind it";
}

// The hook thread and the raw-input thread of the program, on threads of the test that end with WM_QUIT.
class PointerThreadsTest : public PointerTest {
 protected:
  void SetUp() override {
    PointerTest::SetUp();
    (void)desktop::publish_pointer_event_queue();
  }
  void TearDown() override {
    if (hook_thread_) (void)post_thread_message(hook_thread_, kWmQuit);
    if (raw_thread_) (void)post_thread_message(raw_thread_, kWmQuit);
    for (auto* t : {&hook_, &raw_}) {
      if (t->joinable()) t->join();
    }
    PointerTest::TearDown();
  }

  void start_hook() {
    hook_ = base::spawn("yib-mouse-hook", [] { desktop::mouse_hook_thread(); }).value();
    base::clock::run_until_idle();
    hook_thread_ = desktop::pointer_capture_state().hook_thread_id.load();
    ASSERT_TRUE(desktop::pointer_capture_state().hook_installed.load());
  }
  void start_raw() {
    auto [tx, rx] = base::oneshot<base::Result<void>>();
    raw_ = base::spawn("yib-raw-input", [tx = std::move(tx)]() mutable { desktop::raw_input_thread(std::move(tx)); }).value();
    auto report = rx.recv_timeout(1000);
    ASSERT_TRUE(report && *report);
    raw_thread_ = sim::thread_of(find_window_ex(kHwndMessage, {}, std::string(desktop::kRawMouseObserverClass)));
  }
  static void inject(std::uint32_t message, Point pt, sim::RawVariant raw = sim::RawVariant::Mouse) {
    sim::MouseEvent e;
    e.message = message;
    e.pt = pt;
    e.raw = raw;
    sim::inject_mouse(e);
    base::clock::run_until_idle();
  }

  base::JoinHandle hook_;
  base::JoinHandle raw_;
  std::uint32_t hook_thread_ = 0;
  std::uint32_t raw_thread_ = 0;
};

TEST_F(PointerThreadsTest, RawInputIgnoresShortAndForeignPacketsAndQueuesPressMoveAndRelease) {
  start_raw();
  inject(kWmLButtonDown, {10, 10}, sim::RawVariant::Short);
  inject(kWmLButtonDown, {10, 10}, sim::RawVariant::Keyboard);
  EXPECT_TRUE(take_events().empty());
  EXPECT_FALSE(desktop::pointer_capture_state().pressed.load());

  inject(kWmLButtonDown, {20, 20});  // moved from (10, 10) and pressed: the press first, then the move
  {
    desktop::PointerEventQueue* q = desktop::pointer_event_queue();
    std::lock_guard<std::mutex> lk(q->mu);
    EXPECT_EQ(q->st.pending_move.state, 1) << "the move came after the press, with the button down";
  }
  inject(kWmLButtonUp, {20, 20});
  EXPECT_EQ(take_events(), (std::vector<PointerEvent>{{20, 20, 1, true}, {20, 20, 3, false}}));
}

// Every order of hook and raw input, with the region turning stale or fresh between the two: exactly one press
// reaches the queue for each physical press.
TEST_F(PointerThreadsTest, HookAndRawInputInEitherOrderNeverLoseOrDoubleAPress) {
  const auto a = pond({100, 100, 900, 700});
  desktop::pointer_capture_start_for_testing(hwnd_of(a));
  start_hook();
  start_raw();
  struct Case {
    sim::RawOrder order;
    bool fresh_first;  // the region is fresh for the first of the two and stale for the second, or the reverse
  } cases[] = {{sim::RawOrder::HooksFirst, true}, {sim::RawOrder::HooksFirst, false},
               {sim::RawOrder::RawFirst, true}, {sim::RawOrder::RawFirst, false}};
  for (const Case& c : cases) {
    const bool hooks_first = c.order == sim::RawOrder::HooksFirst;
    SCOPED_TRACE(std::string(hooks_first ? "hooks first" : "raw first") + (c.fresh_first ? ", fresh then stale" : ", stale then fresh"));
    base::clock::advance(700);
    sim::set_raw_input_order(c.order);
    if (c.fresh_first) report(a, R"([{"x":200,"y":200,"w":100,"h":100}])");
    // The second of the two waits (its thread retrieves nothing) until the region has changed.
    const std::uint32_t second = hooks_first ? raw_thread_ : hook_thread_;
    sim::set_thread_hung(second, true);
    sim::inject_mouse({kWmLButtonDown, {250, 250}});
    base::clock::run_until_idle();
    if (c.fresh_first) {
      base::clock::advance(600);
    } else {
      report(a, R"([{"x":200,"y":200,"w":100,"h":100}])");
    }
    sim::set_thread_hung(second, false);
    base::clock::run_until_idle();
    inject(kWmLButtonUp, {250, 250});
    const std::vector<PointerEvent> events = take_events();
    const auto presses = std::count_if(events.begin(), events.end(), [](const PointerEvent& e) { return e.down; });
    EXPECT_EQ(presses, 1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, desktop::kPointerRelease);
    ASSERT_TRUE(sim::hook_reports().empty()) << "no callback came too late";
  }
}

TEST_F(PointerThreadsTest, AHookRemovedForALateCallbackIsInstalledAgainAndCapturesAgain) {
  const auto a = pond({100, 100, 900, 700});
  desktop::pointer_capture_start_for_testing(hwnd_of(a));
  start_hook();
  start_raw();
  sim::set_low_level_hook_timeout(200);
  ASSERT_EQ(sim::low_level_hooks().size(), 1u);

  // The hook thread stops retrieving messages: the next callback comes too late and Windows removes it.
  sim::set_thread_hung(hook_thread_, true);
  sim::inject_mouse({kWmLButtonDown, {150, 150}});
  base::clock::advance(250);
  sim::set_thread_hung(hook_thread_, false);
  inject(kWmLButtonUp, {150, 150});
  ASSERT_EQ(sim::hook_reports().size(), 1u);
  EXPECT_TRUE(sim::hook_reports()[0].removed);
  EXPECT_TRUE(sim::low_level_hooks().empty());

  // Raw input keeps seeing presses the hook does not: within two checks the hook is back, logged once.
  inject(kWmLButtonDown, {150, 150});
  inject(kWmLButtonUp, {150, 150});
  base::clock::advance(2 * desktop::kHookLivenessIntervalMs + 10);
  EXPECT_EQ(sim::low_level_hooks().size(), 1u);
  EXPECT_EQ(count_logged("warn pointer_capture hook_lost"), 1);
  base::clock::advance(3 * desktop::kHookLivenessIntervalMs);
  EXPECT_EQ(count_logged("warn pointer_capture hook_lost"), 1);

  (void)take_events();
  report(a, R"([{"x":200,"y":200,"w":100,"h":100}])");
  inject(kWmLButtonDown, {250, 250});
  inject(kWmLButtonUp, {250, 250});
  EXPECT_EQ(take_events(), (std::vector<PointerEvent>{{250, 250, 2, true}, {250, 250, 3, false}}));
  EXPECT_TRUE(sim::input_records().back().swallowed);
}

}  // namespace
}  // namespace pointertest
