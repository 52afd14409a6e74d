// The cursor probe's verdicts over the simulated desktop, the UI Automation worker's walk and its
// replacement after a hung call, the probe's one process snapshot, and the keyboard shortcut state.
#include "base/thread.h"
#include "desktop/raw_input.h"
#include "platform/sim/process_control.h"
#include "platform/sim/uia_control.h"
#include "pointer_fixture.h"

namespace pointertest {
namespace {

using desktop::CursorVerdict;

class CursorProbeTest : public PointerTest {
 protected:
  // A window passed as `wallpaper` is judged Ours rather than by its class.
  CursorVerdict verdict_at(Point p, std::optional<Hwnd> wallpaper = std::nullopt) {
    return desktop::probe_cursor_target(p.x, p.y, wallpaper).verdict;
  }
  // The probe on a thread of its own while the test moves virtual time past its 80 ms wait.
  CursorVerdict verdict_waiting(Point p) {
    CursorVerdict out = CursorVerdict::None;
    // The probe blocks on its UI Automation wait, which ends only when virtual time moves. So it
    // runs on its own thread while this one advances kUiaWaitMs plus 5 ms and then joins.
    auto t = base::spawn("probe", [&] { out = verdict_at(p); }).value();
    base::clock::advance(desktop::kUiaWaitMs + 5);
    EXPECT_TRUE(t.join());
    return out;
  }
  // A window of a WebView2 process whose parent is `parent_pid`.
  Hwnd webview_window(std::uint32_t parent_pid, std::string cls, Rect rect) {
    // The process's parent pid is set through the desktop process details; the probe uses it to
    // tell web view windows of our own process tree from others.
    const std::uint32_t pid = sim::add_process("msedgewebview2.exe");
    sim::DesktopProcessDetails d;
    d.parent_pid = parent_pid;
    sim::set_desktop_process(pid, d);
    sim::ForeignWindow w;
    w.thread_id = sim::main_thread_of(pid);
    w.class_name = std::move(cls);
    w.style = kWsVisible;
    w.rect = rect;
    return sim::create_foreign_window(w);
  }
};

// A bare desktop chain is scripted under the whole screen and an icon chain over 50..90. A blank
// spot is Desktop, while an icon is Interactive and comes with the hand-off explanation.
TEST_F(CursorProbeTest, VerdictsOverTheDesktopPanelsFencesAndOtherPrograms) {
  sim::script_uia_chain({0, 0, 1920, 1080}, sim::uia_bare_desktop_chain());
  sim::script_uia_chain({50, 50, 90, 90}, sim::uia_desktop_icon_chain());
  EXPECT_EQ(verdict_at({500, 500}), CursorVerdict::Desktop) << "a blank spot of the shell's icon layer";
  const desktop::CursorProbe icon = desktop::probe_cursor_target(60, 60, std::nullopt);
  EXPECT_EQ(icon.verdict, CursorVerdict::Interactive);
  EXPECT_EQ(icon.explanation, "命中桌面图标、整理控件或菜单，点击交给原软件");

  // Our own window with the panel class is Panel, except when it is the wallpaper window given to
  // the probe.
  const Hwnd panel = own_window({300, 300, 400, 400}, "YibProbePanel");
  EXPECT_EQ(verdict_at({350, 350}), CursorVerdict::Panel);
  EXPECT_EQ(verdict_at({350, 350}, panel), CursorVerdict::Ours) << "the wallpaper window itself is not a panel";

  // An organizer's desktop-layer window is Other until the probe services report that window's
  // process as the server pid; after that, clicks on it are Interactive.
  const auto fence = sim::add_desktop_layer_window({"corvane.exe", "Corvane.Fence", "fence", {600, 600, 700, 700}});
  EXPECT_EQ(verdict_at({650, 650}), CursorVerdict::Other) << "with the organizer's link down";
  desktop::CursorProbeServices services;
  services.corvane_server_pid = [pid = fence.pid] { return std::optional<std::uint32_t>(pid); };
  desktop::set_cursor_probe_services(services);
  EXPECT_EQ(verdict_at({650, 650}), CursorVerdict::Interactive);

  (void)sim::add_desktop_layer_window({"360desk.exe", "360DirectUICls", "", {800, 800, 900, 900}});
  // A desktop-layer window of another process with no known link is Unknown, and pond_gets_it
  // stays false for it.
  const desktop::CursorProbe foreign = desktop::probe_cursor_target(850, 850, std::nullopt);
  EXPECT_EQ(foreign.verdict, CursorVerdict::Unknown) << "a desktop class of another process";
  EXPECT_FALSE(foreign.pond_gets_it);

  // An ordinary visible top-level window of another program is Other.
  sim::ForeignWindow other;
  other.thread_id = sim::main_thread_of(sim::add_process("notepad.exe"));
  other.class_name = "Notepad";
  other.style = kWsVisible;
  other.rect = {1000, 100, 1100, 200};
  (void)sim::create_foreign_window(other);
  EXPECT_EQ(verdict_at({1050, 150}), CursorVerdict::Other);
}

// A web view window is Ours only when its class is Chrome_WidgetWin_1 and its process's parent is
// this process; either condition alone gives Other.
TEST_F(CursorProbeTest, WebViewWindowsOfOurOwnProcessTreeAreOurs) {
  const std::uint32_t me = process::current_pid();
  const Hwnd widget = webview_window(me, "Chrome_WidgetWin_1", {100, 100, 200, 200});
  const Hwnd plain = webview_window(me, "SomeOtherClass", {300, 100, 400, 200});
  const Hwnd stranger = webview_window(4242, "Chrome_WidgetWin_1", {500, 100, 600, 200});
  (void)widget;
  (void)plain;
  (void)stranger;
  EXPECT_EQ(verdict_at({150, 150}), CursorVerdict::Ours);
  EXPECT_EQ(verdict_at({350, 150}), CursorVerdict::Other);
  EXPECT_EQ(verdict_at({550, 150}), CursorVerdict::Other);

  // One snapshot answered for the process: later probes of it need none (a failing snapshot changes nothing),
  // while a reused process id is asked again.
  sim::fail_call("CreateToolhelp32Snapshot", 5, {0, -1});
  EXPECT_EQ(verdict_at({150, 150}), CursorVerdict::Ours);
  const std::uint32_t pid = get_window_thread_process_id(widget).process_id;
  sim::reuse_pid(pid, "msedgewebview2.exe", 1'700'000'100'000);
  sim::ForeignWindow again;
  again.thread_id = sim::main_thread_of(pid);
  again.class_name = "Chrome_WidgetWin_1";
  again.style = kWsVisible;
  again.rect = {100, 100, 200, 200};
  (void)sim::create_foreign_window(again);
  EXPECT_EQ(verdict_at({150, 150}), CursorVerdict::Other) << "a new process under the old id is not taken on trust";
}

TEST_F(CursorProbeTest, UiaWalkAnswers) {
  using N = sim::UiaNode;
  namespace uia = platform::uia;
  // Seventeen panes above the stop class put Progman as the 18th element, deeper than the walk
  // goes, so no answer is found.
  std::vector<N> deep(17, N{uia::kPane, "Deep"});
  deep.push_back({uia::kPane, "Progman"});
  struct Case {
    std::vector<N> chain;
    desktop::UiaAnswer answer;
  } cases[] = {
      {sim::uia_desktop_icon_chain(), desktop::UiaAnswer::Interactive},
      {sim::uia_bare_desktop_chain(), desktop::UiaAnswer::BareDesktop},
      {{{uia::kPane, "Pane"}, {uia::kButton, "Btn"}, {uia::kPane, "Progman"}}, desktop::UiaAnswer::Interactive},
      {deep, desktop::UiaAnswer::NoAnswer},
      {{{uia::kList, "SysListView32", 0, 0x80004005u}}, desktop::UiaAnswer::NoAnswer},  // class name fails
      {{{uia::kPane, "Pane"}}, desktop::UiaAnswer::NoAnswer},                             // no parent, no stop class
  };
  int x = 0;
  for (const Case& c : cases) {
    sim::script_uia_chain({x, 0, x + 10, 10}, c.chain);
    // Each chain runs from the element under the point upward. The walk answers at the first
    // interactive element or stop class. It gives NoAnswer when a class name cannot be read, when
    // parents run out or when the stop class lies too deep.
    EXPECT_EQ(desktop::uia_hit_test(x + 5, 5), c.answer) << "case at x=" << x;
    // Each case gets its own 10 px wide strip so the scripted chains do not overlap; the probe
    // hits the strip's centre.
    x += 10;
  }
}

TEST_F(CursorProbeTest, AHungUiaCallRetiresItsWorkerAndTheNextProbeStartsAFreshOne) {
  sim::script_uia_chain({0, 0, 1920, 1080}, sim::uia_bare_desktop_chain());
  EXPECT_EQ(verdict_at({500, 500}), CursorVerdict::Desktop);
  EXPECT_EQ(desktop::uia_workers_started_for_testing(), 1);

  // From here ElementFromPoint hangs. Each probe gives up after its 80 ms wait with Unknown, and
  // the worker is kept until the hang has lasted 2 s. So after 1 s the same worker is in use,
  // while after 2.1 s a second one is started and one warning is logged.
  sim::set_uia_latency(0, true);  // ElementFromPoint hangs in the shell
  EXPECT_EQ(verdict_waiting({500, 500}), CursorVerdict::Unknown) << "80 ms without an answer";
  base::clock::advance(1000);
  EXPECT_EQ(verdict_waiting({500, 500}), CursorVerdict::Unknown);
  EXPECT_EQ(desktop::uia_workers_started_for_testing(), 1) << "under 2 s: the same worker";
  base::clock::advance(1100);
  EXPECT_EQ(verdict_waiting({500, 500}), CursorVerdict::Unknown) << "the shell still hangs";
  EXPECT_EQ(desktop::uia_workers_started_for_testing(), 2) << "a fresh worker with a fresh channel";
  EXPECT_EQ(count_logged("warn uia_probe worker_hung"), 1);

  // Once the hang is released, the second worker answers normally; no third worker starts and no
  // further warning appears.
  sim::release_uia_hang();
  base::clock::run_until_idle();
  EXPECT_EQ(verdict_waiting({500, 500}), CursorVerdict::Desktop);
  EXPECT_EQ(desktop::uia_workers_started_for_testing(), 2);
  EXPECT_EQ(count_logged("warn uia_probe worker_hung"), 1);
}

TEST(ShortcutKeys, ParsesTheSettingsForm) {
  // Modifiers map to virtual-key codes (Ctrl 0x11, Shift 0x10, Alt 0x12), and a repeated modifier
  // counts once. A string with no modifier, no key, an empty segment or a lowercase modifier name
  // is rejected.
  EXPECT_EQ(desktop::parse_shortcut("Ctrl+Shift+F"), (desktop::ShortcutKeys{{0x11, 0x10}, {'F'}}));
  EXPECT_EQ(desktop::parse_shortcut("Alt+7+Alt"), (desktop::ShortcutKeys{{0x12}, {'7'}}));
  for (std::string_view bad : {"", "ctrl+F", "Ctrl+", "F12", "Ctrl++F", "+F"}) {
    EXPECT_EQ(desktop::parse_shortcut(bad), std::nullopt) << bad;
  }
}

class ShortcutStateTest : public PointerTest {};

TEST_F(ShortcutStateTest, OnlyTheConfiguredShortcutsKeysReachThePageAndOnlyWhenTheyChange) {
  std::vector<std::string> scripts;
  std::optional<std::string> setting = "Ctrl+A";
  desktop::ShortcutPollServices services;
  services.eval_in_wallpaper = [&](std::string_view s) { scripts.emplace_back(s); };
  services.fishing_shortcut = [&] { return setting; };
  desktop::ShortcutPollState st;
  std::int64_t now = 0;
  // Each step runs one poll and moves the clock on by kShortcutPollMs.
  auto step = [&] {
    desktop::shortcut_state_step(st, services, now);
    now += desktop::kShortcutPollMs;
  };
  step();
  EXPECT_TRUE(scripts.empty()) << "nothing held at start";
  sim::set_key_state('A', true);
  sim::set_key_state('P', true);
  step();
  // The page hears only changes in the list of held shortcut keys. P is not in the shortcut and
  // never appears. A stays out until Ctrl is down, so this list is still empty and nothing is
  // sent.
  EXPECT_TRUE(scripts.empty()) << "letters without the shortcut's modifiers are nobody's business";
  sim::set_key_state(kVkControl, true);
  step();
  // Ctrl makes the list [17, 65], sent once; a hundred unchanged polls send nothing more, and
  // releasing both keys sends the empty list.
  for (int i = 0; i < 100; ++i) step();  // held for a while: one call
  sim::set_key_state('A', false);
  sim::set_key_state(kVkControl, false);
  step();
  EXPECT_EQ(scripts, (std::vector<std::string>{"window.__yibShortcutState&&window.__yibShortcutState([17, 65]);void 0",
                                               "window.__yibShortcutState&&window.__yibShortcutState([]);void 0"}));
  // Keys outside the shortcut never appear; the setting is read again after a second.
  setting = std::nullopt;
  // Jumping the clock by kShortcutReloadMs makes the next step read the setting again; with no
  // shortcut set, a held Ctrl sends nothing.
  now += desktop::kShortcutReloadMs;
  sim::set_key_state(kVkControl, true);
  step();
  EXPECT_EQ(scripts.size(), 2u);
}

// The list is ordered by key code, not by the setting's order: Shift 0x10, Ctrl 0x11, '3' 0x33,
// 'Z' 0x5A. While Shift is up only the held Ctrl is listed, because the other keys count only once
// every modifier is down.
TEST_F(ShortcutStateTest, HeldKeysAreListedInTheWatchedOrderWhateverTheShortcutsOrder) {
  const auto shortcut = desktop::parse_shortcut("Z+Ctrl+3+Shift");
  sim::set_key_state('Z', true);
  sim::set_key_state('3', true);
  sim::set_key_state(kVkControl, true);
  EXPECT_EQ(desktop::pressed_shortcut_keys(shortcut), (std::vector<std::uint32_t>{0x11})) << "Shift is up";
  sim::set_key_state(kVkShift, true);
  EXPECT_EQ(desktop::pressed_shortcut_keys(shortcut), (std::vector<std::uint32_t>{0x10, 0x11, '3', 'Z'}));
}

}  // namespace
}  // namespace pointertest
