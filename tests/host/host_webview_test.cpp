// The host page: web-view set-up on the simulated WebView2 runtime, the scripts the page receives (read
// back from the simulated page), the page state, the own-origin guards and process failures.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "host/host_page_state.h"
#include "host/host_webview.h"
#include "host/process_failure.h"
#include "host_fixture.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/sim/webview_control.h"

namespace hosttest {
namespace {

namespace wv = platform::webview;
namespace page = platform::sim::webview;
using host::InstanceKey;

constexpr std::string_view kReadyProbe =
    "(function(){try{return (window.__yibReady===true)||(document.readyState==='complete'&&typeof "
    "window.__yibBasket!=='undefined')}catch(e){return false}})()";
constexpr std::string_view kDisplayPush =
    "window.__yibDisplay && window.__yibDisplay({\"fullscreen\":false,\"maximized\":false});1";

// A pond page whose readiness the test decides; ready checks may also be held unanswered.
struct PageControl {
  std::atomic<bool> ready{true};
  std::atomic<bool> hang_probe{false};
  page::ScriptResponder responder() {
    return [this, pond = page::pond_page({})](const page::ScriptCall& call) {
      if (page::classify_script(call.text) == page::ScriptKind::ReadyProbe) {
        if (hang_probe) return page::ScriptAnswer::hang();
        return page::ScriptAnswer::value(ready ? "true" : "false");
      }
      return pond(call);
    };
  }
};

class WebHostTest : public HostTest {
 public:
  void SetUp() override {
    HostTest::SetUp();
    page::reset();
    host::reset_host_webview_for_testing();
    host::reset_host_page_state_for_testing();
    (void)platform::env::remove(host::kBrowserArgsVariable);
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("hostweb-" + std::to_string(platform::process::current_pid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(dist());
    std::ofstream(dist() / "index.html") << "<!doctype html><title>pond</title>";
    shell_ = raised_shell();
    displays_ = {{"D2", {1920, 0, 3840, 1080}, 144}};
    host::HostServices hs;
    hs.enumerate_displays = [this] { return displays_; };
    hs.desktop_attach = [](Hwnd) -> base::Result<void> { return {}; };
    host::set_host_services(hs);
    host::set_host_page_hooks(host::standard_host_page_hooks());
    host::set_host_web_services(services());
    host::set_document_change_listener([this](InstanceKey key, std::uint64_t epoch) {
      std::lock_guard<std::mutex> lk(mu_);
      epochs_.emplace_back(key, epoch);
    });
    page::set_default_responder(page_.responder());
  }
  void TearDown() override {
    for (const auto& inst : host::list_instances()) (void)host::post_host_task(inst.key(), host::Teardown{});
    base::clock::run_until_idle();
    join_started();
    HostTest::TearDown();
    page::reset();
    host::reset_host_webview_for_testing();
    host::reset_host_page_state_for_testing();
    (void)platform::env::remove(host::kBrowserArgsVariable);
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path dist() const { return root_ / "dist"; }
  std::filesystem::path data() const { return root_ / "data"; }

  host::HostWebServices services() {
    host::HostWebServices s;
    s.data_folder = [this]() -> base::Result<std::filesystem::path> { return data(); };
    s.self_restart = [this] {
      ++restarts_;
      return successor_failed_.load();
    };
    s.teardown = [this](Hwnd w) { teardowns_.push_back(w); };
    s.shutting_down = [this] { return shutting_down_.load(); };
    return s;
  }

  // Starts a host thread on the test's page folder and waits for its report.
  base::Result<Hwnd> start(std::optional<std::string> display_id = std::nullopt) {
    auto [tx, rx] = base::oneshot<host::HostStartReport>();
    const std::string name(display_id ? host::kDisplayPondThreadName : host::kMainHostThreadName);
    auto h = base::spawn(name, [tx = std::move(tx), display_id, folder = dist()]() mutable {
      host::host_thread_main({folder, "0.1.0", std::move(tx), display_id});
    });
    EXPECT_TRUE(h.has_value());
    threads_.push_back(std::move(*h));
    auto report = await_report(rx);
    if (!report) return base::err("no report");
    return *report;
  }
  void join_started() {
    for (auto& t : threads_) EXPECT_TRUE(t.join());
    threads_.clear();
  }

  // Lets `ms` of virtual time pass in 100 ms steps, each followed by idle.
  void settle(std::int64_t ms = 0) {
    base::clock::run_until_idle();
    for (std::int64_t t = 0; t < ms; t += 100) {
      base::clock::advance(100);
      base::clock::run_until_idle();
    }
  }

  page::WebViewId webview_of(Hwnd h) { return page::webview_in(h).value_or(0); }
  std::vector<std::string> scripts(page::WebViewId id) {
    std::vector<std::string> out;
    for (const auto& s : page::page_scripts(id)) out.push_back(s.text);
    return out;
  }
  std::size_t count_kind(page::WebViewId id, page::ScriptKind kind) {
    std::size_t n = 0;
    for (const auto& s : page::page_scripts(id)) n += page::classify_script(s.text) == kind;
    return n;
  }
  host::HostInstance instance_of(Hwnd h) {
    for (const auto& inst : host::list_instances()) {
      if (inst.handle == static_cast<std::int64_t>(h.raw)) return inst;
    }
    return {};
  }
  std::vector<std::uint64_t> epochs() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::uint64_t> out;
    for (const auto& [k, e] : epochs_) out.push_back(e);
    return out;
  }

 protected:
  PageControl page_;
  Shell shell_;
  std::vector<host::HostDisplay> displays_;
  std::atomic<int> restarts_{0};
  std::atomic<bool> successor_failed_{false};
  std::vector<Hwnd> teardowns_;
  std::atomic<bool> shutting_down_{false};

 private:
  std::filesystem::path root_;
  std::mutex mu_;
  std::vector<std::pair<InstanceKey, std::uint64_t>> epochs_;
  std::vector<base::JoinHandle> threads_;
};

// ---- set-up ----

TEST_F(WebHostTest, MainHostLoadsThePageFromTheVirtualHostAndBecomesReady) {
  auto hwnd = start();
  ASSERT_TRUE(hwnd) << hwnd.error();
  const page::WebViewId id = webview_of(*hwnd);
  ASSERT_NE(id, 0u);
  const auto rec = page::webview(id).value();
  EXPECT_EQ(rec.user_data_folder, (data() / "wv2data").string());
  EXPECT_TRUE(std::filesystem::is_directory(data() / "wv2data"));
  EXPECT_EQ(rec.profile_name, "");  // the environment's default profile
  EXPECT_FALSE(rec.in_private);
  ASSERT_EQ(rec.virtual_hosts.size(), 1u);
  EXPECT_EQ(rec.virtual_hosts[0], (std::pair<std::string, std::string>{"quillmere-pond.example", dist().string()}));
  EXPECT_EQ(rec.source, "https://quillmere-pond.example/index.html");
  EXPECT_EQ(rec.background, (wv::Color{255, 10, 31, 32}));
  EXPECT_EQ(rec.bounds, (platform::Rect{0, 0, 1920, 1080}));
  EXPECT_TRUE(logged("host map dir=" + dist().string() + " is_dir=true index=1"));
  // The window's DPI is its display's and the controller already has that scale: only new bounds.
  EXPECT_TRUE(logged("[layout] why=after_webview2 scale=1.0000 set_bounds=Ok(())"));

  // The display state goes first, then the ready gate asks every 400 ms until the page answers.
  settle(400);
  const auto got = scripts(id);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], kDisplayPush);
  EXPECT_EQ(got[1], kReadyProbe);
  EXPECT_TRUE(instance_of(*hwnd).ready);
  EXPECT_TRUE(logged("page ready_gate flag=ok"));
  EXPECT_TRUE(logged("stage wallpaper_page_ready"));
  EXPECT_EQ(epochs(), (std::vector<std::uint64_t>{1, 2}));  // starting, then completed
  // Once ready the gate stops asking.
  settle(2000);
  EXPECT_EQ(count_kind(id, page::ScriptKind::ReadyProbe), 1u);
}

TEST_F(WebHostTest, FailedNavigationArmsTheReadyGateButNeverTheDebugProbe) {
  ASSERT_TRUE(platform::env::set("YIB_HOST_DEBUG", "1"));
  std::filesystem::remove(dist() / "index.html");
  auto hwnd = start();
  (void)platform::env::remove("YIB_HOST_DEBUG");
  ASSERT_TRUE(hwnd) << hwnd.error();  // a missing page still maps and navigates (blank page)
  const page::WebViewId id = webview_of(*hwnd);
  EXPECT_TRUE(logged("host map dir=" + dist().string() + " is_dir=true index=0(would_be_blank)"));
  settle(2400);
  EXPECT_TRUE(logged("NavigationCompleted: IsSuccess=false WebErrorStatus=0(UNKNOWN)"));
  EXPECT_EQ(count_kind(id, page::ScriptKind::ReadyProbe), 1u);
  EXPECT_FALSE(logged("host debug_probe on"));

  ASSERT_TRUE(platform::env::set("YIB_HOST_DEBUG", "true"));
  std::ofstream(dist() / "index.html") << "<!doctype html>";
  ASSERT_TRUE(page::page_navigate(id, "https://quillmere-pond.example/index.html"));
  settle(2000);
  (void)platform::env::remove("YIB_HOST_DEBUG");
  EXPECT_TRUE(logged("host debug_probe on interval_ms=2000 timer=1"));
  std::size_t probes = 0;
  for (const auto& s : scripts(id)) probes += s.find("probe:'host-geom'") != std::string::npos;
  EXPECT_EQ(probes, 1u);
}

TEST_F(WebHostTest, DisplayPondGetsAnIsolatedProfileAndItsDisplayScale) {
  ASSERT_TRUE(start());
  auto pond = start("D2");
  ASSERT_TRUE(pond) << pond.error();
  const auto rec = page::webview(webview_of(*pond)).value();
  const InstanceKey key = instance_of(*pond).key();
  EXPECT_EQ(rec.profile_name, "pond-" + std::to_string(platform::process::current_pid()) + "-" +
                                  std::to_string(key.generation));
  EXPECT_TRUE(rec.in_private);
  EXPECT_DOUBLE_EQ(rec.rasterization_scale, 1.5);
  EXPECT_FALSE(rec.detects_monitor_scale);
  EXPECT_EQ(rec.bounds, (platform::Rect{0, 0, 1920, 1080}));
  // One user data folder serves every host page.
  EXPECT_EQ(rec.user_data_folder, (data() / "wv2data").string());
}

TEST_F(WebHostTest, BrowserArgumentsAreTakenOverOnceAndRestoredBeforeARestart) {
  ASSERT_TRUE(platform::env::set(host::kBrowserArgsVariable, "  --remote-debugging-port=9222 "));
  ASSERT_TRUE(start());
  EXPECT_EQ(platform::env::get(host::kBrowserArgsVariable).status, platform::env::GetStatus::Unset);
  EXPECT_EQ(host::saved_browser_args(), "  --remote-debugging-port=9222 ");
  EXPECT_TRUE(logged("host webview2 args=  --remote-debugging-port=*** "));
  EXPECT_TRUE(logged("host env_unset key=WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS reason="));
  // A pond started later passes the same arguments although the variable is gone.
  ASSERT_TRUE(start("D2"));
  const auto envs = page::environments();
  ASSERT_EQ(envs.size(), 2u);
  for (const auto& e : envs) EXPECT_EQ(e.additional_browser_arguments, "--remote-debugging-port=9222");

  host::restore_browser_args_env();
  EXPECT_EQ(platform::env::get_value(host::kBrowserArgsVariable), "  --remote-debugging-port=9222 ");
  EXPECT_TRUE(logged("self_restart env=restored key=WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"));

  // An environment that cannot be set: the restart goes on without the arguments, the process lives.
  ASSERT_TRUE(platform::env::remove(host::kBrowserArgsVariable));
  platform::env::fail_set_for_testing(true);
  host::restore_browser_args_env();
  platform::env::fail_set_for_testing(false);
  EXPECT_EQ(platform::env::get(host::kBrowserArgsVariable).status, platform::env::GetStatus::Unset);
  EXPECT_TRUE(logged("warn self_restart env_restore_failed key=WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"));
}

// A value may carry credentials: the log shows the switches, never their values.
TEST(BrowserArgsForLog, ValuesAreMaskedNamesKept) {
  const struct {
    std::string_view args, logged;
  } cases[] = {
      {"--proxy-server=http://user:secret@proxy:8080 --disable-gpu", "--proxy-server=*** --disable-gpu"},
      {"  --user-agent=\"Foo Bar/1 token=x\"  --a=1", "  --user-agent=***  --a=***"},
      {"--flag", "--flag"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host::browser_args_for_log(c.args), c.logged) << c.args;
}

// The port that the warning names: the last switch's, never the raw text of a value that is no port.
TEST(RemoteDebuggingPort, TheLastSwitchsPortOrInvalid) {
  const struct {
    std::string_view args;
    std::optional<std::string> port;
  } cases[] = {
      {"--remote-debugging-port=9222", "9222"},
      {"--disable-gpu --remote-debugging-port=\"9230\" --x", "9230"},
      {"--remote-debugging-port=1 --remote-debugging-port=2", "2"},
      {"--remote-debugging-port=92x22", "invalid"},
      {"--remote-debugging-port=\n\x1b[2J", "invalid"},
      {"--remote-debugging-port=123456", "invalid"},
      {"--remote-debugging-pipe --remote-debugging-portal=1", std::nullopt},
      {"--disable-gpu", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host::remote_debugging_port(c.args), c.port) << c.args;
}

TEST_F(WebHostTest, BlankBrowserArgumentsAreLeftAlone) {
  ASSERT_TRUE(platform::env::set(host::kBrowserArgsVariable, "   "));
  ASSERT_TRUE(start());
  EXPECT_EQ(platform::env::get_value(host::kBrowserArgsVariable), "   ");
  EXPECT_FALSE(host::saved_browser_args());
  EXPECT_EQ(page::environments().at(0).additional_browser_arguments, "");
  EXPECT_TRUE(logged("host env_absent key=WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS note=cdp_9222"));
  host::restore_browser_args_env();  // nothing saved: nothing changes
  EXPECT_EQ(platform::env::get_value(host::kBrowserArgsVariable), "   ");
}

TEST_F(WebHostTest, StartFailuresCloseTheControllerAndDestroyTheWindow) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> display;
    std::string error_prefix;
    bool controller_made;
  };
  const Case cases[] = {
      {"environment completion fails", [] { page::script_environment_creation(page::CreationOutcome::Fail); },
       std::nullopt, "环境创建回调失败: ", false},
      {"environment completion without environment",
       [] { page::script_environment_creation(page::CreationOutcome::Null); }, std::nullopt, "环境回调给了 None",
       false},
      {"controller completion fails", [] { page::script_controller_creation(page::CreationOutcome::Fail); },
       std::nullopt, "controller callback: ", false},
      {"controller completion without controller",
       [] { page::script_controller_creation(page::CreationOutcome::Null); }, std::nullopt, "controller missing",
       false},
      {"no isolated profiles",
       [] { page::fail_call("QueryInterface(ICoreWebView2Environment10)", wv::kHrENoInterface); }, "D2",
       "isolated profiles unavailable: ", false},
      {"no virtual-host mapping", [] { page::fail_call("QueryInterface(ICoreWebView2_3)", wv::kHrENoInterface); },
       std::nullopt, "cast 到 ICoreWebView2_3 失败,没法做虚拟主机映射: ", true},
      {"mapping refused", [] { page::fail_call("SetVirtualHostNameToFolderMapping", wv::kHrEUnexpected); },
       std::nullopt, "SetVirtualHostNameToFolderMapping(quillmere-pond.example → ", true},
      {"navigation refused", [] { page::fail_call("Navigate", wv::kHrEUnexpected); }, std::nullopt, "Navigate 失败: ",
       true},
  };
  for (const Case& c : cases) {
    page::clear_failures();
    c.arrange();
    auto got = start(c.display);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << got.error();
    EXPECT_TRUE(logged("error host start_failed err=" + got.error())) << c.name;
    EXPECT_TRUE(logged("WM_DESTROY")) << c.name;
    join_started();
    EXPECT_TRUE(host::list_instances().empty()) << c.name;
    // A controller made on the way is closed: no web view is left in a destroyed window.
    const auto views = page::webviews();
    EXPECT_EQ(!views.empty(), c.controller_made) << c.name;
    for (page::WebViewId id : views) EXPECT_TRUE(page::webview(id)->closed) << c.name;
    page::reset();
    page::set_default_responder(page_.responder());
  }
}

TEST_F(WebHostTest, CreationThatNeverCompletesEndsTheStartAtItsTimeLimit) {
  for (const bool environment : {true, false}) {
    if (environment) {
      page::script_environment_creation(page::CreationOutcome::Never);
    } else {
      page::script_controller_creation(page::CreationOutcome::Never);
    }
    const std::int64_t started = base::clock::steady_ms();
    auto got = start();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::string(environment ? "等环境回调: " : "等控制器回调: ") +
                               "no completion within 15000 ms");
    EXPECT_GE(base::clock::steady_ms() - started, 15'000);
    EXPECT_LT(base::clock::steady_ms() - started, 16'000);
    EXPECT_TRUE(logged(std::string("error host webview2 wait_failed what=") +
                       (environment ? "environment" : "controller") + " timeout_ms=15000"));
    join_started();
    EXPECT_TRUE(host::list_instances().empty());
    page::reset();
    page::set_default_responder(page_.responder());
  }
}

// ---- page state ----

TEST_F(WebHostTest, EnvironmentScriptsHeldUntilReadyRunOnceInOrder) {
  page_.ready = false;
  auto hwnd = start();
  ASSERT_TRUE(hwnd);
  const InstanceKey key = instance_of(*hwnd).key();
  ASSERT_TRUE(host::post_host_task(key, host::EnvSync{"env('a')"}));
  ASSERT_TRUE(host::post_host_task(key, host::EnvSync{"env('b')"}));
  settle(1200);
  const page::WebViewId id = webview_of(*hwnd);
  EXPECT_EQ(count_kind(id, page::ScriptKind::Other), 0u);  // held while the page says it is not ready

  page_.ready = true;
  settle(400);
  ASSERT_TRUE(host::post_host_task(key, host::EnvSync{"env('c')"}));
  settle();
  std::vector<std::string> envs;
  for (const auto& s : scripts(id)) {
    if (s.rfind("env(", 0) == 0) envs.push_back(s);
  }
  EXPECT_EQ(envs, (std::vector<std::string>{"env('a')", "env('b')", "env('c')"}));
  // A second navigation does not replay what already ran.
  ASSERT_TRUE(page::page_navigate(id, "https://quillmere-pond.example/index.html"));
  settle(800);
  std::size_t replays = 0;
  for (const auto& s : scripts(id)) replays += s.rfind("env(", 0) == 0;
  EXPECT_EQ(replays, 3u);
}

// An environment script several ponds receive is one text: each page gets that very text, whether it ran at
// once or waited for the page to be ready.
TEST_F(WebHostTest, AnEnvironmentScriptReachesEveryPageAsTheTextSent) {
  page_.ready = false;
  auto main = start();
  ASSERT_TRUE(main);
  auto pond = start("D2");
  ASSERT_TRUE(pond);
  const auto held = std::make_shared<const std::string>("env('held')");
  const auto now = std::make_shared<const std::string>("env('now')");
  for (const Hwnd h : {*main, *pond}) ASSERT_TRUE(host::post_host_task(instance_of(h).key(), host::EnvSync{held}));
  settle(400);
  page_.ready = true;
  settle(1200);
  for (const Hwnd h : {*main, *pond}) ASSERT_TRUE(host::post_host_task(instance_of(h).key(), host::EnvSync{now}));
  settle();

  const auto texts_of = [](page::WebViewId id, std::string_view prefix) {
    std::vector<std::shared_ptr<const std::string>> out;
    for (const auto& t : page::page_script_texts(id)) {
      if (t && t->starts_with(prefix)) out.push_back(t);
    }
    return out;
  };
  using Texts = std::vector<std::shared_ptr<const std::string>>;
  for (const Hwnd h : {*main, *pond}) EXPECT_EQ(texts_of(webview_of(h), "env("), (Texts{held, now}));
  EXPECT_EQ(*now, "env('now')");  // what was sent, unchanged
}

TEST_F(WebHostTest, MainHostFallsBackToReadyAfterSixSecondsButAPondKeepsAsking) {
  page_.ready = false;
  auto main = start();
  auto pond = start("D2");
  ASSERT_TRUE(main && pond);
  settle(5600);
  EXPECT_FALSE(instance_of(*main).ready);
  settle(800);
  EXPECT_TRUE(instance_of(*main).ready);
  EXPECT_TRUE(logged("page ready_gate timeout_ms=6000 action=fallback"));
  EXPECT_TRUE(logged("stage wallpaper_ready_fallback"));
  const std::size_t asked = count_kind(webview_of(*pond), page::ScriptKind::ReadyProbe);
  settle(4000);
  EXPECT_FALSE(instance_of(*pond).ready);
  EXPECT_EQ(count_kind(webview_of(*pond), page::ScriptKind::ReadyProbe), asked + 10);
}

TEST_F(WebHostTest, ReadyAnswerOfAReplacedDocumentIsIgnored) {
  page_.hang_probe = true;
  auto hwnd = start("D2");
  ASSERT_TRUE(hwnd);
  const page::WebViewId id = webview_of(*hwnd);
  settle(400);
  auto hanging = page::hanging_scripts(id);
  ASSERT_FALSE(hanging.empty());
  // A reload replaces the document before the old check answers.
  ASSERT_TRUE(page::page_navigate(id, "https://quillmere-pond.example/index.html"));
  settle();
  EXPECT_EQ(epochs(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  ASSERT_TRUE(page::answer_script(id, hanging[0].seq, page::ScriptAnswer::value("true")));
  settle();
  EXPECT_FALSE(instance_of(*hwnd).ready);
  // The new document's own answer counts.
  page_.hang_probe = false;
  settle(400);
  EXPECT_TRUE(instance_of(*hwnd).ready);
}

TEST(ReadyAnswer, OnlyTheTextTrueInAnyCaseCounts) {
  host::reset_host_page_state_for_testing();
  const std::pair<std::string_view, bool> cases[] = {
      {"true", true}, {"TRUE", true}, {" \ttrue\n", true}, {"True", true},
      {"1", false},   {"\"true\"", false}, {"false", false}, {"null", false},
  };
  for (const auto& [text, ready] : cases) {
    host::host_page_state() = {};
    host::ready_gate_done(0, wv::kSOk, text);
    EXPECT_EQ(host::host_page_is_ready(), ready) << text;
  }
  host::host_page_state() = {};
  host::ready_gate_done(0, 0x80004005, "true");  // a failed script
  EXPECT_FALSE(host::host_page_is_ready());
}

TEST_F(WebHostTest, PondLearnsItsPauseReasonsWhenReadyAndEachChangeAfter) {
  page_.ready = false;
  auto hwnd = start("D2");
  ASSERT_TRUE(hwnd);
  const InstanceKey key = instance_of(*hwnd).key();
  const page::WebViewId id = webview_of(*hwnd);
  ASSERT_TRUE(host::post_host_task(key, host::PauseReason{"sleep", true}));
  ASSERT_TRUE(host::post_host_task(key, host::PauseReason{"locked", true}));
  settle(400);
  EXPECT_EQ(count_kind(id, page::ScriptKind::PondPause), 0u);  // stored until the page is ready

  page_.ready = true;
  settle(400);
  ASSERT_TRUE(host::post_host_task(key, host::PauseReason{"sleep", true}));   // already set: no event
  ASSERT_TRUE(host::post_host_task(key, host::PauseReason{"covered", false}));  // not set: no event
  ASSERT_TRUE(host::post_host_task(key, host::PauseReason{"sleep", false}));
  settle();
  std::vector<std::string> pauses;
  for (const auto& s : scripts(id)) {
    if (page::classify_script(s) == page::ScriptKind::PondPause) pauses.push_back(s);
  }
  const std::string instance = "\"instanceId\":\"host:" + std::to_string(key.handle) + ":" +
                               std::to_string(key.generation) + "\"";
  const std::string gen = "{\"generation\":" + std::to_string(key.generation) + ",";
  EXPECT_EQ(pauses, (std::vector<std::string>{
                        "window.dispatchEvent(new CustomEvent('yib-pond-pause',{detail:" + gen + instance +
                            ",\"reasons\":[\"locked\",\"sleep\"],\"sequence\":1}}));void 0",
                        "window.dispatchEvent(new CustomEvent('yib-pond-pause',{detail:" + gen + instance +
                            ",\"reasons\":[\"locked\"],\"sequence\":2}}));void 0",
                    }));
}

TEST_F(WebHostTest, MainPondNeverReceivesPauseReasons) {
  auto hwnd = start();
  ASSERT_TRUE(hwnd);
  settle(400);
  ASSERT_TRUE(host::post_host_task(instance_of(*hwnd).key(), host::SetVisible{false}));
  settle();
  EXPECT_EQ(count_kind(webview_of(*hwnd), page::ScriptKind::PondPause), 0u);
}

TEST_F(WebHostTest, NavigationReleasesTheLeaseAndReadyTakesItAgain) {
  host::RoleSources sources;  // multi-display mode, nothing on disk: the main host owns the game state
  sources.multidisplay_enabled = [] { return true; };
  sources.data_dir = [this]() -> base::Result<std::filesystem::path> { return data(); };
  sources.read_layout = [](const std::filesystem::path&) -> base::Result<std::optional<json::Value>> {
    return std::optional<json::Value>{};
  };
  sources.read_journal = [](const std::filesystem::path&) -> base::Result<std::optional<json::Value>> {
    return std::optional<json::Value>{};
  };
  sources.check_recovery = [](const auto&, const auto&) -> base::Result<void> { return {}; };
  host::set_role_sources(sources);
  auto hwnd = start();
  ASSERT_TRUE(hwnd);
  settle(400);
  auto lease = [] {
    auto reg = host::lock_host_registry();
    return host::current_lease_owner(**reg);
  };
  ASSERT_TRUE(lease());
  const std::uint64_t first = lease()->epoch;

  page_.ready = false;
  ASSERT_TRUE(page::page_navigate(webview_of(*hwnd), "https://quillmere-pond.example/index.html"));
  settle();
  EXPECT_FALSE(instance_of(*hwnd).ready);
  EXPECT_FALSE(lease());
  page_.ready = true;
  settle(400);
  ASSERT_TRUE(lease());
  EXPECT_GT(lease()->epoch, first);
}

// ---- own origin ----

TEST(OwnOrigin, OnlyTheVirtualHostUnderTheSecureScheme) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://quillmere-pond.example/index.html", true},
      {"HTTPS://Quillmere-Pond.Example/index.html?x#y", true},
      {"https://quillmere-pond.example", true},
      {"https://quillmere-pond.example?x", true},
      {"http://quillmere-pond.example/index.html", false},
      {"https://quillmere-pond.example.evil.test/", false},
      {"https://quillmere-pond.example@evil.test/", false},
      {"https://quillmere-pond.example:8443/", false},
      {"https://evil.test/quillmere-pond.example/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, own] : cases) EXPECT_EQ(host::is_own_origin(uri), own) << uri;
}

TEST_F(WebHostTest, PageKeepsToItsOwnOrigin) {
  std::vector<std::string> bridged;
  host::HostBridgeHooks bridge;
  bridge.on_web_message = [&bridged](const wv::WebView&, const wv::WebMessageReceivedArgs& args) {
    bridged.push_back(args.as_json);
  };
  host::set_host_bridge_hooks(bridge);
  auto hwnd = start();
  ASSERT_TRUE(hwnd);
  const page::WebViewId id = webview_of(*hwnd);
  settle(400);
  ASSERT_TRUE(instance_of(*hwnd).ready);
  const auto before = page::webview(id)->document;

  // A navigation away is cancelled: same document, same page state.
  ASSERT_TRUE(page::page_navigate(id, "https://evil.test/"));
  settle(800);
  EXPECT_EQ(page::webview(id)->document, before);
  EXPECT_EQ(page::webview(id)->source, "https://quillmere-pond.example/index.html");
  EXPECT_TRUE(instance_of(*hwnd).ready);
  EXPECT_EQ(epochs(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(logged("warn host navigation_blocked url=https://evil.test/ action=cancel"));

  // A new window is refused.
  ASSERT_TRUE(page::page_open_window(id, "https://evil.test/popup"));
  settle();
  EXPECT_TRUE(page::windows_opened(id).empty());
  EXPECT_TRUE(logged("warn host new_window_refused url=https://evil.test/popup"));

  // The page's own messages reach the bridge.
  ASSERT_TRUE(page::page_post_json(id, "{\"id\":\"1\"}"));
  settle();
  EXPECT_EQ(bridged, std::vector<std::string>{"{\"id\":\"1\"}"});
}

TEST_F(WebHostTest, MessagesFromAnotherOriginNeverReachTheBridge) {
  int bridged = 0;
  host::HostBridgeHooks bridge;
  bridge.on_web_message = [&bridged](const wv::WebView&, const wv::WebMessageReceivedArgs&) { ++bridged; };
  host::set_host_bridge_hooks(bridge);
  wv::WebMessageReceivedArgs args;
  args.as_json = "{}";
  for (const char* source : {"https://evil.test/", "about:blank", "https://quillmere-pond.example.evil.test/"}) {
    args.source = source;
    host::on_web_message(wv::WebView{}, args);
  }
  EXPECT_EQ(bridged, 0);
  EXPECT_TRUE(logged("warn bridge web_message_refused source=https://evil.test/"));
  args.source = "https://quillmere-pond.example/index.html";
  host::on_web_message(wv::WebView{}, args);
  EXPECT_EQ(bridged, 1);
}

TEST_F(WebHostTest, DocumentCreationScriptsRunFirstInEveryDocument) {
  host::HostBridgeHooks bridge;
  bridge.document_scripts = [] { return std::vector<std::string>{"bridge('one')", "bridge('two')"}; };
  host::set_host_bridge_hooks(bridge);
  auto hwnd = start();
  ASSERT_TRUE(hwnd);
  const page::WebViewId id = webview_of(*hwnd);
  settle(400);
  ASSERT_TRUE(page::page_navigate(id, "https://quillmere-pond.example/index.html"));
  settle(400);
  std::vector<std::pair<std::uint64_t, std::string>> created;
  for (const auto& s : page::page_scripts(id)) {
    if (s.at_document_creation) created.emplace_back(s.document, s.text);
  }
  EXPECT_EQ(created, (std::vector<std::pair<std::uint64_t, std::string>>{
                         {1, "bridge('one')"}, {1, "bridge('two')"}, {2, "bridge('one')"}, {2, "bridge('two')"}}));
  EXPECT_TRUE(page::page_scripts(id).front().at_document_creation);
}

// ---- process failures ----

TEST_F(WebHostTest, OnlyFailuresThatKillThePageReloadIt) {
  auto hwnd = start("D2");
  ASSERT_TRUE(hwnd);
  const page::WebViewId id = webview_of(*hwnd);
  settle(400);
  struct Case {
    std::int32_t kind;
    bool reloads;
  };
  const Case cases[] = {
      {wv::kKindRenderProcessExited, true},       {wv::kKindRenderProcessUnresponsive, true},
      {wv::kKindFrameRenderProcessExited, true},  {wv::kKindGpuProcessExited, false},
      {wv::kKindUtilityProcessExited, false},     {wv::kKindSandboxHelperProcessExited, false},
      {wv::kKindUnknownProcessExited, false},
  };
  for (const Case& c : cases) {
    const auto before = page::webview(id)->document;
    page::ProcessFailure failure;
    failure.kind = c.kind;
    failure.args = page::default_failure_args(c.kind);
    ASSERT_TRUE(page::fail_process(id, failure));
    settle(400);
    EXPECT_EQ(page::webview(id)->document, c.reloads ? before + 1 : before) << c.kind;
    // A reloaded page runs the ready gate again and is ready; a living one never stopped being ready.
    EXPECT_TRUE(instance_of(*hwnd).ready) << c.kind;
    EXPECT_TRUE(logged("!! WebView2 ProcessFailed: kind=" + std::to_string(c.kind) + "(")) << c.kind;
  }
  EXPECT_TRUE(logged("host render_process_failed action=reload result=Ok(())"));
  EXPECT_TRUE(logged("host process_failed kind=6 action=none page=alive"));
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(WebHostTest, DeadBrowserProcessRestartsTheProgramOrTearsDownWhenRefused) {
  auto hwnd = start();
  ASSERT_TRUE(hwnd);
  settle(400);
  shutting_down_ = true;
  ASSERT_TRUE(page::kill_browser_process((data() / "wv2data").string()));
  settle();
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_TRUE(logged("webview2 process_exit while=shutting_down action=normal_exit"));
  EXPECT_TRUE(logged("!! WebView2 ProcessFailed: kind=0(browser_process_exited (controller_dead)) reason=crashed"));

  shutting_down_ = false;
  auto pond = start("D2");  // a new browser process for the folder
  ASSERT_TRUE(pond);
  ASSERT_TRUE(page::kill_browser_process((data() / "wv2data").string()));
  settle();
  EXPECT_EQ(restarts_.load(), 1);
  // The restart came back (refused by its storm guard): the wallpaper is torn down.
  EXPECT_EQ(teardowns_, std::vector<Hwnd>{*pond});
  EXPECT_TRUE(logged("warn self_restart blocked=storm_guard action=teardown_exit"));

  // A successor that could not start: the process stays as its box said, the window with it.
  successor_failed_ = true;
  auto another = start();  // the main host, in a new browser process
  ASSERT_TRUE(another);
  ASSERT_TRUE(page::kill_browser_process((data() / "wv2data").string()));
  settle();
  EXPECT_EQ(restarts_.load(), 2);
  EXPECT_EQ(teardowns_, std::vector<Hwnd>{*pond});
}

TEST(ProcessFailureTexts, KindNamesAndDetails) {
  EXPECT_EQ(host::process_failed_kind_name(0), "browser_process_exited (controller_dead)");
  EXPECT_EQ(host::process_failed_kind_name(6), "GPU 进程退出(缩放比例打架就是这个症状)");
  EXPECT_EQ(host::process_failed_kind_name(-1), "读不到 kind");
  EXPECT_EQ(host::process_failed_kind_name(10), "读不到 kind");

  wv::ProcessFailedArgs args;
  wv::ProcessFailedArgs2 v2;
  v2.reason = wv::kReasonCrashed;
  v2.exit_code = -1;
  v2.process_description = std::optional<std::u16string>(u"  renderer ");
  args.v2 = v2;
  wv::ProcessFailedArgs3 v3;
  v3.failure_source_module_path = std::optional<std::u16string>(u"C:\\x\\y.dll");
  args.v3 = v3;
  EXPECT_EQ(host::process_failed_details(args),
            "reason=crashed exit_code=-1/0xFFFFFFFF proc=renderer module=C:\\x\\y.dll");

  // Pieces that cannot be read are left out; an undecodable description is empty.
  v2.reason = std::unexpected(platform::SysError{"get_Reason", 0x80004005, "x"});
  v2.exit_code = 3;
  v2.process_description = std::optional<std::u16string>(std::u16string(1, static_cast<char16_t>(0xD800)));
  args.v2 = v2;
  args.v3 = std::unexpected(platform::SysError{"QueryInterface", wv::kHrENoInterface, "x"});
  EXPECT_EQ(host::process_failed_details(args), "exit_code=3/0x3 proc=");
  args.v2 = std::unexpected(platform::SysError{"QueryInterface", wv::kHrENoInterface, "x"});
  EXPECT_EQ(host::process_failed_details(args), "reason=unavailable");
}

}  // namespace
}  // namespace hosttest
