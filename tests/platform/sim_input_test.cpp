// Simulated input: low-level hooks on their installing threads, the hook time limit, the order between
// hooks and raw input, raw input data, cursor and keys, WinEvents.
#include <atomic>
#include <cstring>

#include "platform/input.h"
#include "platform/sim/input_control.h"
#include "sim_fixture.h"

namespace {

using namespace simtest;

// What the hook procedures saw.
struct HookCall {
  int which = 0;  // 1 or 2: the hook procedure
  std::uint32_t thread_id = 0;
  std::uint32_t message = 0;
  MsllHookStruct info;
  std::size_t raw_posted_before = 0;  // WM_INPUT posted to the raw window when the hook ran
};
std::mutex g_calls_mu;
std::vector<HookCall> g_calls;
// Indexed by `which`: the value each hook procedure returns for an event it does not pass on.
std::atomic<Lresult> g_answer[3];
// Indexed by `which`: how long that hook's next call sleeps; exchange(0) makes each delay apply to
// one call only.
std::atomic<std::int64_t> g_delay_ms[3];
// Zero while no raw window exists, and hook_body then leaves raw_posted_before at 0.
std::atomic<std::uintptr_t> g_raw_window{0};

// Records the call before any delay, so a hook that answers too late still shows in calls(). A
// negative code is passed on through call_next_hook_ex, as the hook contract requires; otherwise
// the configured answer is returned.
Lresult hook_body(int which, int code, Wparam wparam, Lparam lparam) {
  const auto* info = reinterpret_cast<const MsllHookStruct*>(lparam);
  HookCall call{which, current_thread_id(), static_cast<std::uint32_t>(wparam), *info, 0};
  // Counting WM_INPUT already posted to the raw window shows whether raw input was handled before
  // or after this hook.
  if (g_raw_window) call.raw_posted_before = sim::posted_messages_to(Hwnd{g_raw_window}).size();
  {
    std::lock_guard<std::mutex> lk(g_calls_mu);
    g_calls.push_back(call);
  }
  if (const std::int64_t d = g_delay_ms[which].exchange(0)) base::clock::sleep_ms(d);
  if (code < 0) return call_next_hook_ex({}, code, wparam, lparam);
  return g_answer[which].load();
}
Lresult hook1(int code, Wparam w, Lparam l) { return hook_body(1, code, w, l); }
Lresult hook2(int code, Wparam w, Lparam l) { return hook_body(2, code, w, l); }

// Returns a copy taken under the lock, since hook threads may still append.
std::vector<HookCall> calls() {
  std::lock_guard<std::mutex> lk(g_calls_mu);
  return g_calls;
}

class SimInputTest : public SimTest {
 protected:
  // Also called at the start of each case in the table-driven tests, so every case gets a fresh
  // scene, clock, call log and answers.
  void SetUp() override {
    SimTest::SetUp();
    std::lock_guard<std::mutex> lk(g_calls_mu);
    g_calls.clear();
    for (int i = 0; i < 3; ++i) {
      g_answer[i] = 0;
      g_delay_ms[i] = 0;
    }
    g_raw_window = 0;
  }

  // A thread that installs a low-level hook and pumps; with `pause_ms` it stops pumping for that long
  // (its window's procedure sleeps on a posted message).
  static std::unique_ptr<UiThread> hook_thread(HookProc proc, Hhook* out, std::int64_t pause_ms = 0) {
    // The hook is installed on the new thread, so its procedure runs there; the thread's window is
    // message-only (parent kHwndMessage).
    auto t = std::make_unique<UiThread>([proc, out] {
      *out = set_windows_hook_ex(kWhMouseLl, proc).value();
      return make("hook owner", {}, 0, kHwndMessage);
    });
    // g_hook is global, so the pause applies to any recording window receiving kWmApp + 1; only
    // this thread's window is sent that message. run_until_idle lets the thread take it and start
    // sleeping before the test injects input.
    if (pause_ms) {
      g_hook = [pause_ms](Hwnd, std::uint32_t msg, Wparam, Lparam) -> std::optional<Lresult> {
        if (msg != kWmApp + 1) return std::nullopt;
        base::clock::sleep_ms(pause_ms);
        return 0;
      };
      EXPECT_TRUE(post_message(t->hwnd, kWmApp + 1).has_value());
      base::clock::run_until_idle();
    }
    return t;
  }
  // A thread whose message-only window takes raw mouse input.
  static std::unique_ptr<UiThread> raw_thread() {
    // Registered with kRidevInputSink so WM_INPUT reaches this window even when no window of the
    // program is in the foreground.
    auto t = std::make_unique<UiThread>([] {
      const Hwnd h = make("raw", {}, 0, kHwndMessage);
      EXPECT_TRUE(register_raw_input_devices({{1, 2, kRidevInputSink, h}}).has_value());
      return h;
    });
    // Published so hook_body can count the WM_INPUT messages posted to this window.
    g_raw_window = t->hwnd.raw;
    return t;
  }
  // Runs until idle after injecting, so hooks, the target window and raw input have all finished
  // before the test reads records.
  static void inject(std::uint32_t message, Point pt, std::int16_t wheel = 0, sim::RawVariant raw = sim::RawVariant::Mouse) {
    sim::MouseEvent ev;
    ev.message = message;
    ev.pt = pt;
    ev.wheel_delta = wheel;
    ev.raw = raw;
    sim::inject_mouse(ev);
    base::clock::run_until_idle();
  }
};

TEST_F(SimInputTest, HooksRunOnTheirThreadNewestFirstAndSwallowForTheTarget) {
  const Hwnd desktop_window = make("under the point", {0, 0, 500, 500});
  Hhook h1, h2;
  auto t1 = hook_thread(hook1, &h1);
  auto t2 = hook_thread(hook2, &h2);
  // The hook installed last comes first in the chain.
  EXPECT_EQ(sim::low_level_hooks(), (std::vector<Hhook>{h2, h1}));

  inject(kWmLButtonDown, {10, 20});
  auto seen_calls = calls();
  ASSERT_EQ(seen_calls.size(), 2u);
  EXPECT_EQ(seen_calls[0].which, 2);
  // Each hook ran on the thread that installed it, newest first.
  EXPECT_EQ(seen_calls[0].thread_id, t2->tid);
  EXPECT_EQ(seen_calls[1].which, 1);
  EXPECT_EQ(seen_calls[1].thread_id, t1->tid);
  EXPECT_EQ(seen_calls[1].message, kWmLButtonDown);
  EXPECT_EQ(seen_calls[1].info.pt, (Point{10, 20}));
  // The hook's time field is the virtual steady clock truncated to 32 bits.
  EXPECT_EQ(seen_calls[1].info.time, static_cast<std::uint32_t>(base::clock::steady_ms()));

  g_answer[2] = 1;  // the newest swallows: the older hook and the window never see the event
  inject(kWmMouseWheel, {30, 40}, -120);
  seen_calls = calls();
  ASSERT_EQ(seen_calls.size(), 3u);
  EXPECT_EQ(seen_calls[2].which, 2);
  // The wheel delta sits in the high 16 bits of mouse_data: -120 read back from there.
  EXPECT_EQ(static_cast<std::int16_t>(seen_calls[2].info.mouse_data >> 16), -120);
  const auto records = sim::input_records();
  ASSERT_EQ(records.size(), 2u);
  // The target is the window under the point; the first event was not swallowed, so it got there.
  EXPECT_EQ(records[0].target, desktop_window);
  EXPECT_FALSE(records[0].swallowed);
  EXPECT_TRUE(records[1].swallowed);
  // Hook 2 swallowed, so hook 1 was never called for this event.
  EXPECT_EQ(records[1].hooks_called, (std::vector<Hhook>{h2}));

  EXPECT_TRUE(unhook_windows_hook_ex(h2).has_value());
  // A hook can be removed once; a second unhook fails with an invalid hook handle.
  EXPECT_EQ(unhook_windows_hook_ex(h2).error().code, kErrorInvalidHookHandle);
  inject(kWmLButtonUp, {30, 40});
  // With h2 gone, hook 1 alone sees the next event.
  EXPECT_EQ(calls().back().which, 1);
}

// A late hook call passes the event on; the hook is removed after the allowed overruns and never called
// again. A thread that does not pump is late as well.
TEST_F(SimInputTest, LateHooksAreRemovedSilently) {
  struct Case {
    std::string name;
    std::int64_t pause_ms;   // the hook thread does not pump for this long after installing
    std::int64_t delay_ms;   // the hook's first call takes this long
    int overruns_allowed;
    std::vector<bool> removed;  // per late call
  };
  const std::vector<Case> cases = {
      {"slow hook", 0, 1500, 1, {true}},
      {"not pumping", 5000, 0, 1, {true}},
      {"second overrun removes", 0, 1500, 2, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Each call has 1000 on the virtual clock to answer; `overruns_allowed` late calls remove the
    // hook.
    sim::set_low_level_hook_timeout(1000, c.overruns_allowed);
    Hhook h;
    auto t = hook_thread(hook1, &h, c.pause_ms);
    for (std::size_t i = 0; i < c.removed.size(); ++i) {
      g_delay_ms[1] = c.delay_ms;
      g_answer[1] = 1;  // would swallow, but the answer comes too late
      const std::int64_t t0 = base::clock::steady_ms();
      inject(kWmLButtonDown, {5, 5});
      // Lets the time limit pass; the event then goes on unswallowed although the hook's answer
      // would be 1.
      base::clock::advance(1000);
      auto records = sim::input_records();
      ASSERT_EQ(records.size(), i + 1);
      EXPECT_FALSE(records.back().swallowed);
      EXPECT_EQ(records.back().hooks_called, (std::vector<Hhook>{h}));
      const auto reports = sim::hook_reports();
      ASSERT_EQ(reports.size(), i + 1);
      EXPECT_EQ(reports.back().hook, h);
      EXPECT_EQ(reports.back().thread_id, t->tid);
      EXPECT_EQ(reports.back().removed, c.removed[i]);
      // Advances to t0 + 5000, e.g. by 4000 when injecting took no virtual time, so the 1500 sleep
      // or the 5000 pause has ended and the hook is idle before the next round.
      base::clock::advance(5000 - (base::clock::steady_ms() - t0));
    }
    const std::size_t calls_before = calls().size();
    inject(kWmLButtonUp, {5, 5});
    base::clock::advance(100);
    // After removal the hook is not called for new input and is no longer listed, and unhooking it
    // fails.
    EXPECT_EQ(calls().size(), calls_before);
    EXPECT_TRUE(sim::low_level_hooks().empty());
    EXPECT_EQ(unhook_windows_hook_ex(h).error().code, kErrorInvalidHookHandle);
    // Stops the hook thread before the next case's SetUp.
    t.reset();
  }
}

TEST_F(SimInputTest, OrderBetweenHooksAndRawInput) {
  struct Case {
    sim::RawOrder order;
    bool raw_sees_swallowed;
    Lresult hook_answer;
    std::size_t raw_before_hook;  // WM_INPUT already posted when the hook ran
    std::size_t raw_total;
  };
  // With HooksFirst, WM_INPUT follows the hook, and a swallowed event reaches raw input only when
  // raw input sees swallowed events; with RawFirst, WM_INPUT is posted before the hook runs,
  // whatever it answers.
  const std::vector<Case> cases = {
      {sim::RawOrder::HooksFirst, true, 0, 0, 1},
      {sim::RawOrder::HooksFirst, true, 1, 0, 1},
      {sim::RawOrder::HooksFirst, false, 1, 0, 0},
      {sim::RawOrder::HooksFirst, false, 0, 0, 1},
      {sim::RawOrder::RawFirst, false, 1, 1, 1},
      {sim::RawOrder::RawFirst, true, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.order == sim::RawOrder::RawFirst ? "raw first" : "hooks first")
                                      << " sees_swallowed=" << c.raw_sees_swallowed << " answer=" << c.hook_answer);
    SetUp();
    sim::set_raw_input_order(c.order);
    sim::set_raw_input_sees_swallowed(c.raw_sees_swallowed);
    auto raw = raw_thread();
    Hhook h;
    auto t = hook_thread(hook1, &h);
    g_answer[1] = c.hook_answer;
    inject(kWmLButtonDown, {100, 100});
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].raw_posted_before, c.raw_before_hook);
    const auto posted = sim::posted_messages_to(raw->hwnd);
    EXPECT_EQ(posted.size(), c.raw_total);
    // The event counts as swallowed exactly when the hook answered nonzero.
    EXPECT_EQ(sim::input_records().at(0).swallowed, c.hook_answer != 0);
    const auto inputs = seen(kWmInput);
    EXPECT_EQ(inputs.size(), c.raw_total);
    // Every WM_INPUT was handled on the raw window's own thread.
    for (const auto& s : inputs) EXPECT_EQ(s.thread_id, raw->tid);
    t.reset();
    raw.reset();
  }
}

TEST_F(SimInputTest, RawInputData) {
  auto raw = raw_thread();
  inject(kWmMouseMove, {100, 50});
  inject(kWmLButtonDown, {110, 40});
  inject(kWmMouseWheel, {110, 40}, 240);
  inject(kWmLButtonUp, {110, 40}, 0, sim::RawVariant::Short);
  inject(kWmLButtonUp, {110, 40}, 0, sim::RawVariant::Keyboard);
  const auto posted = sim::posted_messages_to(raw->hwnd);
  ASSERT_EQ(posted.size(), 5u);
  for (const auto& p : posted) {
    EXPECT_EQ(p.message, kWmInput);
    EXPECT_EQ(p.wparam, kRimInputSink);  // no window of ours is in the foreground
  }
  // Pre-filling header.size with a sentinel shows the size the call actually wrote, e.g. 40 for
  // the Short variant.
  auto read = [](Lparam handle) {
    RawInput in;
    in.header.size = 0xABAB;
    auto n = get_raw_input_data(handle, &in, sizeof in);
    return std::pair{n, in};
  };
  auto [n0, move] = read(posted[0].lparam);
  // A full record reads as 48 bytes here.
  EXPECT_EQ(n0.value(), 48u);
  EXPECT_EQ(move.header.type, kRimTypeMouse);
  EXPECT_EQ(move.mouse.flags, kMouseMoveRelative);
  EXPECT_EQ(move.mouse.last_x, 100);
  EXPECT_EQ(move.mouse.last_y, 50);
  auto [n1, down] = read(posted[1].lparam);
  EXPECT_EQ(n1.value(), 48u);
  EXPECT_EQ(down.mouse.button_flags, kRiMouseLeftButtonDown);
  // Relative to the previous point: (110, 40) after (100, 50) gives 110 − 100 = 10 and 40 − 50 =
  // −10.
  EXPECT_EQ(down.mouse.last_x, 10);
  EXPECT_EQ(down.mouse.last_y, -10);
  auto [n2, wheel] = read(posted[2].lparam);
  EXPECT_EQ(n2.value(), 48u);
  EXPECT_EQ(wheel.mouse.button_flags, kRiMouseWheel);
  EXPECT_EQ(static_cast<std::int16_t>(wheel.mouse.button_data), 240);
  auto [n3, short_read] = read(posted[3].lparam);
  // The Short variant yields a 40-byte record and says so in its header.
  EXPECT_EQ(n3.value(), 40u);
  EXPECT_EQ(short_read.header.size, 40u);
  auto [n4, keyboard] = read(posted[4].lparam);
  EXPECT_EQ(n4.value(), 48u);
  EXPECT_EQ(keyboard.header.type, kRimTypeKeyboard);

  // A null buffer asks for the size alone.
  EXPECT_EQ(get_raw_input_data(posted[0].lparam, nullptr, 0).value(), 48u);
  RawInput small;
  // 24 bytes is too small for the record.
  EXPECT_EQ(get_raw_input_data(posted[0].lparam, &small, 24).error().code, kErrorInsufficientBuffer);
  // A handle that names no raw input record is refused.
  EXPECT_EQ(get_raw_input_data(12345, &small, sizeof small).error().code, kErrorInvalidHandle);
  sim::fail_call("GetRawInputData", kErrorInvalidParameter);
  EXPECT_FALSE(get_raw_input_data(posted[0].lparam, &small, sizeof small).has_value());

  // Without RIDEV_INPUTSINK raw input arrives only while a window of this program is in the foreground.
  ASSERT_TRUE(register_raw_input_devices({{1, 2, 0, raw->hwnd}}).has_value());
  inject(kWmMouseMove, {1, 1});
  // Without the sink flag and with no window of ours in the foreground, nothing new was posted.
  EXPECT_EQ(sim::posted_messages_to(raw->hwnd).size(), 5u);
  sim::set_foreground(raw->hwnd);
  inject(kWmMouseMove, {2, 2});
  ASSERT_EQ(sim::posted_messages_to(raw->hwnd).size(), 6u);
  // In the foreground, wparam is kRimInput instead of kRimInputSink.
  EXPECT_EQ(sim::posted_messages_to(raw->hwnd).back().wparam, kRimInput);

  sim::fail_call("RegisterRawInputDevices", kErrorAccessDenied);
  EXPECT_EQ(register_raw_input_devices({{1, 2, kRidevInputSink, raw->hwnd}}).error().code, kErrorAccessDenied);
  // A window handle that names no window is refused.
  EXPECT_EQ(register_raw_input_devices({{1, 2, kRidevInputSink, Hwnd{0x999990}}}).error().code,
            kErrorInvalidWindowHandle);
}

TEST_F(SimInputTest, CursorAndKeys) {
  sim::set_cursor_pos({7, 8});
  EXPECT_EQ(get_cursor_pos().value(), (Point{7, 8}));
  inject(kWmLButtonDown, {300, 200});
  // Injected input moves the cursor to the event's point.
  EXPECT_EQ(get_cursor_pos().value(), (Point{300, 200}));
  // A negative key state means the key is down.
  EXPECT_LT(get_async_key_state(kVkLButton), 0);
  inject(kWmLButtonUp, {300, 200});
  EXPECT_EQ(get_async_key_state(kVkLButton), 0);

  sim::set_key_state(kVkControl, true);
  sim::set_key_state('A', true);
  EXPECT_LT(get_async_key_state(kVkControl), 0);
  EXPECT_LT(get_async_key_state('A'), 0);
  EXPECT_EQ(get_async_key_state('B'), 0);
  EXPECT_EQ(get_async_key_state(0), 0);
  // Codes no key holds, such as 0 or 999, read as not pressed.
  EXPECT_EQ(get_async_key_state(999), 0);
  sim::set_key_state('A', false);
  EXPECT_EQ(get_async_key_state('A'), 0);

  // times = -1 keeps failing every call until clear_failures.
  sim::fail_call("GetCursorPos", kErrorAccessDenied, {.times = -1});  // the secure desktop
  EXPECT_EQ(get_cursor_pos().error().code, kErrorAccessDenied);
  sim::clear_failures();

  sim::fail_call("SetWindowsHookExW", kErrorAccessDenied);
  EXPECT_FALSE(set_windows_hook_ex(kWhMouseLl, hook1).has_value());
  // Apart from the injected failure, hook type 13 is refused with invalid parameter.
  EXPECT_EQ(set_windows_hook_ex(13, hook1).error().code, kErrorInvalidParameter);
}

struct EventCall {
  std::uint32_t event = 0;
  Hwnd hwnd;
  std::int32_t id_object = 0;
  std::int32_t id_child = 0;
  std::uint32_t time = 0;
  std::uint32_t thread_id = 0;
};
std::mutex g_events_mu;
std::vector<EventCall> g_events;
// Records which thread the callback ran on, to check that WinEvents are delivered on the thread
// that set the hook.
void on_event(Hwineventhook, std::uint32_t event, Hwnd hwnd, std::int32_t obj, std::int32_t child, std::uint32_t,
              std::uint32_t time) {
  std::lock_guard<std::mutex> lk(g_events_mu);
  g_events.push_back({event, hwnd, obj, child, time, current_thread_id()});
}

TEST_F(SimInputTest, WinEventsReachHooksWhoseRangeHoldsThem) {
  {
    std::lock_guard<std::mutex> lk(g_events_mu);
    g_events.clear();
  }
  Hwineventhook system_hook, location_hook;
  UiThread hooks([&] {
    // The system hook covers the range from foreground to minimize end; the location hook covers a
    // single event.
    system_hook = set_win_event_hook(kEventSystemForeground, kEventSystemMinimizeEnd, on_event).value();
    location_hook = set_win_event_hook(kEventObjectLocationChange, kEventObjectLocationChange, on_event).value();
    return make("hook owner", {}, 0, kHwndMessage);
  });
  const Hwnd app = make("app", {0, 0, 100, 100});
  // The tick wraps between the first event and the last.
  sim::set_tick_offset(0xFFFFFFFFu - static_cast<std::uint32_t>(base::clock::steady_ms()) - 5);
  sim::set_foreground(app);
  ASSERT_TRUE(show_window(app, kSwMinimize).has_value());
  base::clock::advance(10);
  ASSERT_TRUE(show_window(app, kSwRestore).has_value());
  ASSERT_TRUE(set_window_pos(app, {}, {10, 10, 110, 110}, kSwpNoZOrder | kSwpNoSize).has_value());
  // An unchanged position raises no location event.
  ASSERT_TRUE(set_window_pos(app, {}, {10, 10, 110, 110}, kSwpNoZOrder | kSwpNoSize).has_value());  // no change
  sim::raise_win_event(kEventObjectLocationChange, app, kObjidCaret);
  sim::raise_win_event(0x8005, app);  // EVENT_OBJECT_FOCUS: in neither range
  base::clock::run_until_idle();

  std::vector<EventCall> events;
  {
    std::lock_guard<std::mutex> lk(g_events_mu);
    events = g_events;
  }
  // Foreground, minimize start, minimize end from the restore, the move's location change, and the
  // caret's.
  ASSERT_EQ(events.size(), 5u);
  const std::vector<std::uint32_t> kinds = {kEventSystemForeground, kEventSystemMinimizeStart, kEventSystemMinimizeEnd,
                                            kEventObjectLocationChange, kEventObjectLocationChange};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].event, kinds[i]) << i;
    EXPECT_EQ(events[i].hwnd, app);
    EXPECT_EQ(events[i].thread_id, hooks.tid);
  }
  // The move's event is for the window object itself.
  EXPECT_EQ(events[3].id_object, kObjidWindow);
  EXPECT_EQ(events[3].id_child, kChildidSelf);
  EXPECT_EQ(events[4].id_object, kObjidCaret);
  EXPECT_EQ(events[1].time, 0xFFFFFFFAu);
  // Ten later than 0xFFFFFFFA, wrapped past 2^32.
  EXPECT_EQ(events[2].time, 4u);  // wrapped

  EXPECT_TRUE(unhook_win_event(system_hook));
  // A second unhook of the same hook fails.
  EXPECT_FALSE(unhook_win_event(system_hook));
  sim::set_foreground({});
  sim::set_foreground(app);
  base::clock::run_until_idle();
  {
    std::lock_guard<std::mutex> lk(g_events_mu);
    // Foreground changes no longer arrive: the system hook is gone and they lie outside the
    // location hook's range.
    EXPECT_EQ(g_events.size(), 5u);
  }
  sim::fail_call("SetWinEventHook", kErrorAccessDenied);
  EXPECT_FALSE(set_win_event_hook(1, 2, on_event).has_value());
  // A range whose first event lies above its last is refused.
  EXPECT_EQ(set_win_event_hook(5, 4, on_event).error().code, kErrorInvalidParameter);
  (void)location_hook;
}

}  // namespace
