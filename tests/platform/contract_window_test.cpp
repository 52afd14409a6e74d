// Contract tests of windows, messages, timers, cross-thread sends with time limits, message boxes and the
// low-level mouse hook. The same cases run on the simulation and on the real Windows backend.
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "platform/dialog.h"
#include "platform/input.h"
#include "platform/message.h"
#include "platform/window.h"
#include "contract.h"

namespace {

using namespace platform;

// Private messages above WM_USER: contract_proc answers kWmAskThread with the id of the thread
// running it, and only records kWmPing.
constexpr std::uint32_t kWmAskThread = kWmUser + 1;
constexpr std::uint32_t kWmPing = kWmUser + 2;

// One message as contract_proc received it; create_param is filled only for WM_NCCREATE and
// WM_CREATE.
struct Seen {
  std::uint32_t message = 0;
  Wparam wparam = 0;
  void* create_param = nullptr;
  Lparam lparam = 0;
};
// Guards g_seen, since windows owned by other threads run contract_proc while the test thread
// reads the record.
std::mutex g_mu;
// Every message any window of a test class received, in arrival order; cleared by SetUp and by
// forget_seen.
std::vector<Seen> g_seen;

Lresult contract_proc(Hwnd h, std::uint32_t message, Wparam wparam, Lparam lparam) {
  {
    std::lock_guard lock(g_mu);
    void* param = nullptr;
    // For the two create messages lparam points to the creation data, whose create_param is the
    // pointer given to create_window; it is kept so tests can check it arrives.
    if (message == kWmNcCreate || message == kWmCreate) param = reinterpret_cast<CreateStruct*>(lparam)->create_param;
    g_seen.push_back({message, wparam, param, lparam});
  }
  // Lets a sender learn on which thread the procedure actually ran.
  if (message == kWmAskThread) return static_cast<Lresult>(current_thread_id());
  // All other messages go to the default procedure, so default answers such as text length, hit
  // tests and size messages come from the backend.
  return def_window_proc(h, message, wparam, lparam);
}

// Copies the matching entries under the lock, in arrival order, so callers read them without
// holding it.
std::vector<Seen> seen(std::uint32_t message) {
  std::lock_guard lock(g_mu);
  std::vector<Seen> out;
  for (const Seen& s : g_seen) {
    if (s.message == message) out.push_back(s);
  }
  return out;
}

// Pumps this thread's queue until `done` or 10 s of real time.
bool pump_until(const std::function<bool()>& done) {
  // The deadline is checked each round, so false comes only after 10 s with `done` still false.
  const std::int64_t deadline = base::clock::real_steady_ms() + 10'000;
  while (!done()) {
    if (base::clock::real_steady_ms() > deadline) return false;
    // Waits up to 20 ms, then dispatches everything queued, so `done` is checked again at least
    // every 20 ms or so.
    if (wait_message(20)) {
      while (auto m = peek_message()) {
        translate_message(*m);
        dispatch_message(*m);
      }
    }
  }
  return true;
}

class ContractWindow : public contract::ContractTest {
 protected:
  void SetUp() override {
    contract::ContractTest::SetUp();
    {
      std::lock_guard lock(g_mu);
      g_seen.clear();
    }
    // A new class name per case, so no case sees a class another registered.
    class_name_ = contract::unique_name("QuillmereContract");
    // Every window these tests make through make() or class_name_ runs contract_proc.
    ASSERT_TRUE(register_class({class_name_, contract_proc}).has_value());
  }
  void TearDown() override {
    (void)unregister_class(class_name_);
    contract::ContractTest::TearDown();
  }
  // By default a message-only window; `param` reaches WM_NCCREATE and WM_CREATE as create_param.
  SysResult<Hwnd> make(Hwnd parent = kHwndMessage, void* param = nullptr) {
    return create_window({0, class_name_, "contract", 0, Rect{0, 0, 100, 100}, parent, param});
  }
  std::string class_name_;
};

TEST_F(ContractWindow, ClassesAndTheLifeOfAMessageOnlyWindow) {
  // SetUp has already registered this name, so a second registration must fail.
  EXPECT_EQ(register_class({class_name_, contract_proc}).error().code, kErrorClassAlreadyExists);
  EXPECT_EQ(unregister_class(contract::unique_name("NoSuchClass")).error().code, kErrorClassDoesNotExist);

  int marker = 0;
  // The marker's address serves as a pointer that must come back unchanged in both create
  // messages.
  auto h = make(kHwndMessage, &marker);
  ASSERT_TRUE(h.has_value()) << h.error().full_text();
  ASSERT_EQ(seen(kWmNcCreate).size(), 1u);
  EXPECT_EQ(seen(kWmNcCreate)[0].create_param, &marker);
  ASSERT_EQ(seen(kWmCreate).size(), 1u);
  EXPECT_EQ(seen(kWmCreate)[0].create_param, &marker);

  EXPECT_EQ(get_class_name(*h).value(), class_name_);
  ASSERT_TRUE(set_window_text(*h, "Pond ✓").has_value());
  EXPECT_EQ(get_window_text(*h), "Pond ✓");
  // Searching under kHwndMessage finds message-only windows by class.
  EXPECT_EQ(find_window_ex(kHwndMessage, Hwnd{}, class_name_), *h);
  bool listed = false;
  enum_windows([&](Hwnd w) {
    listed = listed || w == *h;
    return true;
  });
  EXPECT_FALSE(listed) << "message-only windows are not top-level windows";
  // A window belongs to the thread that created it.
  EXPECT_EQ(get_window_thread_process_id(*h).thread_id, current_thread_id());

  ASSERT_TRUE(destroy_window(*h).has_value());
  EXPECT_FALSE(is_window(*h));
  // Destroying sends WM_DESTROY and then WM_NCDESTROY, once each, before the call returns.
  ASSERT_EQ(seen(kWmDestroy).size(), 1u);
  ASSERT_EQ(seen(kWmNcDestroy).size(), 1u);
  // A destroyed handle can no longer take posted messages.
  EXPECT_EQ(post_message(*h, kWmPing).error().code, kErrorInvalidWindowHandle);
}

TEST_F(ContractWindow, MissingClassAndDeadWindowErrors) {
  CONTRACT_SKIP_ON_WINE(contract::WineGap::MissingWindowErrorCodes);
  EXPECT_EQ(create_window({0, contract::unique_name("NoSuchClass"), "", 0, {}, kHwndMessage, nullptr}).error().code,
            kErrorCannotFindWndClass);
  auto h = make();
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(destroy_window(*h).has_value());
  // Once destroyed, both a second destroy and a timer on the handle fail with the same
  // invalid-handle code.
  EXPECT_EQ(destroy_window(*h).error().code, kErrorInvalidWindowHandle);
  EXPECT_EQ(set_timer(*h, 1, 10).error().code, kErrorInvalidWindowHandle);
}

TEST_F(ContractWindow, PostedMessagesInOrderThenTimers) {
  auto h = make();
  ASSERT_TRUE(h.has_value());
  // The wparams 1, 2 and 3 tag the posts so their order can be checked.
  for (Wparam i = 1; i <= 3; ++i) ASSERT_TRUE(post_message(*h, kWmPing, i).has_value());
  ASSERT_TRUE(set_timer(*h, 7, 10).has_value());
  // Pumping stops at the first WM_TIMER; posted messages are handed out before timer messages, so
  // all three pings are in the record by then.
  ASSERT_TRUE(pump_until([] { return !seen(kWmTimer).empty(); }));
  const auto pings = seen(kWmPing);
  ASSERT_EQ(pings.size(), 3u);
  for (Wparam i = 0; i < 3; ++i) EXPECT_EQ(pings[i].wparam, i + 1);
  EXPECT_EQ(seen(kWmTimer)[0].wparam, 7u);
  // The timer is killed before the window goes.
  ASSERT_TRUE(kill_timer(*h, 7).has_value());
  ASSERT_TRUE(destroy_window(*h).has_value());
}

// A thread that owns a window; it pumps its queue, or blocks without pumping until released.
class WindowThread {
 public:
  // The first one-shot carries the created window back to the constructor; the second releases a
  // thread that does not pump.
  WindowThread(std::string class_name, bool pump) {
    auto [ready_tx, ready_rx] = base::oneshot<Hwnd>();
    auto [go_tx, go_rx] = base::oneshot<bool>();
    // Kept for the destructor, which sends on it to end the blocked wait.
    release_.emplace(std::move(go_tx));
    auto h = base::spawn("contract-ui", [class_name, pump, ready_tx = std::move(ready_tx),
                                         go_rx = std::move(go_rx)]() mutable {
      // A failed creation yields a null handle, which the tests then find is not a window.
      const Hwnd w = create_window({0, class_name, "ui", 0, Rect{0, 0, 10, 10}, kHwndMessage, nullptr}).value_or(Hwnd{});
      // Sent only once the window exists, so the constructor's recv returns a usable handle.
      ready_tx.send(w);
      if (pump) {
        for (;;) {
          auto r = get_message();
          // A status of 0 means WM_QUIT and a negative one an error; the loop ends on either.
          if (r.status <= 0) break;
          dispatch_message(r.msg);
        }
      } else {
        (void)go_rx.recv();
      }
      (void)destroy_window(w);
    });
    EXPECT_TRUE(h.has_value());
    thread_ = std::move(*h);
    hwnd = ready_rx.recv().value_or(Hwnd{});
    // Read from the window, so it is the thread that actually owns it.
    tid = get_window_thread_process_id(hwnd).thread_id;
  }
  // The destructor does not know the mode, so it does both: the send wakes a blocked thread and
  // WM_QUIT ends a pumping loop; the join then waits for the thread to destroy its window.
  ~WindowThread() {
    release_->send(true);
    (void)post_thread_message(tid, kWmQuit);
    thread_.join();
  }
  Hwnd hwnd;
  std::uint32_t tid = 0;

 private:
  std::optional<base::OneShotSender<bool>> release_;
  base::JoinHandle thread_;
};

TEST_F(ContractWindow, SendsRunOnTheOwnerThreadAndTimeOutWhenItDoesNotPump) {
  {
    WindowThread pumping(class_name_, true);
    ASSERT_TRUE(is_window(pumping.hwnd));
    EXPECT_NE(pumping.tid, current_thread_id());
    // A send to another thread's window runs the procedure on the owner thread, which answers with
    // its own id.
    EXPECT_EQ(send_message(pumping.hwnd, kWmAskThread).value(), static_cast<Lresult>(pumping.tid));
    EXPECT_EQ(send_message_timeout(pumping.hwnd, kWmAskThread, 0, 0, kSmtoNormal, 5'000).value(),
              static_cast<Lresult>(pumping.tid));
  }
  // The pumping thread has already ended at the close of the block above.
  WindowThread blocked(class_name_, false);
  ASSERT_TRUE(is_window(blocked.hwnd));
  // The blocked thread never pumps, so the send waits its whole 100 ms and fails with
  // ERROR_TIMEOUT.
  auto r = send_message_timeout(blocked.hwnd, kWmAskThread, 0, 0, kSmtoNormal, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kErrorTimeout);
}

TEST_F(ContractWindow, MessageBoxServesTheThreadsQueueUntilTheUserAnswers) {
  auto h = make();
  ASSERT_TRUE(h.has_value());
  // Posted before the box opens, so only the box's own loop can deliver it while this thread
  // waits.
  ASSERT_TRUE(post_message(*h, kWmPing, 42).has_value());
  // The helper starts before message_box blocks this thread and presses OK.
  auto answered = contract::answer_next_message_box(kIdOk);
  auto r = message_box(Hwnd{}, "The pond is paused.", "Quillmere contract", kMbOk | kMbIconInformation);
  ASSERT_TRUE(r.has_value()) << r.error().full_text();
  EXPECT_EQ(*r, kIdOk);
  EXPECT_TRUE(answered());
  ASSERT_EQ(seen(kWmPing).size(), 1u) << "the box's loop dispatched the posted message";
  ASSERT_TRUE(destroy_window(*h).has_value());
}

TEST_F(ContractWindow, CallsOnAnotherThreadsWindow) {
  WindowThread pumping(class_name_, true);
  ASSERT_TRUE(is_window(pumping.hwnd));
  // Its timer belongs to its thread, whose queue delivers WM_TIMER.
  ASSERT_TRUE(set_timer(pumping.hwnd, 9, 10).has_value());
  const std::int64_t deadline = base::clock::real_steady_ms() + 10'000;
  while (seen(kWmTimer).empty() && base::clock::real_steady_ms() < deadline) base::clock::sleep_ms(10);
  ASSERT_FALSE(seen(kWmTimer).empty());
  EXPECT_EQ(seen(kWmTimer)[0].wparam, 9u);
  ASSERT_TRUE(kill_timer(pumping.hwnd, 9).has_value());
  // Only its own thread may destroy it: the window stays.
  auto destroyed = destroy_window(pumping.hwnd);
  ASSERT_FALSE(destroyed.has_value());
  EXPECT_EQ(destroyed.error().code, kErrorAccessDenied);
  EXPECT_TRUE(is_window(pumping.hwnd));
}

TEST_F(ContractWindow, WaitMessageEndsWhenAnotherThreadSends) {
  auto h = make();
  ASSERT_TRUE(h.has_value());
  // The sender sends until the wait has ended: a send that comes before the wait begins is answered by it
  // without ending it, the next one ends it.
  std::atomic<bool> waited{false}, finished{false};
  std::atomic<int> answered{0};
  // Sends every 50 ms until told to stop; each answered send is counted.
  auto sender = base::spawn("contract-sender", [&] {
    while (!waited.load()) {
      if (send_message(*h, kWmAskThread).has_value()) answered.fetch_add(1);
      base::clock::sleep_ms(50);
    }
    finished.store(true);
  });
  ASSERT_TRUE(sender.has_value());
  const std::int64_t started = base::clock::real_steady_ms();
  // A message sent from another thread ends the wait, so a duration well under 20 s shows it was a
  // send and not the timeout.
  const bool woke = wait_message(20'000);
  const std::int64_t took = base::clock::real_steady_ms() - started;
  // Stops the sender's loop after its current round.
  waited.store(true);
  EXPECT_TRUE(woke);
  EXPECT_LT(took, 15'000);
  EXPECT_TRUE(pump_until([&] { return finished.load(); }));  // answers the send that may still wait
  sender->join();
  EXPECT_GE(answered.load(), 1);
  ASSERT_TRUE(destroy_window(*h).has_value());
}

TEST_F(ContractWindow, DefaultProcedureAnswersTextLengthAndHitTest) {
  // The title is 5 units for "Pond ", 1 for the check mark and 2 for the fish, 8 in all.
  auto h = create_window({0, class_name_, "Pond \u2713\U0001F41F", kWsPopup, Rect{10, 20, 110, 120}, Hwnd{}, nullptr});
  ASSERT_TRUE(h.has_value()) << h.error().full_text();
  EXPECT_EQ(send_message(*h, kWmGetTextLength).value(), 8) << "UTF-16 units: the fish is a surrogate pair";
  // Packs x into the low 16 bits and y into the high 16 bits, as in WM_NCHITTEST's lparam: at(50,
  // 60) is (60 << 16) | 50.
  const auto at = [](int x, int y) { return static_cast<Lparam>((static_cast<std::uint32_t>(y) << 16) | (x & 0xFFFF)); };
  // A popup without frame has its client area over the whole window 10..110 by 20..120, so (50,
  // 60) is client and (500, 600) lies outside.
  EXPECT_EQ(send_message(*h, kWmNcHitTest, 0, at(50, 60)).value(), kHtClient);
  EXPECT_EQ(send_message(*h, kWmNcHitTest, 0, at(500, 600)).value(), kHtNowhere);
  ASSERT_TRUE(destroy_window(*h).has_value());
}

TEST_F(ContractWindow, ShowWindowAsyncOnTheCallersOwnHiddenWindow) {
  auto h = create_window({0, class_name_, "async", kWsPopup, Rect{10, 20, 110, 120}, Hwnd{}, nullptr});
  ASSERT_TRUE(h.has_value());
  // The result is whether the window was visible before the call.
  auto shown = show_window_async(*h, kSwShow);
  ASSERT_TRUE(shown.has_value()) << shown.error().full_text();
  EXPECT_FALSE(*shown) << "it was hidden";
  EXPECT_TRUE(is_window_visible(*h));
  // True now, since the previous call showed it.
  EXPECT_TRUE(show_window_async(*h, kSwHide).value());
  EXPECT_FALSE(is_window_visible(*h));
  ASSERT_TRUE(destroy_window(*h).has_value());
}

TEST_F(ContractWindow, WindowTextIsKeptAsUtf16) {
  auto h = make();
  ASSERT_TRUE(h.has_value());
  struct Case {
    const char* what;
    std::string text;
    std::size_t buffer_units;
    std::string read;
  };
  // Each case sets a text, reads it with a buffer of so many UTF-16 units, and expects the given
  // result; bytes that are not valid UTF-8 read back as U+FFFD. "ab" plus the fish's two units
  // plus the terminator need 5 units, so a 4-unit buffer cuts the pair and its lone half reads as
  // U+FFFD.
  const Case cases[] = {
      {"a byte that is not UTF-8", "a\xFF" "b", 256, "a\uFFFD" "b"},
      {"a cut sequence at the end", "ab\xE2\x9C", 256, "ab\uFFFD"},
      {"a pair cut by a short buffer", "ab\U0001F41F", 4, "ab\uFFFD"},
      {"a pair that fits", "ab\U0001F41F", 5, "ab\U0001F41F"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(set_window_text(*h, c.text).has_value()) << c.what;
    EXPECT_EQ(get_window_text(*h, c.buffer_units), c.read) << c.what;
    // The internal read must give the same text.
    EXPECT_EQ(internal_get_window_text(*h, c.buffer_units), c.read) << c.what;
  }
  ASSERT_TRUE(destroy_window(*h).has_value());
}

TEST_F(ContractWindow, ClassNamesIgnoreLetterCaseBeyondAscii) {
  const std::string suffix = contract::unique_name("");  // "-<pid>-<n>"
  // Ä/ä and Ж/ж are letter-case pairs outside ASCII, so the class must match in either case.
  const std::string name = "Contract\u00C4pfel\u0416" + suffix;          // "ContractÄpfelЖ"
  const std::string other_case = "CONTRACT\u00E4PFEL\u0436" + suffix;    // "CONTRACTäPFELж"
  ASSERT_TRUE(register_class({name, contract_proc}).has_value());
  EXPECT_EQ(register_class({other_case, contract_proc}).error().code, kErrorClassAlreadyExists);
  // Creating by the other-case name finds the class registered under `name`.
  auto h = create_window({0, other_case, "", 0, Rect{}, kHwndMessage, nullptr});
  ASSERT_TRUE(h.has_value()) << h.error().full_text();
  EXPECT_EQ(find_window_ex(kHwndMessage, Hwnd{}, other_case), *h);
  ASSERT_TRUE(destroy_window(*h).has_value());
  // Unregistering by the other-case name removes the class registered under `name`.
  EXPECT_TRUE(unregister_class(other_case).has_value());
}

TEST_F(ContractWindow, PowerSettingRegistrationTakesAnySetting) {
  auto h = create_window({0, class_name_, "power", kWsPopup, Rect{0, 0, 10, 10}, Hwnd{}, nullptr});
  ASSERT_TRUE(h.has_value());
  const Guid acdc_source{0x5D3E9A59, 0xE9D5, 0x4B00, {0xA6, 0xBD, 0xFF, 0x34, 0xFF, 0x51, 0x65, 0x48}};
  // Registering for the setting must succeed, and its handle must unregister it.
  auto reg = register_power_setting_notification(*h, acdc_source);
  ASSERT_TRUE(reg.has_value()) << reg.error().full_text();
  EXPECT_TRUE(unregister_power_setting_notification(*reg).has_value());
  ASSERT_TRUE(destroy_window(*h).has_value());
}

// Clears the record so first_of counts positions from the call under test.
void forget_seen() {
  std::lock_guard lock(g_mu);
  g_seen.clear();
}

// The position of the first `message` seen, or SIZE_MAX.
std::size_t first_of(std::uint32_t message) {
  // A message never seen gives SIZE_MAX, which fails any check that it came before another
  // message.
  std::lock_guard lock(g_mu);
  for (std::size_t i = 0; i < g_seen.size(); ++i) {
    if (g_seen[i].message == message) return i;
  }
  return SIZE_MAX;
}

TEST_F(ContractWindow, PositionAndVisibilityChangesReachTheProcedureDuringTheCall) {
  auto h = create_window({0, class_name_, "pos", kWsPopup, Rect{10, 20, 110, 120}, Hwnd{}, nullptr});
  ASSERT_TRUE(h.has_value());
  forget_seen();
  // The new rectangle is 200 x 150, and a popup has no frame, so its client area is 200 x 150 too.
  ASSERT_TRUE(set_window_pos(*h, Hwnd{}, Rect{30, 40, 230, 190}, kSwpNoZOrder | kSwpNoActivate).has_value());
  EXPECT_EQ(get_window_rect(*h).value(), (Rect{30, 40, 230, 190}));
  // Within one call WM_WINDOWPOSCHANGING comes first, then WM_WINDOWPOSCHANGED, and WM_MOVE and
  // WM_SIZE after it.
  const std::size_t changing = first_of(kWmWindowPosChanging), changed = first_of(kWmWindowPosChanged);
  ASSERT_NE(changed, SIZE_MAX) << "WM_WINDOWPOSCHANGED came during the call";
  EXPECT_LT(changing, changed);
  EXPECT_GT(first_of(kWmMove), changed);
  ASSERT_GT(first_of(kWmSize), changed);
  ASSERT_FALSE(seen(kWmSize).empty());
  // WM_SIZE's lparam holds the height in the high word and the width in the low word: (150 << 16)
  // | 200.
  EXPECT_EQ(seen(kWmSize).back().lparam, static_cast<Lparam>((150 << 16) | 200)) << "the client size, 200 x 150";

  forget_seen();
  // False because the window was hidden; WM_SHOWWINDOW carries wparam 1 and comes before
  // WM_WINDOWPOSCHANGED.
  EXPECT_FALSE(show_window(*h, kSwShow).value());
  ASSERT_FALSE(seen(kWmShowWindow).empty());
  EXPECT_EQ(seen(kWmShowWindow)[0].wparam, 1u);
  EXPECT_GT(first_of(kWmWindowPosChanged), first_of(kWmShowWindow));
  forget_seen();
  // True because the window was shown; hiding sends WM_SHOWWINDOW with wparam 0.
  EXPECT_TRUE(show_window(*h, kSwHide).value());
  ASSERT_FALSE(seen(kWmShowWindow).empty());
  EXPECT_EQ(seen(kWmShowWindow)[0].wparam, 0u);
  ASSERT_TRUE(destroy_window(*h).has_value());
}

// Written by the hook and read by the test between pumping rounds.
std::atomic<int> g_hook_calls{0};
std::atomic<std::uint32_t> g_hook_flags{0};

Lresult contract_hook(int code, Wparam wparam, Lparam lparam) {
  if (code == kHcAction && wparam == kWmMouseMove) {
    // Only the flags of the latest move are kept; the test checks its injected bit.
    g_hook_flags = reinterpret_cast<const MsllHookStruct*>(lparam)->flags;
    g_hook_calls.fetch_add(1);
  }
  // Every event is passed on, whatever the hook did with it.
  return call_next_hook_ex(Hhook{}, code, wparam, lparam);
}

TEST_F(ContractWindow, LowLevelMouseHookSeesInjectedMovesWhileItsThreadPumps) {
  // An unsupported hook id is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(set_windows_hook_ex(7, contract_hook).error().code, kErrorInvalidParameter);
  g_hook_calls = 0;
  auto hook = set_windows_hook_ex(kWhMouseLl, contract_hook);
  ASSERT_TRUE(hook.has_value()) << hook.error().full_text();
  // A move to where the cursor already is may not be an event: move on until the hook has seen one.
  int step = 0;
  EXPECT_TRUE(pump_until([&] {
    if (g_hook_calls.load() > 0) return true;
    // Every 10th pumping round moves one pixel further on each axis, so each injection lands on a
    // new position; the hook runs only while this thread pumps, hence pump_until.
    if (step % 10 == 0) contract::inject_mouse_move(Point{100 + step, 140 + step});
    ++step;
    return false;
  }));
  // The injected bit is set on both backends for moves made by inject_mouse_move.
  EXPECT_NE(g_hook_flags.load() & kLlmhfInjected, 0u);
  ASSERT_TRUE(unhook_windows_hook_ex(*hook).has_value());
  // A handle already unhooked is refused.
  EXPECT_EQ(unhook_windows_hook_ex(*hook).error().code, kErrorInvalidHookHandle);
}

}  // namespace

namespace {

using namespace platform;

// Where `h`'s client area lies on the screen.
Rect client_on_screen(Hwnd h) {
  // The client rectangle starts at (0, 0), so only its size is used; the origin is mapped to
  // screen coordinates.
  const Rect client = get_client_rect(h).value();
  const Point origin = map_window_points(h, Hwnd{}, {Point{0, 0}}).value().front();
  return Rect{origin.x, origin.y, origin.x + client.width(), origin.y + client.height()};
}

TEST_F(ContractWindow, AnOverlappedWindowsClientAreaLiesWithinItsFrameAndCaption) {
  // Style 0 with no parent makes an overlapped top-level window whose outer rectangle is the one
  // given.
  auto top = create_window({0, class_name_, "overlapped", 0, Rect{40, 50, 440, 350}, Hwnd{}, nullptr});
  ASSERT_TRUE(top.has_value()) << top.error().full_text();
  const auto style = static_cast<std::uint32_t>(get_window_long_ptr(*top, kGwlStyle).value());
  EXPECT_EQ(style & kWsCaption, kWsCaption) << "an overlapped window always gets a caption";
  const Rect window = get_window_rect(*top).value();
  EXPECT_EQ(window, (Rect{40, 50, 440, 350}));
  const Rect client = get_client_rect(*top).value();
  EXPECT_EQ(client.left, 0);
  EXPECT_EQ(client.top, 0);
  const Rect inner = client_on_screen(*top);
  // The four frame widths: the top one includes the caption, so it must be the widest.
  const int left = inner.left - window.left, right = window.right - inner.right;
  const int top_edge = inner.top - window.top, bottom = window.bottom - inner.bottom;
  EXPECT_GT(left, 0);
  EXPECT_EQ(left, right) << "the frame is as wide on both sides";
  EXPECT_GT(bottom, 0);
  EXPECT_GT(top_edge, bottom) << "the caption is above the client area";
  // WM_SIZE names the client area's size too.
  forget_seen();
  // 100 pixels wider than before; the frame stays, so the client width is 500 minus both side
  // frames.
  ASSERT_TRUE(set_window_pos(*top, Hwnd{}, Rect{40, 50, 540, 450}, kSwpNoZOrder | kSwpNoActivate).has_value());
  const Rect resized = get_client_rect(*top).value();
  EXPECT_EQ(resized.width(), 500 - left - right);
  ASSERT_FALSE(seen(kWmSize).empty());
  // The same packing as before: height in the high word, width in the low word.
  EXPECT_EQ(seen(kWmSize).back().lparam, static_cast<Lparam>((resized.height() << 16) | resized.width()));

  // A child's rectangle is in its parent's client coordinates.
  auto child = create_window({0, class_name_, "child", kWsChild, Rect{5, 6, 25, 36}, *top, nullptr});
  ASSERT_TRUE(child.has_value()) << child.error().full_text();
  // A child placed at (5, 6) sits that far from its parent's client origin on the screen, and its
  // client area is 20 x 30.
  EXPECT_EQ(get_window_rect(*child).value(), (Rect{inner.left + 5, inner.top + 6, inner.left + 25, inner.top + 36}));
  EXPECT_EQ(get_client_rect(*child).value(), (Rect{0, 0, 20, 30}));

  // A popup has no frame unless its style asks for one.
  auto popup = create_window({0, class_name_, "popup", kWsPopup, Rect{40, 50, 440, 350}, Hwnd{}, nullptr});
  ASSERT_TRUE(popup.has_value());
  // The popup's client area covers its whole outer rectangle.
  EXPECT_EQ(client_on_screen(*popup), (Rect{40, 50, 440, 350}));
  // So has a message-only window made without styles: it is an overlapped one too.
  auto message_only = create_window({0, class_name_, "message", 0, Rect{0, 0, 200, 100}, kHwndMessage, nullptr});
  ASSERT_TRUE(message_only.has_value());
  // A message-only window with style 0 has the caption bit, and with it a frame, so its client
  // area is smaller in both directions.
  EXPECT_EQ(get_window_long_ptr(*message_only, kGwlStyle).value() & kWsCaption, kWsCaption);
  const Rect message_window = get_window_rect(*message_only).value();
  EXPECT_LT(get_client_rect(*message_only).value().width(), message_window.width());
  EXPECT_LT(get_client_rect(*message_only).value().height(), message_window.height());
  // The child goes with its parent and is not destroyed on its own.
  for (Hwnd h : {*message_only, *popup, *top}) ASSERT_TRUE(destroy_window(h).has_value());
}

}  // namespace

namespace {

using namespace platform;

// Not part of the interface: the program never handles them, only this case watches for them.
constexpr std::uint32_t kWmActivate = 0x0006;
// The low word of WM_ACTIVATE's wparam that the test below compares with.
constexpr Wparam kWaActive = 1;

TEST_F(ContractWindow, ShowingATopLevelWindowActivatesItDuringTheCall) {
  // Two hidden popups at the same place; only the first is shown with activation.
  auto h = create_window({0, class_name_, "activated", kWsPopup, Rect{10, 20, 110, 120}, Hwnd{}, nullptr});
  ASSERT_TRUE(h.has_value());
  auto quiet = create_window({0, class_name_, "not activated", kWsPopup, Rect{10, 20, 110, 120}, Hwnd{}, nullptr});
  ASSERT_TRUE(quiet.has_value());
  forget_seen();
  EXPECT_FALSE(show_window(*h, kSwShow).value());
  ASSERT_FALSE(seen(kWmActivate).empty()) << "WM_ACTIVATE came during the call";
  // Only the low 16 bits of wparam hold the activation state.
  EXPECT_EQ(seen(kWmActivate)[0].wparam & 0xFFFF, kWaActive);
  // Within one call WM_SHOWWINDOW comes first, then WM_ACTIVATE, then WM_WINDOWPOSCHANGED.
  EXPECT_LT(first_of(kWmShowWindow), first_of(kWmActivate));
  EXPECT_LT(first_of(kWmActivate), first_of(kWmWindowPosChanged));

  // Shown without activation: no window hears of it.
  forget_seen();
  // False because it was hidden; this show leaves activation as it was, so no WM_ACTIVATE is
  // recorded.
  EXPECT_FALSE(show_window(*quiet, kSwShowNa).value());
  EXPECT_TRUE(is_window_visible(*quiet));
  EXPECT_TRUE(seen(kWmActivate).empty());
  for (Hwnd w : {*quiet, *h}) ASSERT_TRUE(destroy_window(w).has_value());
}

}  // namespace
