/*
 * Tests for the wallpaper host: where it finds the shell's wallpaper container, how its host
 * thread starts, reports and tears down, and how tasks posted to that thread run. Each test builds
 * a simulated shell window tree through the fixture and installs services and page hooks that
 * record or fail calls. It then starts a host and waits for the start report. Simulated time moves
 * only through run_until_idle and advance, so the expected elapsed times are exact. Every host
 * started here is torn down, or left to fail, and then joined, so later tests see an empty
 * registry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "host/wallpaper_container.h"
#include "host_fixture.h"

namespace hosttest {
namespace {

using host::InstanceKey;

// Scripts the page ran, with their tags, in order.
struct PageRecorder {
  // Guards runs and pauses, which the host thread appends to while the test thread reads them.
  std::mutex mu;
  std::vector<std::string> runs;  // "tag:script"
  // Read by page_is_ready on the host thread. Tests flip it to let or stop ready-gated tasks.
  std::atomic<bool> ready{false};
  std::vector<std::string> pauses;  // "reason=1|0"

  host::HostPageHooks hooks() {
    host::HostPageHooks h;
    h.run_script = [this](host::SharedScript script, std::string_view tag) {
      std::lock_guard<std::mutex> lk(mu);
      runs.push_back(std::string(tag) + ":" + *script);
    };
    h.page_is_ready = [this] { return ready.load(); };
    h.set_pause_reason = [this](std::string_view reason, bool on) {
      std::lock_guard<std::mutex> lk(mu);
      pauses.push_back(std::string(reason) + (on ? "=1" : "=0"));
    };
    return h;
  }
  // Returns a copy under the lock, so callers can index it without racing later runs.
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lk(mu);
    return runs;
  }
};

// One display "D1", 1920x1080 at 96, with a desktop attach that always succeeds. The host tests
// expect a started window to take exactly this rectangle.
host::HostServices one_display_services() {
  host::HostServices s;
  s.enumerate_displays = [] { return std::vector<host::HostDisplay>{{"D1", {0, 0, 1920, 1080}, 96}}; };
  s.desktop_attach = [](Hwnd) -> base::Result<void> { return {}; };
  return s;
}

// Linear search of the registry snapshot by window handle. It returns a default key when no
// instance matches, for example when the start failed and hwnd is empty.
InstanceKey key_of(Hwnd h) {
  for (const auto& inst : host::list_instances()) {
    if (inst.handle == static_cast<std::int64_t>(h.raw)) return inst.key();
  }
  return {};
}

// ---- the wallpaper container ----

class ContainerSearch : public HostTest {};

// Every case resets the simulation, builds its shell and searches with three passes. A hit must
// come on pass 0, after exactly one spawn request with lparam 1, and name the expected container
// and "via" path.
TEST_F(ContainerSearch, FindsTheContainerOfEachShellModel) {
  struct Case {
    const char* name;
    std::function<Shell(ContainerSearch&)> scene;
    const char* via;
  };
  const Case cases[] = {
      {"raised: WorkerW after the icon view in Progman", [](ContainerSearch& t) { return t.raised_shell(); },
       "progman_child_defview_workerw"},
      {"raised: the WorkerW after the icon view wins over one before it",
       [](ContainerSearch& t) {
         Shell s = t.raised_shell();
         // An extra WorkerW stacked above the icon view, which must lose to the one after it.
         t.shell_window(s, "WorkerW", s.progman);  // on top, before the icon view
         return s;
       },
       "progman_child_defview_workerw"},
      {"Progman's WorkerW child without the icon view in Progman",
       [](ContainerSearch& t) {
         Shell s = t.classic_shell();
         s.container = t.shell_window(s, "WorkerW", s.progman);
         return s;
       },
       "progman_child_workerw_fallback"},
      {"classic: the top-level WorkerW after the icon view's host", [](ContainerSearch& t) { return t.classic_shell(); },
       "classic_top_level_workerw"},
      {"the icon view's own WorkerW when nothing follows it",
       [](ContainerSearch& t) {
         Shell s = t.bare_progman();
         // The container sits at the bottom with the icon view as its child, and no WorkerW
         // follows it.
         s.container = t.shell_window(s, "WorkerW", {}, /*at_bottom=*/true);
         s.defview = t.shell_window(s, "SHELLDLL_DefView", s.container);
         return s;
       },
       "DefView 所在 WorkerW"},
  };
  for (const Case& k : cases) {
    sim::reset();
    Shell s = k.scene(*this);
    auto hit = host::find_wallpaper_container(s.progman, 3);
    ASSERT_TRUE(hit.has_value()) << k.name << ": " << hit.error();
    EXPECT_EQ(hit->container, s.container) << k.name;
    EXPECT_EQ(hit->via, k.via) << k.name;
    EXPECT_EQ(hit->pass, 0) << k.name;
    EXPECT_EQ(spawn_requests(s.progman), std::vector<Lparam>{1}) << k.name;
  }
}

// The search runs on its own thread because it waits on simulated time. The test thread drives the
// clock until the result arrives.
TEST_F(ContainerSearch, GivesUpAfterItsPassesAlternatingTheRequest) {
  Shell s = bare_progman();
  auto [tx, rx] = base::oneshot<base::Result<host::ContainerHit>>();
  auto t = base::spawn("search", [tx = std::move(tx), p = s.progman]() mutable {
    tx.send(host::find_wallpaper_container(p, 3));
  });
  ASSERT_TRUE(t);
  const std::int64_t start = base::clock::steady_ms();
  std::optional<base::Result<host::ContainerHit>> got;
  // Each turn lets the search thread run until it blocks, then advances the clock 250 ms if
  // nothing was sent yet.
  while (!got) {
    base::clock::run_until_idle();
    if (auto r = rx.try_recv()) got = std::move(*r);
    else base::clock::advance(250);
  }
  t->join();
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), "wallpaper_container_not_found rounds=3");
  // One request per pass, with lparam alternating 1, 0, 1 across the three passes.
  EXPECT_EQ(spawn_requests(s.progman), (std::vector<Lparam>{1, 0, 1}));
  // 3 rounds × 10 × 250 ms = 7500 ms of simulated time, i.e. thirty 250 ms steps of the polling
  // loop.
  EXPECT_EQ(base::clock::steady_ms() - start, 3 * 10 * 250);
  EXPECT_TRUE(logged("warn host sink_retry round=2 wp=0xD lp=0x0"));
}

// ---- the host thread ----

TEST_F(HostTest, MainHostCreatesItsWindowInTheContainerAndRegistersIt) {
  Shell s = raised_shell();
  host::set_host_services(one_display_services());
  auto rx = start_host();
  auto report = await_report(rx);
  // On failure, the report's error text (or "no report") is printed.
  ASSERT_TRUE(report && report->has_value()) << (report ? report->error() : "no report");
  const Hwnd hwnd = **report;

  // The host window is a child of the container the search would pick in the raised shell.
  EXPECT_EQ(get_ancestor(hwnd, kGaParent), s.container);
  EXPECT_EQ(get_class_name(hwnd).value_or(""), "YibSelfHostedWallpaper");
  EXPECT_EQ(get_window_text(hwnd), "Yib Wallpaper");
  // The window covers the only display's rectangle exactly.
  EXPECT_EQ(get_window_rect(hwnd).value(), (Rect{0, 0, 1920, 1080}));
  const auto instances = host::list_instances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].instance_id, "legacy");
  EXPECT_EQ(instances[0].generation, 1u);
  EXPECT_EQ(instances[0].role, host::kRolePond);  // multi-display mode is off (no sources)
  // Not ready until the page marks it so.
  EXPECT_FALSE(instances[0].ready);
  EXPECT_EQ(host::main_host_window(), static_cast<std::int64_t>(hwnd.raw));
  EXPECT_TRUE(logged("host sink kind=progman_child action=pin_bottom"));
  EXPECT_TRUE(logged("desktop attach ok"));
  EXPECT_TRUE(logged("stage host_attached"));

  // Teardown destroys the window, unregisters the instance, forgets the main host, ends the thread.
  ASSERT_TRUE(host::post_host_task(instances[0].key(), host::Teardown{}));
  join_hosts();
  EXPECT_FALSE(is_window(hwnd));
  EXPECT_TRUE(host::list_instances().empty());
  EXPECT_EQ(host::main_host_window(), 0);
  // The old key no longer resolves once the instance is unregistered.
  EXPECT_EQ(host::post_host_task(instances[0].key(), host::HostToPage{"late"}).error(), "INSTANCE_STALE");
  EXPECT_TRUE(logged("host msg_loop exit reason=wm_quit"));
}

TEST_F(HostTest, RoleIsChosenFromTheSourcesWithoutTheRegistryHeld) {
  classic_shell();
  host::set_host_services(one_display_services());
  host::RoleSources sources;
  // Counts reads that ran while the registry mutex was free.
  std::atomic<int> registry_free_reads{0};
  auto probe = [&registry_free_reads] {
    // A read under the registry would find it busy.
    auto t = host::host_registry().try_lock();
    if (t.status == base::Mutex<host::Coordinator>::TryStatus::Acquired) ++registry_free_reads;
  };
  sources.multidisplay_enabled = [] { return true; };
  sources.data_dir = []() -> base::Result<std::filesystem::path> { return std::filesystem::path("/data"); };
  sources.read_layout = [probe](const std::filesystem::path&) -> base::Result<std::optional<json::Value>> {
    probe();
    return std::optional<json::Value>{};
  };
  sources.read_journal = [probe](const std::filesystem::path&) -> base::Result<std::optional<json::Value>> {
    probe();
    return std::optional<json::Value>{};
  };
  sources.check_recovery = [](const auto&, const auto&) -> base::Result<void> { return {}; };
  host::set_role_sources(sources);

  auto rx = start_host();
  auto report = await_report(rx);
  ASSERT_TRUE(report && report->has_value());
  // Both the layout and the journal read ran without the registry held.
  EXPECT_EQ(registry_free_reads.load(), 2);
  ASSERT_EQ(host::list_instances().size(), 1u);
  // With multi-display on and these sources, the instance takes the owner role instead of pond.
  EXPECT_EQ(host::list_instances()[0].role, host::kRoleOwner);
  EXPECT_TRUE(logged("host sink kind=top_level_workerw action=defer_zorder"));
  ASSERT_TRUE(host::post_host_task(key_of(**report), host::Teardown{}));
  join_hosts();
}

TEST_F(HostTest, StartFailuresReachTheStarter) {
  {
    // No shell at all: 12 lookups 300 ms apart.
    auto rx = start_host();
    const std::int64_t start = base::clock::steady_ms();
    auto report = await_report(rx);
    ASSERT_TRUE(report && !report->has_value());
    EXPECT_EQ(report->error(), "progman_not_found tries=12 win32=WIN32_ERROR(0)");
    // 3600 = 12 × 300, so the clock counts one 300 ms wait for every lookup, the last included.
    EXPECT_EQ(base::clock::steady_ms() - start, 3600);
    // The thread entered its apartment before anything else.
    EXPECT_TRUE(logged("host thread_start com=apartment_threaded hr=HRESULT(0x00000000)"));
    join_hosts();
  }
  {
    // A lookup that fails names its error.
    platform::sim::fail_call("FindWindowW", platform::kErrorAccessDenied, {.times = -1});
    auto rx = start_host();
    auto report = await_report(rx);
    // Cleared right after the report, so the failure cannot reach the later blocks.
    platform::sim::clear_failures();
    ASSERT_TRUE(report && !report->has_value());
    EXPECT_EQ(report->error(), "progman_not_found tries=12 win32=WIN32_ERROR(5)");
    join_hosts();
  }
  {
    // A pond whose display is not listed.
    raised_shell();
    host::set_host_services(one_display_services());
    // Asks for display D9 while only D1 is listed.
    auto rx = start_host("D9");
    auto report = await_report(rx);
    ASSERT_TRUE(report && !report->has_value());
    EXPECT_EQ(report->error(), "DISPLAY_UNAVAILABLE");
    join_hosts();
  }
  {
    // The web view cannot be made: the half-built window goes, and so does its registration.
    host::HostPageHooks hooks;
    hooks.create_web_view = [](const std::filesystem::path&, std::string_view) -> base::Result<void> {
      return base::err("CreateCoreWebView2EnvironmentWithOptions 失败");
    };
    // The hook's error becomes the start report's error verbatim.
    host::set_host_page_hooks(hooks);
    auto rx = start_host();
    auto report = await_report(rx);
    ASSERT_TRUE(report && !report->has_value());
    EXPECT_EQ(report->error(), "CreateCoreWebView2EnvironmentWithOptions 失败");
    join_hosts();
    EXPECT_TRUE(host::list_instances().empty());
    EXPECT_EQ(host::main_host_window(), 0);
    // The half-built window got WM_DESTROY during the startup cleanup.
    EXPECT_TRUE(logged("WM_DESTROY hwnd="));
    EXPECT_TRUE(logged("reason=startup_failed_cleanup"));
    EXPECT_TRUE(logged("error host start_failed err=CreateCoreWebView2EnvironmentWithOptions 失败"));
  }
  {
    // A display pond that does not lie behind the icon view after its start.
    host::set_host_page_hooks({});
    auto services = one_display_services();
    std::vector<Hwnd> checked;
    // Records the window it was asked about and always fails, so the start must undo itself.
    services.check_behind_icons = [&checked](Hwnd w) -> base::Result<void> {
      checked.push_back(w);
      return base::err("above_defview");
    };
    host::set_host_services(services);
    auto rx = start_host("D1");
    auto report = await_report(rx);
    ASSERT_TRUE(report && !report->has_value());
    // The check's error is kept after the POND_NOT_BEHIND_ICONS prefix.
    EXPECT_EQ(report->error(), "POND_NOT_BEHIND_ICONS: above_defview");
    join_hosts();
    ASSERT_EQ(checked.size(), 1u);
    // The window that was checked no longer exists after the failed start.
    EXPECT_FALSE(platform::is_window(checked[0]));
    EXPECT_TRUE(host::list_instances().empty());
  }
}

TEST_F(ContainerSearch, WorkerWInFrontOfTheIconViewIsNeverTheContainer) {
  Shell s = bare_progman();
  s.defview = shell_window(s, "SHELLDLL_DefView", s.progman);
  shell_window(s, "WorkerW", s.progman);  // on top of the icon view
  auto [tx, rx] = base::oneshot<base::Result<host::ContainerHit>>();
  auto t = base::spawn("search", [tx = std::move(tx), p = s.progman]() mutable {
    // A single pass, so a wrong pick or the give-up error shows up within one round.
    tx.send(host::find_wallpaper_container(p, 1));
  });
  ASSERT_TRUE(t);
  std::optional<base::Result<host::ContainerHit>> got;
  while (!got) {
    base::clock::run_until_idle();
    if (auto r = rx.try_recv()) got = std::move(*r);
    else base::clock::advance(250);
  }
  t->join();
  // The via is only streamed when a container was wrongly found.
  ASSERT_FALSE(got->has_value()) << got->value().via;
  EXPECT_EQ(got->error(), "wallpaper_container_not_found rounds=1");
}

TEST_F(HostTest, PoisonedRegistryStopsTheStart) {
  raised_shell();
  host::set_host_services(one_display_services());
  // Leaving the scope by an exception while the guard is held leaves the registry poisoned.
  try {
    auto g = host::host_registry().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto rx = start_host();
  auto report = await_report(rx);
  ASSERT_TRUE(report && !report->has_value());
  EXPECT_EQ(report->error(), "registry poisoned");
  join_hosts();
  // No host window of this class may exist after a poisoned start.
  for (const auto& w : sim::window_tree()) EXPECT_NE(w.class_name, "YibSelfHostedWallpaper");
}

// A main window that dies with the shell is repaired by the ending host thread at once; a teardown leaves
// nothing to repair.
class WindowLost : public HostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowLost, RepairedAsTheLoopEndsButNotAfterATeardown) {
  // true runs the classic shell, false the raised one.
  Shell s = GetParam() ? classic_shell() : raised_shell();
  std::mutex mu;
  std::vector<Hwnd> lost;
  auto services = one_display_services();
  // Captures mu and lost by reference; both live to the end of the test, past join_hosts.
  services.window_lost = [&](Hwnd w) {
    std::lock_guard<std::mutex> lk(mu);
    lost.push_back(w);
  };
  host::set_host_services(services);

  auto rx = start_host();
  auto report = await_report(rx);
  ASSERT_TRUE(report && report->has_value());
  ASSERT_TRUE(host::post_host_task(key_of(**report), host::Teardown{}));
  join_hosts();
  // A teardown that the host asked for does not count as a lost window.
  EXPECT_TRUE(lost.empty());
  EXPECT_FALSE(logged("host thread_end recovery=now"));

  // The shell's container goes, our window with it.
  rx = start_host();
  report = await_report(rx);
  ASSERT_TRUE(report && report->has_value());
  const Hwnd hwnd = **report;
  // Destroying the shell's container also destroys the host window inside it, which ends the loop.
  sim::destroy_foreign_window(s.container);
  join_hosts();
  // lost is read without mu because join_hosts has already ended the thread that wrote it.
  EXPECT_EQ(lost, std::vector<Hwnd>{hwnd});
  EXPECT_TRUE(logged("host thread_end recovery=now"));
}
INSTANTIATE_TEST_SUITE_P(Models, WindowLost, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Classic" : "Raised"; });

TEST_F(HostTest, StarterThatStoppedWaitingGetsNoWindow) {
  raised_shell();
  host::set_host_services(one_display_services());
  {
    auto [tx, rx] = base::oneshot<host::HostStartReport>();
    { auto gone = std::move(rx); }
    start_host_with(std::move(tx), std::nullopt);
  }
  base::clock::run_until_idle();
  join_hosts();
  EXPECT_TRUE(host::list_instances().empty());
  // The host stops before its message loop and leaves no window.
  EXPECT_FALSE(logged("host msg_loop enter"));
  for (const auto& w : sim::window_tree()) EXPECT_NE(w.class_name, "YibSelfHostedWallpaper");
}

// ---- tasks ----

class HostTasks : public HostTest {
 protected:
  // Each task test starts from a raised shell, one display and the recording page hooks.
  void SetUp() override {
    HostTest::SetUp();
    raised_shell();
    host::set_host_services(one_display_services());
    host::set_host_page_hooks(page.hooks());
  }
  // Starts a host and answers its key.
  InstanceKey up(std::optional<std::string> display = std::nullopt) {
    // With a display given, two displays are listed: D2 sits to the right of D1, at x 1920 and 144
    // dpi.
    if (display) {
      auto s = one_display_services();
      s.enumerate_displays = [] {
        return std::vector<host::HostDisplay>{{"D1", {0, 0, 1920, 1080}, 96}, {"D2", {1920, 0, 3840, 1080}, 144}};
      };
      host::set_host_services(s);
    }
    auto rx = start_host(display);
    auto report = await_report(rx);
    EXPECT_TRUE(report && report->has_value());
    // An empty Hwnd when the start failed; key_of then returns a default key.
    hwnd = report && *report ? **report : Hwnd{};
    return key_of(hwnd);
  }
  void down(InstanceKey key) {
    ASSERT_TRUE(host::post_host_task(key, host::Teardown{}));
    join_hosts();
  }
  PageRecorder page;
  Hwnd hwnd;
};

TEST_F(HostTasks, OneWakeRunsEveryQueuedTaskInOrder) {
  const InstanceKey key = up();
  const std::uint32_t tid = sim::thread_of(hwnd);
  // While the thread is hung, posts queue their tasks and wakes without running them.
  sim::set_thread_hung(tid, true);
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(host::post_host_task(key, host::HostToPage{s}));
  sim::set_thread_hung(tid, false);
  base::clock::run_until_idle();
  EXPECT_EQ(page.taken(), (std::vector<std::string>{"host_to_page:a", "host_to_page:b", "host_to_page:c"}));
  // Every post sent a wake. The first wake drained all three tasks, so the other two found the
  // queue empty.
  EXPECT_EQ(sim::posted_messages_to(hwnd).size(), 3u);  // the two later wakes found the queue empty
  down(key);
}

TEST_F(HostTasks, GameCommandsRunOnlyForTheValidLeaseOnceReady) {
  const InstanceKey key = up();
  std::uint64_t epoch = 0;
  {
    // The registry lock is held only in this block. Tasks take the registry on the host thread, so
    // it is released before they run.
    auto reg = host::lock_host_registry();
    (**reg).instances[key.handle].role = host::kRoleOwner;
    ASSERT_TRUE(host::mark_instance_ready(**reg, key));
    epoch = host::acquire_game_lease(**reg, key).value();
  }
  // Sent while the page is not ready, so it never runs even though the epoch is valid.
  ASSERT_TRUE(host::post_host_task(key, host::GameCommand{"not_ready", epoch}));
  base::clock::run_until_idle();
  page.ready = true;
  // A wrong epoch is rejected even with the page ready.
  ASSERT_TRUE(host::post_host_task(key, host::GameCommand{"old_epoch", epoch + 1}));
  ASSERT_TRUE(host::post_host_task(key, host::GameCommand{"ok", epoch}));
  base::clock::run_until_idle();
  EXPECT_EQ(page.taken(), std::vector<std::string>{"game_command:ok"});
  down(key);
}

TEST_F(HostTasks, HiddenPondStaysHiddenWhenItBecomesAvailable) {
  // Pond on D2, so its window starts at x 1920.
  const InstanceKey key = up("D2");
  EXPECT_EQ(get_window_rect(hwnd)->left, 1920);
  page.ready = true;
  ASSERT_TRUE(host::set_pond_unavailable(key, true));
  ASSERT_TRUE(host::post_host_task(key, host::SetVisible{false}));
  // Clearing unavailable does not show the window while the user pause set by SetVisible{false}
  // stays on.
  ASSERT_TRUE(host::set_pond_unavailable(key, false));
  base::clock::run_until_idle();
  EXPECT_FALSE(is_window_visible(hwnd));
  {
    std::lock_guard<std::mutex> lk(page.mu);
    // Pause reasons come in the order the thread handled them: unavailable on, user on,
    // unavailable off.
    EXPECT_EQ(page.pauses, (std::vector<std::string>{"unavailable=1", "user=1", "unavailable=0"}));
  }
  EXPECT_TRUE(host::lookup_instance(**host::lock_host_registry(), key)->ready);  // marked ready again
  ASSERT_TRUE(host::post_host_task(key, host::SetVisible{true}));
  base::clock::run_until_idle();
  EXPECT_TRUE(is_window_visible(hwnd));
  EXPECT_TRUE(logged("host window visible=1"));
  down(key);
}

TEST_F(HostTasks, PostingErrorsAndTheActiveHost) {
  // With no main host the script is dropped without error.
  host::post_script_to_active_host("nobody");  // no main host: dropped
  // {0x1234, 1} names no registered instance, so each call below reports INSTANCE_STALE.
  EXPECT_EQ(host::post_host_task({0x1234, 1}, host::HostToPage{"x"}).error(), "INSTANCE_STALE");
  EXPECT_EQ(host::set_pond_unavailable({0x1234, 1}, true).error(), "INSTANCE_STALE");
  EXPECT_EQ(host::teardown_pond({0x1234, 1}).error(), "INSTANCE_STALE");

  const InstanceKey key = up();
  host::post_script_to_active_host("to_main");
  page.ready = true;
  // The page is ready before the clock runs, so both active-host posts reach it in order.
  host::post_env_sync_to_active_host("env");
  base::clock::run_until_idle();
  EXPECT_EQ(page.taken(), (std::vector<std::string>{"host_to_page:to_main", "env_sync:env"}));

  // Available again never touches the registry record: only the task tells the thread.
  page.ready = false;
  // The page is not ready here, so the registry's ready flag must stay false.
  ASSERT_TRUE(host::set_pond_unavailable(key, false));
  EXPECT_FALSE(host::lookup_instance(**host::lock_host_registry(), key)->ready);

  // Poisons the task queues the same way the registry is poisoned above.
  try {
    auto g = host::host_task_queues().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(host::post_host_task(key, host::HostToPage{"x"}).error(), "TASK_QUEUE_UNAVAILABLE");
  // Clears the poison so the later posts in this test reach the queue again.
  host::host_task_queues().clear_poison();

  // A failed wake leaves the task queued for the next one.
  sim::fail_call("PostMessageW", kErrorNotEnoughQuota, {.times = 1});
  auto failed = host::post_host_task(key, host::HostToPage{"queued"});
  ASSERT_FALSE(failed);
  // The post reports the system message for the error, yet its task stays queued.
  EXPECT_EQ(failed.error(), system_message(kErrorNotEnoughQuota));
  ASSERT_TRUE(host::post_host_task(key, host::HostToPage{"wakes"}));
  base::clock::run_until_idle();
  EXPECT_EQ(page.taken().back(), "host_to_page:wakes");
  // The second wake ran both tasks: the queued one first, then its own.
  EXPECT_EQ(page.taken()[page.taken().size() - 2], "host_to_page:queued");
  down(key);
}

TEST_F(HostTasks, TasksLeftAtTeardownAreDroppedAndLogged) {
  const InstanceKey key = up();
  const std::uint32_t tid = sim::thread_of(hwnd);
  // Hangs the thread so Teardown and the two tasks after it are all queued before any runs.
  sim::set_thread_hung(tid, true);
  ASSERT_TRUE(host::post_host_task(key, host::Teardown{}));
  ASSERT_TRUE(host::post_host_task(key, host::HostToPage{"after_1"}));
  ASSERT_TRUE(host::post_host_task(key, host::EnvSync{"after_2"}));
  sim::set_thread_hung(tid, false);
  join_hosts();
  EXPECT_TRUE(page.taken().empty());
  // Teardown ends the thread first; the two tasks behind it are dropped and counted in the log.
  EXPECT_TRUE(logged("tasks=2 reason=window_destroyed"));
}

// Many threads post to one pond while others use the registry; the host thread takes the registry inside
// its tasks. Lock order registry -> queues everywhere: nothing deadlocks, and every accepted task runs once.
TEST_F(HostTasks, ManyPostersNeitherDeadlockNorLoseTasks) {
  const InstanceKey key = up();
  page.ready = true;
  // 8 posters × 200 EnvSync posts = 1600 attempts.
  constexpr int kPosters = 8;
  constexpr int kEach = 200;
  std::atomic<int> accepted{0};
  std::vector<base::JoinHandle> posters;
  for (int p = 0; p < kPosters; ++p) {
    auto h = base::spawn("poster", [&, p] {
      for (int i = 0; i < kEach; ++i) {
        // Script "p/i" names the poster and its sequence number.
        const std::string script = std::to_string(p) + "/" + std::to_string(i);
        // EnvSync is never replaced: accepted means it must run.
        if (host::post_host_task(key, host::EnvSync{script})) ++accepted;
        // Twenty times per poster (i = 0, 10, …, 190) the registry is read and a game command is
        // posted. The size check below relies on those commands never reaching the page.
        if (i % 10 == 0) {
          (void)host::list_instances();
          host::post_task_to_active_host(host::GameCommand{"g", 0});
        }
      }
    });
    ASSERT_TRUE(h);
    posters.push_back(std::move(*h));
  }
  // join must succeed for every poster before the clock runs the queue.
  for (auto& p : posters) ASSERT_TRUE(p.join());
  base::clock::run_until_idle();
  const auto runs = page.taken();
  // Every accepted EnvSync ran exactly once, with no losses and no duplicates.
  EXPECT_EQ(static_cast<int>(runs.size()), accepted.load());
  // Each poster's accepted tasks ran in the order it posted them.
  std::vector<int> last(kPosters, -1);
  for (const std::string& r : runs) {
    const auto slash = r.find('/');
    // For "env_sync:3/17" the text after ':' is "3/17"; stoi stops at '/', giving p = 3, and i =
    // 17 comes from after the slash.
    const int p = std::stoi(r.substr(r.find(':') + 1, slash));
    const int i = std::stoi(r.substr(slash + 1));
    // Each poster's numbers must strictly increase, so its tasks ran in the order it posted them.
    EXPECT_GT(i, last[p]);
    last[p] = i;
  }
  down(key);
}

}  // namespace
}  // namespace hosttest
