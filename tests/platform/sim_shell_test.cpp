// The simulated shell: its desktop layouts before and after 0x052C and across restarts, the scripted
// answers to 0x052C in virtual time, late windows, rebuilds, other programs' desktop-layer windows.
#include <algorithm>
#include <set>

#include "platform/shell.h"
#include "platform/sim/shell_control.h"
#include "sim_fixture.h"

namespace {

using namespace simtest;
using sim::ShellLayout;

// The request this file sends to Progman to ask for the desktop container. Every test goes through
// this name and checks only how the simulated shell answers it.
constexpr std::uint32_t kSpawn = 0x052C;

// The shell's desktop windows as text: top-level Progman and WorkerW windows of `pid` in z-order, each with
// its subtree in braces; "*" marks WS_EX_NOREDIRECTIONBITMAP, our own windows show by their class.
std::string desktop_tree(std::uint32_t pid) {
  // One snapshot of the window tree. It is a flat list in z-order where each entry's subtree
  // follows it as entries of greater depth, and the child scan below relies on that order.
  const auto all = sim::window_tree();
  // Renders entry i and, recursively, its direct children. Children are the entries right after i
  // whose depth is exactly one more, and the scan stops at the first entry that is not deeper than
  // i. For example, depths Progman 0, SHELLDLL_DefView 1, SysListView32 2, WorkerW 1 give
  // "Progman{SHELLDLL_DefView{SysListView32},WorkerW}". It is a std::function so the lambda can
  // call itself.
  std::function<std::string(std::size_t)> node = [&](std::size_t i) {
    std::string out = all[i].class_name;
    if (all[i].ex_style & kWsExNoRedirectionBitmap) out += "*";
    std::vector<std::string> kids;
    for (std::size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j) {
      if (all[j].depth == all[i].depth + 1) kids.push_back(node(j));
    }
    if (!kids.empty()) {
      out += "{";
      // Commas go only between siblings, never before the first one.
      for (std::size_t k = 0; k < kids.size(); ++k) out += (k ? "," : "") + kids[k];
      out += "}";
    }
    return out;
  };
  std::string out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Only top-level roots of the given process are printed. Our windows and other programs'
    // windows are skipped, and the tray drops out through the class filter below.
    if (all[i].depth != 0 || all[i].process_id != pid) continue;
    if (all[i].class_name != "Progman" && all[i].class_name != "WorkerW") continue;
    // Roots are joined by single spaces in list order, so "WorkerW{...} WorkerW Progman" reads
    // from the first listed window to the last.
    out += (out.empty() ? "" : " ") + node(i);
  }
  return out;
}

// Raw handle values of every window of the process, at any depth. The restart case uses them to
// show that the old process keeps nothing and that the new one reuses none of the old values.
std::set<std::uintptr_t> handles_of(std::uint32_t pid) {
  std::set<std::uintptr_t> out;
  for (const auto& w : sim::window_tree()) {
    if (w.process_id == pid) out.insert(w.hwnd.raw);
  }
  return out;
}

// The shell tests share the simulator fixture. The windows that make() creates carry the class
// SimRec, which is why SimRec shows in the rebuild test's expected tree.
class SimShellTest : public SimTest {
 protected:
  // A fresh scene inside a table test.
  static void fresh() {
    // Puts the simulator back to an empty scene with no shell, so each table row starts from the
    // same state as a fresh test.
    sim::reset();
    {
      // The lock is taken because windows on other threads, such as a UiThread's, also record into
      // g_seen.
      std::lock_guard<std::mutex> lk(g_seen_mu);
      g_seen.clear();
    }
    // A fatal assertion here only returns from fresh(); gtest still marks the test failed and the
    // calling row goes on.
    ASSERT_TRUE(register_class({"SimRec", recording_proc}).has_value());
  }
};

TEST_F(SimShellTest, LayoutsBeforeAndAfterTheSpawnRequestAndAfterARestart) {
  const std::string icons = "SHELLDLL_DefView{SysListView32}";
  struct Case {
    ShellLayout layout;
    std::string before;
    std::string after_spawn;
    std::string container_parent;  // class of the container's parent ("" for top level)
  };
  // In the two *BeforeSpawn layouts the container WorkerW only appears after the request.
  // RaisedBeforeSpawn adds it as a Progman child after the icon host, and ClassicBeforeSpawn turns
  // a lone Progman that holds the icons into the three-window classic form. In every other layout
  // the request changes nothing in the tree.
  const std::vector<Case> cases = {
      {ShellLayout::Raised, "Progman*{" + icons + ",WorkerW}", "Progman*{" + icons + ",WorkerW}", "Progman"},
      {ShellLayout::RaisedBeforeSpawn, "Progman*{" + icons + "}", "Progman*{" + icons + ",WorkerW}", "Progman"},
      {ShellLayout::WorkerWAboveDefView, "Progman*{WorkerW," + icons + "}", "Progman*{WorkerW," + icons + "}", "Progman"},
      {ShellLayout::ProgmanChild, "Progman{" + icons + ",WorkerW}", "Progman{" + icons + ",WorkerW}", "Progman"},
      {ShellLayout::Classic, "WorkerW{" + icons + "} WorkerW Progman", "WorkerW{" + icons + "} WorkerW Progman", ""},
      {ShellLayout::ClassicBeforeSpawn, "Progman{" + icons + "}", "WorkerW{" + icons + "} WorkerW Progman", ""},
      {ShellLayout::DefViewWorkerWOnly, "WorkerW{" + icons + "} Progman", "WorkerW{" + icons + "} Progman", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    fresh();
    // Created before the shell starts, so the check below shows that a shell started later still
    // sits under an existing window.
    const Hwnd ours = make("other program", {10, 10, 200, 200});  // the shell's windows stay below it
    const auto shell = sim::start_shell({c.layout});
    EXPECT_EQ(desktop_tree(shell.pid), c.before);
    EXPECT_EQ(get_shell_window(), shell.progman);
    EXPECT_EQ(find_window("Progman"), shell.progman);
    EXPECT_EQ(get_window(get_desktop_window(), kGwChild), shell.tray);  // topmost
    EXPECT_EQ(get_window_thread_process_id(shell.tray).process_id, shell.pid);
    // The last window in z-order after ours is Progman, so nothing of the shell lies below it.
    EXPECT_EQ(get_window(ours, kGwHwndLast), shell.progman);

    // A synchronous send with a 1000 ms limit. Each layout's default script answers at once with
    // 0.
    EXPECT_EQ(send_message_timeout(shell.progman, kSpawn, 0xD, 1, kSmtoNormal, 1000).value(), 0);
    EXPECT_EQ(desktop_tree(shell.pid), c.after_spawn);
    // Read again after the request, because in the before-spawn layouts the container did not
    // exist until now.
    const auto after = sim::shell_windows();
    ASSERT_TRUE(after.container);
    EXPECT_EQ(get_class_name(after.container).value(), "WorkerW");
    const Hwnd parent = get_parent(after.container);
    // An empty string stands for a top-level container, which is what the classic layouts expect.
    EXPECT_EQ(parent ? get_class_name(parent).value() : std::string(), c.container_parent);
    // The icon view hangs under icons_host. In the raised layouts that is Progman; in the classic
    // ones it is the first WorkerW, as the trees show.
    EXPECT_EQ(get_parent(after.defview), after.icons_host);

    // Taken before the restart so the new process's handles can be compared against every old one.
    const auto old_handles = handles_of(shell.pid);
    sim::restart_shell();
    const auto fresh = sim::shell_windows();
    EXPECT_NE(fresh.pid, shell.pid);
    EXPECT_EQ(desktop_tree(fresh.pid), c.before);
    EXPECT_TRUE(handles_of(shell.pid).empty());
    // No handle value of the old shell is handed out again to the new one.
    for (auto h : handles_of(fresh.pid)) EXPECT_FALSE(old_handles.contains(h));
    EXPECT_EQ(get_shell_window(), fresh.progman);
  }
}

TEST_F(SimShellTest, FolderWindowIconViewIsNotTheDesktops) {
  sim::ShellOptions options;
  options.folder_window = true;
  const auto shell = sim::start_shell(options);
  // A folder window holds its own SHELLDLL_DefView, under CabinetWClass rather than under the
  // desktop.
  EXPECT_EQ(get_class_name(get_parent(shell.folder_defview)).value(), "CabinetWClass");
  EXPECT_EQ(find_window("CabinetWClass"), shell.folder_window);
  // Searching Progman's direct children for the class still finds the desktop's icon view, not the
  // folder's.
  EXPECT_EQ(find_window_ex(shell.progman, {}, "SHELLDLL_DefView"), shell.defview);
}

TEST_F(SimShellTest, TaskbarHasOneSecondaryTrayPerFurtherMonitor) {
  // Three monitors: the primary with a work area 40 pixels shorter at the bottom, one to the right
  // and one to the left. Each entry is a monitor rect followed, optionally, by its work area.
  sim::set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, {{1920, 0, 3840, 1080}}, {{-1280, 0, 0, 1024}}});
  const auto shell = sim::raised();
  // The tray fills the strip below the primary's work area: y from 1040 to 1080 across x 0 to
  // 1920.
  EXPECT_EQ(get_window_rect(shell.tray).value(), (Rect{0, 1040, 1920, 1080}));
  EXPECT_EQ(shell.secondary_trays.size(), 2u);
  // Progman spans the union of all monitors. x runs from -1280 (the left monitor) to 3840 (the
  // right one), and y from 0 to 1080; the left monitor's 1024 height lies inside that range.
  EXPECT_EQ(get_window_rect(shell.progman).value(), (Rect{-1280, 0, 3840, 1080}));
  // The icon list covers the primary work area, in the icon view's coordinates.
  auto pts = map_window_points(shell.list_view, {}, {{0, 0}}).value();
  EXPECT_EQ(pts[0], (Point{0, 0}));
}

// A display change (one display moved left of the primary, a third added on the right) reaches the shell
// with the change itself: in every layout its desktop windows cover the new virtual screen by the time
// WM_DISPLAYCHANGE is queued, a point on the moved display hits them, and windows inside keep their client
// positions. A shell started afterwards builds over the same screen.
TEST_F(SimShellTest, DisplayChangeFitsTheDesktopWindowsToTheNewVirtualScreen) {
  const Rect primary{0, 0, 1920, 1080};
  // The union after the change: the display moved to -1920..0 and the one at 1920..3840, joined
  // with the primary.
  const Rect vs{-1920, 0, 3840, 1080};
  for (ShellLayout layout : {ShellLayout::Raised, ShellLayout::RaisedBeforeSpawn, ShellLayout::WorkerWAboveDefView,
                             ShellLayout::ProgmanChild, ShellLayout::Classic, ShellLayout::ClassicBeforeSpawn,
                             ShellLayout::DefViewWorkerWOnly}) {
    SCOPED_TRACE(static_cast<int>(layout));
    fresh();
    sim::set_monitors({{primary, {0, 0, 1920, 1040}}, {{1920, 0, 3840, 1080}}});
    // The folder window is asked for so that the check can show its icon view is left alone.
    sim::start_shell({.layout = layout, .folder_window = true});
    // Asks for the container in every layout, including the before-spawn ones, so that ours can be
    // placed inside it.
    ASSERT_EQ(send_message_timeout(find_window("Progman"), kSpawn, 0xD, 1, kSmtoNormal, 1000).value(), 0);
    const auto shell = sim::shell_windows();
    // Placed at client x 1920. Before the change the container starts at screen x 0, so this is
    // screen 1920..3840.
    const Hwnd ours = make("wallpaper", {1920, 0, 3840, 1080}, kWsChild | kWsVisible, shell.container);
    // A top-level popup that observes what the display change posts.
    const Hwnd events = make("events", {}, kWsPopup);

    sim::display_change({{primary, {0, 0, 1920, 1040}}, {{-1920, 0, 0, 1080}}, {{1920, 0, 3840, 1080}}});
    // Read straight after the change, with nothing dispatched in between. The checks below
    // therefore see the shell's windows as they are at the moment WM_DISPLAYCHANGE is queued.
    const auto posted = sim::posted_messages_to(events);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].message, kWmDisplayChange);
    auto check = [&](const sim::ShellWindows& w) {
      EXPECT_EQ(get_window_rect(w.progman).value(), vs);
      EXPECT_EQ(get_window_rect(w.defview).value(), vs);
      for (Hwnd h : w.workerws) EXPECT_EQ(get_window_rect(h).value(), vs) << h.raw;
      // The icon list stays on the primary's work area.
      EXPECT_EQ(get_window_rect(w.list_view).value(), (Rect{0, 0, 1920, 1040}));
      // x -1000 lies on the moved display and x 3000 on the right one. Neither is covered by ours
      // after the change, so each hit must land on a shell window.
      EXPECT_EQ(get_window_thread_process_id(window_from_point({-1000, 500})).process_id, w.pid);
      EXPECT_EQ(get_window_thread_process_id(window_from_point({3000, 500})).process_id, w.pid);
      // A folder window's icon view is not the desktop's.
      EXPECT_EQ(get_window_rect(w.folder_defview).value(), (Rect{100, 100, 900, 700}));
    };
    check(sim::shell_windows());
    // Our window keeps its place in the container's client area, which now starts at -1920.
    EXPECT_EQ(get_window_rect(ours).value(), (Rect{0, 0, 1920, 1080}));

    // The new shell is built after the change, so the same check must hold for it without any
    // further display change.
    sim::restart_shell();
    check(sim::shell_windows());
  }
}

// How the shell answers 0x052C in virtual time: when the sender gets its answer, with what, and when the
// container appears.
TEST_F(SimShellTest, SpawnAnswersInVirtualTime) {
  struct Case {
    std::string name;
    sim::SpawnAnswer answer;
    std::uint32_t error;         // 0: the send succeeds
    std::int64_t reply_ms;       // when the sender returns
    std::int64_t container_ms;   // when the container appears; -1 never
  };
  // Reply and container times are observed once per 100 ms step, so each expected value is a
  // multiple of 100. When the answer comes after the 1000 ms limit, the sender times out at 1000
  // and the container still appears at 5000. A hang times out and never builds the container.
  const std::vector<Case> cases = {
      {"at once", {}, 0, 0, 0},
      {"late answer", {.answer_delay_ms = 300}, 0, 300, 300},
      {"answer after the limit", {.answer_delay_ms = 5000}, kErrorTimeout, 1000, 5000},
      {"never", {.hang = true}, kErrorTimeout, 1000, -1},
      {"late window", {.spawn_delay_ms = 800}, 0, 0, 800},
      {"answered without a window", {.spawn = false}, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const auto shell = sim::raised_before_spawn();
    sim::script_spawn_answer(c.answer);
    const std::int64_t t0 = base::clock::steady_ms();
    auto [tx, rx] = base::oneshot<SysResult<Lresult>>();
    // The send runs on its own thread because it blocks until it is answered or times out, while
    // this thread has to keep driving the virtual clock. The result comes back through the oneshot
    // channel.
    auto sender = base::spawn("sender", [progman = shell.progman, tx = std::move(tx)]() mutable {
      tx.send(send_message_timeout(progman, kSpawn, 0xD, 1, kSmtoNormal, 1000));
    });
    ASSERT_TRUE(sender.has_value());
    std::optional<SysResult<Lresult>> reply;
    std::int64_t reply_at = -1, container_at = -1;
    // 101 steps cover up to 10 s, past the latest expected event at 5000 ms. Each step lets
    // everything runnable finish, samples the reply and the container, then moves the clock on by
    // 100 ms.
    for (std::int64_t t = 0; t <= 10'000; t += 100) {
      base::clock::run_until_idle();
      if (!reply) {
        // The reply is taken at the first step where it is ready; later steps leave reply_at
        // unchanged.
        if (auto got = rx.try_recv()) {
          reply = std::move(*got);
          reply_at = base::clock::steady_ms() - t0;
        }
      }
      if (container_at < 0 && sim::shell_windows().container) container_at = base::clock::steady_ms() - t0;
      base::clock::advance(100);
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply_at, c.reply_ms);
    EXPECT_EQ(container_at, c.container_ms);
    if (c.error) {
      ASSERT_FALSE(reply->has_value());
      EXPECT_EQ(reply->error().code, c.error);
      // A failed send reports the Win32 call that failed, not the wrapper's name.
      EXPECT_EQ(reply->error().call, "SendMessageTimeoutW");
    } else {
      EXPECT_TRUE(reply->has_value());
    }
    // The sender thread must have finished, since its send returned.
    EXPECT_TRUE(sender->join());
  }
}

TEST_F(SimShellTest, SpawnOnlyForChosenRequests) {
  struct Case {
    std::string name;
    std::function<void()> script;
    int first_spawning;           // index of the request that spawns
    std::vector<int> honoured;    // requests the shell acted on
  };
  // Requests are numbered from 1 in send order. The loop below gives odd-numbered ones lParam 1
  // and even-numbered ones lParam 0. So "only lParam 0" acts on 2 and 4, "from the third request"
  // acts on 3 and 4, and the per-request script acts only on 4.
  const std::vector<Case> cases = {
      {"only lParam 0", [] { sim::spawn_only_for_lparam(0); }, 2, {2, 4}},
      {"from the third request", [] { sim::spawn_from_request(3); }, 3, {3, 4}},
      {"per request", [] {
         sim::script_spawn([](const sim::SpawnRequest& r) {
           sim::SpawnAnswer a;
           a.spawn = r.index == 4 && r.wparam == 0xD;
           return a;
         });
       }, 4, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const auto shell = sim::classic_before_spawn();
    c.script();
    for (int i = 0; i < 4; ++i) {
      // Sampled before request i+1 is sent. The container should already exist only when an
      // earlier request spawned it. With first_spawning 2, the samples before requests 1 and 2 are
      // false and those before 3 and 4 are true.
      const bool spawned_before = sim::shell_windows().container != Hwnd{};
      EXPECT_EQ(spawned_before, i + 1 > c.first_spawning);
      ASSERT_TRUE(send_message_timeout(shell.progman, kSpawn, 0xD, i % 2 == 0 ? 1 : 0, kSmtoNormal, 1000).has_value());
    }
    const auto requests = sim::spawn_requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) {
      // The index is 1-based, so odd indices are the sends with i even, which carried lParam 1.
      EXPECT_EQ(r.lparam, r.index % 2 == 1 ? 1 : 0);
      // A request counts as honoured even when the container already exists, as with the fourth
      // request in the first two rows.
      EXPECT_EQ(r.honoured, std::count(c.honoured.begin(), c.honoured.end(), r.index) == 1) << r.index;
    }
    // Whichever requests were honoured, the shell ends with exactly one container, never a second.
    EXPECT_EQ(desktop_tree(shell.pid), "WorkerW{SHELLDLL_DefView{SysListView32}} WorkerW Progman");
  }
}

TEST_F(SimShellTest, ProgmanAppearsLate) {
  sim::ShellOptions options;
  options.windows_delay_ms = 3000;
  // With windows_delay_ms the process exists at once, but its windows come only after 3000 ms of
  // virtual time.
  const auto started = sim::start_shell(options);
  EXPECT_NE(started.pid, 0u);
  EXPECT_FALSE(started.progman);
  base::clock::advance(2900);
  EXPECT_FALSE(find_window("Progman"));
  EXPECT_FALSE(get_shell_window());
  // The last 100 ms reaches the 3000 ms mark, so Progman appears exactly at the delay and not
  // before.
  base::clock::advance(100);
  EXPECT_TRUE(find_window("Progman"));
  EXPECT_EQ(get_window_thread_process_id(find_window("Progman")).process_id, started.pid);
}

TEST_F(SimShellTest, KilledShellLeavesNoDesktopWindows) {
  const auto shell = sim::classic();
  // After the kill, no shell window of any class remains and the shell has no process.
  sim::kill_shell();
  EXPECT_FALSE(find_window("Progman"));
  EXPECT_FALSE(find_window("WorkerW"));
  EXPECT_FALSE(find_window("Shell_TrayWnd"));
  EXPECT_FALSE(get_shell_window());
  EXPECT_FALSE(is_window(shell.progman));
  EXPECT_EQ(sim::shell_windows().pid, 0u);
}

TEST_F(SimShellTest, RestartDestroysOurWindowsInsideAndBroadcastsTaskbarCreated) {
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice);
    fresh();
    const auto before = sim::raised();
    const std::uint32_t taskbar_created = register_window_message("TaskbarCreated").value();
    Hwnd child;
    Hwnd message_only;
    // The UiThread runs the lambda on its own thread, which owns all three windows; the returned
    // popup becomes ui.hwnd. The child sits inside the shell's container, and the message-only
    // window is there to show that broadcasts skip it.
    UiThread ui([&] {
      child = make("wallpaper", {0, 0, 100, 100}, kWsChild | kWsVisible, before.container);
      message_only = make("raw", {}, 0, kHwndMessage);
      return make("events", {}, kWsPopup);
    });
    // The old shell goes at once and the new one comes 500 ms later. With broadcast_twice the new
    // shell posts TaskbarCreated twice.
    sim::restart_shell({.delay_ms = 500, .broadcast_twice = twice});
    // Lets the UI thread process the destruction of its child before the checks below.
    base::clock::run_until_idle();
    EXPECT_FALSE(get_shell_window());
    EXPECT_FALSE(find_window("Progman"));
    EXPECT_FALSE(is_window(child));
    const auto destroyed = seen(kWmDestroy);
    // Only the child inside the container is destroyed. The popup and the message-only window are
    // not inside the shell and survive.
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0].hwnd, child);
    // The destroy ran on the window's own thread, not on the shell's or the test thread.
    EXPECT_EQ(destroyed[0].thread_id, ui.tid);
    // No shell exists yet, so nothing has been broadcast.
    EXPECT_TRUE(sim::posted_messages_to(ui.hwnd).empty());

    base::clock::advance(500);
    const auto after = sim::shell_windows();
    EXPECT_NE(after.pid, before.pid);
    EXPECT_EQ(get_shell_window(), after.progman);
    EXPECT_EQ(get_window_thread_process_id(find_window("Shell_TrayWnd")).process_id, after.pid);
    const auto posted = sim::posted_messages_to(ui.hwnd);
    ASSERT_EQ(posted.size(), twice ? 2u : 1u);
    for (const auto& p : posted) {
      EXPECT_EQ(p.message, taskbar_created);
      // Posted at the moment the new shell appears, which is the current virtual time after the
      // 500 ms advance.
      EXPECT_EQ(p.time_ms, base::clock::steady_ms());
    }
    EXPECT_TRUE(sim::posted_messages_to(message_only).empty());
    ui.stop();
  }
}

TEST_F(SimShellTest, RebuildGivesNewHandlesAndKeepsOrDropsOurWindow) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    fresh();
    const auto before = sim::classic();
    const Hwnd ours = make("wallpaper", {0, 0, 100, 100}, kWsChild | kWsVisible, before.container);
    // In the classic layout the container is the second WorkerW. With keep true our window is
    // moved into the new container; otherwise it is destroyed with the old one.
    const auto after = sim::rebuild_shell_windows(true, true, keep);
    EXPECT_NE(after.container, before.container);
    EXPECT_NE(after.defview, before.defview);
    EXPECT_FALSE(is_window(before.container));
    EXPECT_FALSE(is_window(before.defview));
    EXPECT_EQ(after.pid, before.pid);
    // The tree shows only the shell's windows and our SimRec window, so the keep=false case shows
    // no child in the container even before the destroy finishes.
    EXPECT_EQ(desktop_tree(after.pid),
              keep ? "WorkerW{SHELLDLL_DefView{SysListView32}} WorkerW{SimRec} Progman"
                   : "WorkerW{SHELLDLL_DefView{SysListView32}} WorkerW Progman");
    if (keep) {
      EXPECT_EQ(get_parent(ours), after.container);
    } else {
      // Its own thread (this one) finishes the destroy at its next retrieval.
      EXPECT_FALSE(peek_message().has_value());
      EXPECT_FALSE(is_window(ours));
    }
  }
}

TEST_F(SimShellTest, RelinkPutsOurWindowAboveTheIconView) {
  const auto shell = sim::raised();
  const Hwnd ours = make("wallpaper", {0, 0, 100, 100}, kWsChild | kWsVisible, shell.container);
  // Moves our window out of the container to become Progman's first child, directly above the icon
  // view.
  sim::shell_relink_above_icons(ours);
  EXPECT_EQ(get_parent(ours), shell.progman);
  EXPECT_EQ(get_window(shell.progman, kGwChild), ours);
  EXPECT_EQ(get_window(ours, kGwHwndNext), shell.defview);
}

TEST_F(SimShellTest, OtherProgramsDesktopLayerWindows) {
  const auto shell = sim::classic();
  const Hwnd ours = make("app", {0, 0, 50, 50});
  // Two windows of one program and one of another. The third entry of each description is left
  // empty, and the last field of the skin's description is the parent it is created under.
  const auto fence = sim::add_desktop_layer_window({"corvane.exe", "Corvane.Fence", "", {100, 100, 400, 300}});
  const auto fence2 = sim::add_desktop_layer_window({"corvane.exe", "Corvane.Fence", "", {500, 100, 800, 300}});
  const auto skin = sim::add_desktop_layer_window({"qq.exe", "TXMiniSkin", "", {0, 0, 10, 10}, shell.defview});
  EXPECT_EQ(fence.pid, fence2.pid);
  EXPECT_NE(fence.pid, shell.pid);
  EXPECT_NE(skin.pid, fence.pid);
  // A desktop-layer window may be a child inside the shell's icon view rather than a top-level
  // window.
  EXPECT_EQ(get_parent(skin.hwnd), shell.defview);
  // Directly above the shell's desktop windows, below every other program's window.
  EXPECT_EQ(get_window(fence2.hwnd, kGwHwndNext), shell.icons_host);
  EXPECT_EQ(get_window(fence.hwnd, kGwHwndNext), fence2.hwnd);
  EXPECT_EQ(get_window(ours, kGwHwndNext), fence.hwnd);
  // 150,150 lies inside fence (100..400 by 100..300) and outside ours (0..50), so the top window
  // there is fence.
  EXPECT_EQ(window_from_point({150, 150}), fence.hwnd);
  // They outlive a shell restart.
  sim::restart_shell();
  EXPECT_TRUE(is_window(fence.hwnd));
  // The top-level one outlives the restart. The one parented inside the icon view goes away with
  // the shell's windows.
  EXPECT_FALSE(is_window(skin.hwnd));
}

TEST_F(SimShellTest, TaskkillAndExplorerThroughTheSpawnHook) {
  const auto first = sim::classic();
  const auto hook = sim::shell_spawn_hook();
  const std::uint32_t taskbar_created = register_window_message("TaskbarCreated").value();
  const Hwnd top = make("app", {}, kWsPopup);
  // Calls the hook the way the program launches processes: the exe, its arguments and the command
  // line built from them.
  auto spawn = [&](std::string exe, std::vector<std::string> args) {
    return hook({exe, args, process::build_command_line(exe, args)});
  };
  // The hook carries out this taskkill as killing the shell, so there is no shell window
  // afterwards.
  EXPECT_TRUE(spawn("taskkill", {"/f", "/im", "explorer.exe"}).has_value());
  EXPECT_FALSE(get_shell_window());
  // Starting the shell's executable with no arguments brings up a new shell in the classic layout.
  // The hook answers with the new pid.
  const auto started = spawn("explorer.exe", {});
  ASSERT_TRUE(started.has_value());
  const auto second = sim::shell_windows();
  EXPECT_EQ(*started, second.pid);
  EXPECT_NE(second.pid, first.pid);
  EXPECT_EQ(desktop_tree(second.pid), "WorkerW{SHELLDLL_DefView{SysListView32}} WorkerW Progman");
  // The new shell's TaskbarCreated reaches our top-level window once.
  ASSERT_EQ(sim::posted_messages_to(top).size(), 1u);
  EXPECT_EQ(sim::posted_messages_to(top)[0].message, taskbar_created);
  // Opening a file starts no new shell.
  EXPECT_TRUE(spawn("C:\\Windows\\explorer.exe", {"C:\\Users\\u\\Desktop\\log.txt"}).has_value());
  EXPECT_EQ(sim::shell_windows().pid, second.pid);
  // An executable the hook does not know fails as not found, but it is still recorded as a launch.
  EXPECT_EQ(spawn("notepad.exe", {}).error().code, kErrorFileNotFound);
  const auto launches = sim::shell_launches();
  // The four launches in order are taskkill, the shell, the file open and the failed one. Index 2
  // keeps the file path as a single argument.
  ASSERT_EQ(launches.size(), 4u);
  EXPECT_EQ(launches[2].args, (std::vector<std::string>{"C:\\Users\\u\\Desktop\\log.txt"}));
}

// Explorer reads its own command line: commas outside quotes separate its items.
TEST(SimExplorer, ReadsItsCommandLineAsExplorerDoes) {
  struct Case {
    const char* tail;
    const char* opened;
    const char* selected;
  };
  // Items are split on commas outside quotes. An unquoted path that holds a comma is cut at the
  // comma, so "/select" takes only the part before it and opens its parent. A quoted path stays
  // whole. "/SELECT" matches regardless of case, and a leading space in an item is dropped.
  // Without a switch the plain item is opened, and among several plain items the last one wins. An
  // empty tail opens and selects nothing.
  const Case cases[] = {
      {R"(/select,C:\Users\Smith, John\Desktop\f.txt)", R"(C:\Users)", R"(C:\Users\Smith)"},
      {R"(/select,"C:\Users\Smith, John\Desktop\f.txt")", R"(C:\Users\Smith, John\Desktop)",
       R"(C:\Users\Smith, John\Desktop\f.txt)"},
      {R"(/SELECT, C:\x\y.txt)", R"(C:\x)", R"(C:\x\y.txt)"},
      {R"(C:\Users\u\Desktop\log.txt)", R"(C:\Users\u\Desktop\log.txt)", ""},
      {R"(/e,/root,C:\x,C:\y)", R"(C:\y)", ""},
      {R"("/home/a,b/n.txt")", "/home/a,b/n.txt", ""},  // the simulation's paths are Linux paths
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    // Reads only the text after the executable; opened and selected are empty strings when absent.
    const sim::ExplorerTarget t = sim::explorer_target(c.tail);
    EXPECT_EQ(t.opened, c.opened);
    EXPECT_EQ(t.selected, c.selected);
  }
}

TEST_F(SimShellTest, UserNotificationState) {
  // The simulator starts in the state that accepts notifications.
  EXPECT_EQ(query_user_notification_state().value(), kQunsAcceptsNotifications);
  sim::set_user_notification_state(kQunsRunningD3dFullScreen);
  EXPECT_EQ(query_user_notification_state().value(), kQunsRunningD3dFullScreen);
  // The failure is used by the next query only. The query after it reads the last set state again.
  sim::fail_call("SHQueryUserNotificationState", kHrEFail);
  auto failed = query_user_notification_state();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, kHrEFail);
  EXPECT_EQ(query_user_notification_state().value(), kQunsRunningD3dFullScreen);
}

}  // namespace
