// The simulated WebView2 runtime as a host thread uses it: creation outcomes, delivery on the owner
// thread, the navigation cycle, scripts and their answers, messages both ways, process failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "platform/message.h"
#include "platform/sim/control.h"
#include "platform/sim/record_log.h"
#include "platform/sim/webview_control.h"
#include "platform/webview.h"

namespace {

namespace wv = platform::webview;
namespace sim = platform::sim::webview;

// Hands every message to the default procedure; host windows only need to exist and belong to the
// calling thread.
platform::Lresult host_proc(platform::Hwnd h, std::uint32_t m, platform::Wparam w, platform::Lparam l) {
  return platform::def_window_proc(h, m, w, l);
}

// A host window of the calling thread.
platform::Hwnd host_window() {
  (void)platform::register_class({"SimWebViewTestHost", host_proc, 0});
  platform::CreateWindowArgs args;
  args.class_name = "SimWebViewTestHost";
  args.rect = {0, 0, 640, 480};
  return platform::create_window(args).value();
}

// The owner thread retrieving its messages; answers how many it dispatched.
int pump() {
  // Drains the thread's queue until nothing is left. The count lets a test check exactly how many
  // completions one call caused.
  int n = 0;
  while (auto m = platform::peek_message()) {
    platform::dispatch_message(*m);
    ++n;
  }
  return n;
}

class SimWebViewTest : public ::testing::Test {
 protected:
  // Both simulators start empty, so scripted outcomes, failures and records from an earlier test
  // do not carry over.
  void SetUp() override {
    platform::sim::reset();
    sim::reset();
  }
  // Scripted state such as hooks and responders goes with the test.
  void TearDown() override { sim::reset(); }

  wv::Environment make_environment(std::string folder = "/data/wv2", std::string args = "") {
    wv::Environment env;
    // The completion only runs during the pump below, and it writes env through the reference. If
    // it never runs, env stays empty, and callers check for that.
    auto started = wv::create_environment_with_options("", folder, {args, ""}, [&](std::uint32_t hr, wv::Environment e) {
      EXPECT_EQ(hr, wv::kSOk);
      env = e;
    });
    EXPECT_TRUE(started.has_value());
    pump();
    return env;
  }

  // Environment, controller and core web view, ready for use on this thread.
  struct Page {
    wv::Environment env;
    wv::Controller controller;
    wv::WebView webview;
    sim::WebViewId id = 0;
  };
  // Without a parent a new host window of this thread is created, which makes this thread the
  // owner of every object in the page.
  Page make_page(std::string folder = "/data/wv2", platform::Hwnd parent = {}) {
    Page p;
    if (!parent) parent = host_window();
    p.env = make_environment(folder);
    EXPECT_TRUE(p.env);
    EXPECT_TRUE(wv::create_controller(p.env, parent, [&](std::uint32_t hr, wv::Controller c) {
                  EXPECT_EQ(hr, wv::kSOk);
                  p.controller = c;
                }).has_value());
    pump();
    EXPECT_TRUE(p.controller);
    p.webview = wv::core_webview(p.controller).value();
    // Finds the simulator's record for the web view created inside parent.
    p.id = sim::webview_in(parent).value();
    return p;
  }
};

TEST_F(SimWebViewTest, CompletionsWaitForTheOwnerThreadsMessageRetrieval) {
  bool done = false;
  ASSERT_TRUE(wv::create_environment_with_options("", "/data/wv2", {}, [&](std::uint32_t, wv::Environment) {
                done = true;
              }).has_value());
  // Checked right after the call returns, before any message is retrieved.
  EXPECT_FALSE(done) << "never inside the call that caused it";
  // Exactly one retrieval carries the completion.
  EXPECT_EQ(pump(), 1);
  EXPECT_TRUE(done);
}

// Window procedures take no captures, so the order test points this at its local vector and clears
// it when it is done.
std::vector<std::string>* g_order = nullptr;
platform::Lresult order_proc(platform::Hwnd h, std::uint32_t m, platform::Wparam w, platform::Lparam l) {
  if (m == platform::kWmApp + 1) {
    g_order->push_back("app" + std::to_string(w));
    // The second app message ends the GetMessage loop below.
    if (w == 2) platform::post_quit_message(0);
    return 0;
  }
  return platform::def_window_proc(h, m, w, l);
}

TEST_F(SimWebViewTest, EventsInterleaveWithTheThreadsOwnPostedMessages) {
  Page p = make_page();
  std::vector<std::string> order;
  g_order = &order;
  (void)platform::register_class({"OrderHost", order_proc, 0});
  platform::CreateWindowArgs args;
  args.class_name = "OrderHost";
  const platform::Hwnd own = platform::create_window(args).value();
  ASSERT_TRUE(wv::add_navigation_starting(p.webview, [&](const wv::WebView&, wv::NavigationStartingArgs&) {
                order.push_back("starting");
              }).has_value());
  // Posted before the navigation, so it is queued ahead of the navigation's event.
  ASSERT_TRUE(platform::post_message(own, platform::kWmApp + 1, 1).has_value());
  ASSERT_TRUE(wv::navigate(p.webview, "https://a.test/").has_value());
  ASSERT_TRUE(platform::post_message(own, platform::kWmApp + 1, 2).has_value());
  // A plain GetMessage loop, as a host thread waits for its completions.
  for (;;) {
    auto r = platform::get_message();
    // A quit message or an error ends the loop.
    if (r.status <= 0) break;
    platform::dispatch_message(r.msg);
  }
  // The navigation-starting event arrives between the two app messages, in the order the calls
  // were made, so events share the thread's own queue.
  EXPECT_EQ(order, (std::vector<std::string>{"app1", "starting", "app2"}));
  g_order = nullptr;

  // A controller needs a live parent window.
  auto bad = wv::create_controller(p.env, platform::Hwnd{0x7777}, [](std::uint32_t, wv::Controller) {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, platform::kHrEInvalidArg);
}

TEST_F(SimWebViewTest, EnvironmentCreationOutcomes) {
  // At once.
  sim::fail_call("CreateCoreWebView2EnvironmentWithOptions", platform::kHrEFail);
  auto r = wv::create_environment_with_options("", "/d", {}, [](std::uint32_t, wv::Environment) { FAIL(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, platform::kHrEFail);
  EXPECT_EQ(r.error().call, "CreateCoreWebView2EnvironmentWithOptions");

  struct Case {
    sim::CreationOutcome outcome;
    std::uint32_t hr;
    bool calls;
    bool has_env;
  };
  // Fail calls back with the scripted code and no environment. Null calls back with success but no
  // environment. Never does not call back at all. Ok calls back with success and an environment.
  // Each row scripts the outcome again before its own call.
  for (const Case c : {Case{sim::CreationOutcome::Fail, 0x80070005u, true, false},
                       Case{sim::CreationOutcome::Null, wv::kSOk, true, false},
                       Case{sim::CreationOutcome::Never, 0, false, false},
                       Case{sim::CreationOutcome::Ok, wv::kSOk, true, true}}) {
    sim::script_environment_creation(c.outcome, c.hr);
    int calls = 0;
    // A sentinel no row expects, so a missing callback cannot look like a matching code.
    std::uint32_t got_hr = 0xFFFFFFFF;
    bool got_env = false;
    ASSERT_TRUE(wv::create_environment_with_options("", "/d", {}, [&](std::uint32_t hr, wv::Environment e) {
                  ++calls;
                  got_hr = hr;
                  got_env = static_cast<bool>(e);
                }).has_value());
    pump();
    EXPECT_EQ(calls, c.calls ? 1 : 0);
    if (c.calls) {
      EXPECT_EQ(got_hr, c.hr);
      EXPECT_EQ(got_env, c.has_env);
    }
  }
}

TEST_F(SimWebViewTest, SharedUserDataFolderNeedsTheSameBrowserArguments) {
  ASSERT_TRUE(make_environment("/data/wv2", "--a"));
  std::uint32_t hr = 0;
  ASSERT_TRUE(wv::create_environment_with_options("", "/data/wv2", {"--b", ""}, [&](std::uint32_t h, wv::Environment) {
                hr = h;
              }).has_value());
  pump();
  // The same user data folder with different browser arguments is refused with the invalid-state
  // code.
  EXPECT_EQ(hr, wv::kHrInvalidState);
  // The same arguments share the browser process; another folder has its own.
  ASSERT_TRUE(make_environment("/data/wv2", "--a"));
  ASSERT_TRUE(make_environment("/other", "--b"));
  auto envs = sim::environments();
  // The refused creation leaves no record, so three environments remain: two for /data/wv2 with
  // "--a" and one for /other.
  ASSERT_EQ(envs.size(), 3u);
  EXPECT_EQ(envs[0].browser_process, envs[1].browser_process);
  EXPECT_NE(envs[0].browser_process, envs[2].browser_process);
}

TEST_F(SimWebViewTest, InterfaceQueriesAndReadsCanBeMadeToFail) {
  Page p = make_page();
  sim::set_browser_version("121.0.1.0");
  EXPECT_EQ(wv::browser_version(p.env).value(), "121.0.1.0");

  sim::fail_call("get_BrowserVersionString", platform::kHrEFail);
  sim::fail_call("QueryInterface(ICoreWebView2Environment10)", wv::kHrENoInterface);
  sim::fail_call("QueryInterface(ICoreWebView2Controller2)", wv::kHrENoInterface);
  // A success code with no interface: the query succeeds but yields an empty controller.
  sim::fail_call("QueryInterface(ICoreWebView2Controller3)", wv::kSOk);  // success with nothing
  sim::fail_call("get_CoreWebView2", platform::kHrEFail);
  EXPECT_FALSE(wv::browser_version(p.env).has_value());
  auto env10 = wv::query_environment10(p.env);
  ASSERT_FALSE(env10.has_value());
  EXPECT_EQ(env10.error().code, wv::kHrENoInterface);
  EXPECT_EQ(env10.error().call, "QueryInterface(ICoreWebView2Environment10)");
  EXPECT_FALSE(wv::query_controller2(p.controller).has_value());
  auto c3 = wv::query_controller3(p.controller);
  ASSERT_TRUE(c3.has_value());
  EXPECT_FALSE(*c3);
  EXPECT_FALSE(wv::core_webview(p.controller).has_value());
  // Each failure was used once.
  EXPECT_TRUE(wv::browser_version(p.env).has_value());
  EXPECT_TRUE(wv::query_controller3(p.controller).value());
}

TEST_F(SimWebViewTest, ControllerStateAndClose) {
  Page p = make_page();
  ASSERT_TRUE(wv::set_bounds(p.controller, {0, 0, 800, 600}).has_value());
  ASSERT_TRUE(wv::set_visible(p.controller, false).has_value());
  auto c2 = wv::query_controller2(p.controller).value();
  ASSERT_TRUE(wv::set_default_background_color(c2, {255, 10, 31, 32}).has_value());
  auto c3 = wv::query_controller3(p.controller).value();
  EXPECT_EQ(wv::rasterization_scale(c3).value(), 1.0);
  sim::monitor_scale_changed(p.id, 1.5);
  // With detection on, the scale follows the monitor change to 1.5.
  EXPECT_EQ(wv::rasterization_scale(c3).value(), 1.5) << "follows the monitor while detection is on";
  ASSERT_TRUE(wv::set_should_detect_monitor_scale_changes(c3, false).has_value());
  ASSERT_TRUE(wv::set_rasterization_scale(c3, 1.25).has_value());
  // Ignored, because detection is off, so the explicit 1.25 remains.
  sim::monitor_scale_changed(p.id, 2.0);

  auto rec = sim::webview(p.id).value();
  EXPECT_EQ(rec.bounds, (platform::Rect{0, 0, 800, 600}));
  EXPECT_FALSE(rec.visible);
  EXPECT_EQ(rec.background, (wv::Color{255, 10, 31, 32}));
  EXPECT_EQ(rec.rasterization_scale, 1.25);
  EXPECT_FALSE(rec.detects_monitor_scale);
  EXPECT_EQ(wv::bounds(p.controller).value(), (platform::Rect{0, 0, 800, 600}));
  EXPECT_FALSE(wv::is_visible(p.controller).value());

  ASSERT_TRUE(wv::close(p.controller).has_value());
  // After close, reads and calls on both the controller and its web view fail with the
  // invalid-state code.
  for (const auto& r : {wv::is_visible(p.controller).error(), wv::bounds(p.controller).error(),
                        wv::navigate(p.webview, "https://x/").error(), wv::source(p.webview).error()}) {
    EXPECT_EQ(r.code, wv::kHrInvalidState);
  }
  EXPECT_TRUE(sim::webview(p.id)->closed);
}

TEST_F(SimWebViewTest, ProfilesAreRecorded) {
  const platform::Hwnd kParent = host_window();
  wv::Environment env = make_environment();
  auto env10 = wv::query_environment10(env).value();
  for (const char* profile : {"pond-7-1", "pond-7-2"}) {
    auto options = wv::create_controller_options(env10).value();
    ASSERT_TRUE(wv::set_profile_name(options, profile).has_value());
    ASSERT_TRUE(wv::set_in_private(options, true).has_value());
    // Both controllers share one parent window, and each completion checks its own success.
    ASSERT_TRUE(wv::create_controller_with_options(env10, kParent, options, [](std::uint32_t hr, wv::Controller c) {
                  EXPECT_EQ(hr, wv::kSOk);
                  EXPECT_TRUE(c);
                }).has_value());
  }
  pump();
  EXPECT_EQ(sim::profile_names_seen(), (std::vector<std::string>{"pond-7-1", "pond-7-2"}));
  // Looking up the parent gives the later of the two web views, the one with the second profile.
  auto rec = sim::webview(sim::webview_in(kParent).value()).value();
  EXPECT_EQ(rec.profile_name, "pond-7-2");
  EXPECT_TRUE(rec.in_private);
}

TEST_F(SimWebViewTest, NavigationCycleInOrderWithDocumentScriptsFirst) {
  Page p = make_page();
  std::vector<std::string> events;
  bool created = false;
  ASSERT_TRUE(wv::add_script_on_document_created(p.webview, "BRIDGE", [&](std::uint32_t hr, std::string id) {
                EXPECT_EQ(hr, wv::kSOk);
                EXPECT_FALSE(id.empty());
                created = true;
              }).has_value());
  ASSERT_TRUE(wv::add_navigation_starting(p.webview, [&](const wv::WebView&, wv::NavigationStartingArgs& a) {
                events.push_back("starting " + a.uri);
              }).has_value());
  ASSERT_TRUE(wv::add_navigation_completed(p.webview, [&](const wv::WebView& sender, const wv::NavigationCompletedArgs* a) {
                ASSERT_NE(a, nullptr);
                events.push_back("completed " + std::to_string(a->is_success.value()) + " " + wv::source(sender).value());
              }).has_value());
  // Queued before the navigation, so it runs in the initial document, number 0.
  ASSERT_TRUE(wv::execute_script(p.webview, "before()", [&](std::uint32_t, std::string) {
                events.push_back("script before");
              }).has_value());
  ASSERT_TRUE(wv::navigate(p.webview, "https://example.test/a").has_value());
  // Called after navigate but before the new document exists. It runs in the old document and its
  // answer comes before navigation completed.
  ASSERT_TRUE(wv::execute_script(p.webview, "after()", [&](std::uint32_t, std::string) {
                events.push_back("script after");
              }).has_value());
  // Every event and answer waits for the owner thread's retrieval.
  EXPECT_TRUE(events.empty());
  pump();
  EXPECT_TRUE(created);
  EXPECT_EQ(events, (std::vector<std::string>{"script before", "starting https://example.test/a", "script after",
                                              "completed 1 https://example.test/a"}));
  auto scripts = sim::page_scripts(p.id);
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0].text, "before()");
  // Documents are numbered from 0 for the initial one. The first navigation creates document 1,
  // where the document-creation script runs.
  EXPECT_EQ(scripts[0].document, 0u);
  EXPECT_EQ(scripts[1].text, "after()") << "ran when called, in the old document";
  EXPECT_EQ(scripts[2].text, "BRIDGE");
  EXPECT_TRUE(scripts[2].at_document_creation);
  EXPECT_EQ(scripts[2].document, 1u);

  // Reload and a page-initiated navigation run the same cycle; the new document runs the script first.
  events.clear();
  ASSERT_TRUE(wv::reload(p.webview).has_value());
  pump();
  ASSERT_TRUE(sim::page_navigate(p.id, "https://example.test/b"));
  pump();
  // The reload and the page-initiated navigation each create a new document, numbered 2 and 3, and
  // each runs the full starting and completed cycle.
  EXPECT_EQ(events, (std::vector<std::string>{"starting https://example.test/a", "completed 1 https://example.test/a",
                                              "starting https://example.test/b", "completed 1 https://example.test/b"}));
  scripts = sim::page_scripts(p.id);
  EXPECT_EQ(scripts.back().text, "BRIDGE");
  EXPECT_EQ(scripts.back().document, 3u);
}

TEST_F(SimWebViewTest, CancelledAndFailedNavigations) {
  Page p = make_page();
  std::vector<std::pair<bool, std::int32_t>> completed;
  ASSERT_TRUE(wv::add_navigation_starting(p.webview, [](const wv::WebView&, wv::NavigationStartingArgs& a) {
                // Setting cancel in the starting handler stops the navigation. Its completion
                // still arrives, marked as cancelled.
                a.cancel = a.uri.find("blocked") != std::string::npos;
              }).has_value());
  ASSERT_TRUE(wv::add_navigation_completed(p.webview, [&](const wv::WebView&, const wv::NavigationCompletedArgs* a) {
                if (a == nullptr) {
                  completed.emplace_back(false, -1);
                } else {
                  completed.emplace_back(a->is_success.value(), a->web_error_status.value());
                }
              }).has_value());
  sim::set_navigation_outcome("https://down.test/", false, 12);
  ASSERT_TRUE(wv::navigate(p.webview, "https://blocked.test/").has_value());
  ASSERT_TRUE(wv::navigate(p.webview, "https://down.test/x").has_value());
  pump();
  // Only the next completion comes without arguments. The handler records it as false with -1.
  sim::next_navigation_completed_without_args(p.id);
  ASSERT_TRUE(wv::navigate(p.webview, "https://ok.test/").has_value());
  pump();
  EXPECT_EQ(completed, (std::vector<std::pair<bool, std::int32_t>>{
                           {false, wv::kWebErrorOperationCanceled}, {false, 12}, {false, -1}}));
  EXPECT_EQ(wv::kWebErrorStatusNames[12], "CANNOT_CONNECT");
  EXPECT_EQ(wv::source(p.webview).value(), "https://ok.test/") << "the cancelled navigation committed nothing";
}

TEST_F(SimWebViewTest, VirtualHostMapsAFolder) {
  // The folder name carries the process id so that parallel test runs do not share it.
  const auto folder = std::filesystem::temp_directory_path() / ("simwv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "index.html") << "<html></html>";
  Page p = make_page();
  auto w3 = wv::query_webview3(p.webview).value();
  ASSERT_TRUE(wv::set_virtual_host_name_to_folder_mapping(w3, "pond.yib", folder.string(), wv::HostResourceAccess::Allow)
                  .has_value());
  std::vector<bool> success;
  ASSERT_TRUE(wv::add_navigation_completed(p.webview, [&](const wv::WebView&, const wv::NavigationCompletedArgs* a) {
                // Assumes arguments are present, which holds since no test step here withholds
                // them.
                success.push_back(a->is_success.value());
              }).has_value());
  ASSERT_TRUE(wv::navigate(p.webview, "https://pond.yib/index.html").has_value());
  ASSERT_TRUE(wv::navigate(p.webview, "https://pond.yib/missing.html").has_value());
  pump();
  // Afterwards a missing file under the mapped host counts as a successful navigation.
  sim::set_missing_page_success(true);
  ASSERT_TRUE(wv::navigate(p.webview, "https://pond.yib/missing.html?x=1").has_value());
  pump();
  EXPECT_EQ(success, (std::vector<bool>{true, false, true}));
  std::filesystem::remove_all(folder);
}

TEST_F(SimWebViewTest, HeldAndDelayedNavigationCompleted) {
  Page p = make_page();
  std::vector<std::string> events;
  ASSERT_TRUE(wv::add_navigation_completed(p.webview, [&](const wv::WebView&, const wv::NavigationCompletedArgs*) {
                events.push_back("completed");
              }).has_value());
  // The completion is held back while the page still answers scripts.
  sim::hold_navigation_completed(p.id, true);
  ASSERT_TRUE(wv::navigate(p.webview, "https://a.test/").has_value());
  pump();
  ASSERT_TRUE(wv::execute_script(p.webview, "probe()", [&](std::uint32_t, std::string) {
                events.push_back("script");
              }).has_value());
  pump();
  EXPECT_EQ(events, (std::vector<std::string>{"script"}));
  // Releasing the hold delivers the completion that was held back, after the script's answer.
  sim::hold_navigation_completed(p.id, false);
  pump();
  EXPECT_EQ(events, (std::vector<std::string>{"script", "completed"}));
}

TEST_F(SimWebViewTest, NavigationCompletedAfterTheDelayInClockTime) {
  base::clock::install_virtual(base::clock::unix_ms());
  Page p = make_page();
  int completed = 0;
  ASSERT_TRUE(wv::add_navigation_completed(p.webview, [&](const wv::WebView&, const wv::NavigationCompletedArgs*) {
                ++completed;
              }).has_value());
  // Completions come 500 ms of virtual clock time after the navigation.
  sim::set_navigation_delay_ms(500);
  ASSERT_TRUE(wv::navigate(p.webview, "https://a.test/").has_value());
  pump();
  // At 499 ms nothing is delivered; the final 1 ms releases it.
  ASSERT_TRUE(base::clock::advance(499));
  pump();
  EXPECT_EQ(completed, 0);
  ASSERT_TRUE(base::clock::advance(1));
  pump();
  EXPECT_EQ(completed, 1);
}

TEST_F(SimWebViewTest, ScriptAnswersFromThePageModel) {
  Page p = make_page();
  // Answers are chosen by script text. A thrown script is answered with success and "null", an
  // error with its code and "null", and a hang gets no answer until answer_script. The default
  // answers "null" and also posts a message to the host.
  sim::set_responder(p.id, [](const sim::ScriptCall& call) {
    if (call.text == "ready()") return sim::ScriptAnswer::value("true");
    if (call.text == "boom()") return sim::ScriptAnswer::thrown();
    if (call.text == "slow()") return sim::ScriptAnswer::hang();
    if (call.text == "bad()") return sim::ScriptAnswer::error(platform::kHrEFail);
    sim::ScriptAnswer a = sim::ScriptAnswer::value("null");
    a.post_json = {R"({"id":1})"};
    return a;
  });
  std::vector<std::string> got;
  std::vector<std::string> messages;
  ASSERT_TRUE(wv::add_web_message_received(p.webview, [&](const wv::WebView&, const wv::WebMessageReceivedArgs& a) {
                messages.push_back(a.as_json);
              }).has_value());
  for (const char* s : {"slow()", "ready()", "boom()", "bad()", "reply()"}) {
    ASSERT_TRUE(wv::execute_script(p.webview, s, [&, s](std::uint32_t hr, std::string json) {
                  got.push_back(std::string(s) + "=" + std::to_string(hr == wv::kSOk) + json);
                }).has_value());
  }
  pump();
  // The hanging slow() is missing, and the others are in the order they were called.
  EXPECT_EQ(got, (std::vector<std::string>{"ready()=1true", "boom()=1null", "bad()=0null", "reply()=1null"}));
  EXPECT_EQ(messages, (std::vector<std::string>{R"({"id":1})"}));

  // The hanging script is answered after a navigation, and its completion still arrives.
  ASSERT_TRUE(wv::navigate(p.webview, "https://a.test/").has_value());
  pump();
  auto hanging = sim::hanging_scripts(p.id);
  ASSERT_EQ(hanging.size(), 1u);
  EXPECT_EQ(hanging[0].text, "slow()");
  // Answering works once. The second answer to the same sequence number is refused.
  EXPECT_TRUE(sim::answer_script(p.id, hanging[0].seq, sim::ScriptAnswer::value("42")));
  EXPECT_FALSE(sim::answer_script(p.id, hanging[0].seq, sim::ScriptAnswer::value("42")));
  pump();
  EXPECT_EQ(got.back(), "slow()=142");

  // A shared text is the same script to the page; a missing one is refused.
  const wv::SharedScriptText shared = std::make_shared<const std::string>("ready()");
  ASSERT_TRUE(wv::execute_script(p.webview, shared, [&](std::uint32_t hr, std::string json) {
                got.push_back("shared=" + std::to_string(hr == wv::kSOk) + json);
              }).has_value());
  pump();
  EXPECT_EQ(got.back(), "shared=1true");
  // The log holds the same shared text object that was passed in.
  EXPECT_EQ(sim::page_script_texts(p.id).back(), shared);
  // An empty shared pointer is refused at once with the pointer error.
  EXPECT_EQ(wv::execute_script(p.webview, wv::SharedScriptText{}, [](std::uint32_t, std::string) {}).error().code,
            wv::kHrEPointer);
}

TEST_F(SimWebViewTest, WebMessagesBothWays) {
  Page p = make_page();
  ASSERT_TRUE(wv::navigate(p.webview, "https://pond.yib/index.html").has_value());
  pump();
  std::vector<wv::WebMessageReceivedArgs> received;
  ASSERT_TRUE(wv::add_web_message_received(p.webview, [&](const wv::WebView&, const wv::WebMessageReceivedArgs& a) {
                received.push_back(a);
              }).has_value());
  ASSERT_TRUE(sim::page_post_json(p.id, R"({"cmd":"x"})"));
  ASSERT_TRUE(sim::page_post_string(p.id, "say \"hi\"\n"));
  pump();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].source, "https://pond.yib/index.html");
  EXPECT_EQ(received[0].as_json, R"({"cmd":"x"})");
  EXPECT_FALSE(received[0].as_string.has_value());
  // A string post also arrives as JSON, quoted and escaped, and only string posts carry as_string.
  EXPECT_EQ(received[1].as_json, R"("say \"hi\"\n")");
  EXPECT_EQ(received[1].as_string.value(), "say \"hi\"\n");

  ASSERT_TRUE(wv::post_web_message_as_json(p.webview, R"({"id":1,"ok":true})").has_value());
  ASSERT_TRUE(wv::post_web_message_as_string(p.webview, "plain").has_value());
  // Malformed JSON is refused in both directions: the host's post returns an error, and the page's
  // post fails.
  EXPECT_EQ(wv::post_web_message_as_json(p.webview, "{oops").error().code, platform::kHrEInvalidArg);
  EXPECT_FALSE(sim::page_post_json(p.id, "{oops"));
  auto sent = sim::host_messages(p.id);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].is_json);
  EXPECT_EQ(sent[0].text, R"({"id":1,"ok":true})");
  EXPECT_FALSE(sent[1].is_json);

  // Disabled web messages: the page cannot post, and the host's posts do not reach it.
  ASSERT_TRUE(wv::set_web_message_enabled(wv::settings(p.webview).value(), false).has_value());
  EXPECT_FALSE(sim::page_post_json(p.id, "2"));
  // The host's post still succeeds, but the message is not recorded as reaching the page.
  ASSERT_TRUE(wv::post_web_message_as_json(p.webview, "3").has_value());
  pump();
  EXPECT_EQ(received.size(), 2u);
  EXPECT_EQ(sim::host_messages(p.id).size(), 2u);
}

// The DOMStorage domain of the DevTools protocol: after "DOMStorage.enable" every change of the store the
// web view's document uses reaches it, its own writes and those of another page of that store alike; an
// unchanged value, another origin's store and a disabled domain raise nothing.
TEST_F(SimWebViewTest, DomStorageEventsReportEveryChangeOfTheDocumentsStore) {
  sim::reset_local_storage();
  Page watcher = make_page();
  Page writer = make_page();
  Page stranger = make_page();
  ASSERT_TRUE(wv::navigate(watcher.webview, "https://panel.yib/editor.html").has_value());
  ASSERT_TRUE(wv::navigate(writer.webview, "https://panel.yib/settings.html").has_value());
  ASSERT_TRUE(wv::navigate(stranger.webview, "https://other.yib/index.html").has_value());
  pump();
  std::vector<std::string> events;
  // Handlers for additions and updates only. name.substr(11) drops the 11-character "DOMStorage."
  // prefix, so events read "domStorageItemUpdated ...".
  for (std::string_view name : {"DOMStorage.domStorageItemAdded", "DOMStorage.domStorageItemUpdated"}) {
    ASSERT_TRUE(wv::add_devtools_protocol_event_received(watcher.webview, name,
                                                         [&, name](const wv::WebView&, const std::string& p) {
                                                           events.push_back(std::string(name.substr(11)) + " " + p);
                                                         })
                    .has_value());
  }
  // Written before the domain is enabled, so no event is raised.
  ASSERT_TRUE(sim::set_local_storage_item(writer.id, "k", "before enable"));
  pump();
  EXPECT_TRUE(events.empty());

  std::vector<std::pair<std::uint32_t, std::string>> answers;
  auto answer = [&](std::uint32_t hr, std::string result) { answers.emplace_back(hr, std::move(result)); };
  ASSERT_TRUE(wv::call_devtools_protocol_method(watcher.webview, "DOMStorage.enable", "{}", answer).has_value());
  ASSERT_TRUE(wv::call_devtools_protocol_method(watcher.webview, "Page.enable", "{}", answer).has_value());
  // Parameters that are not a JSON object are refused at once, and the callback never runs. That
  // is why only two answers are expected.
  EXPECT_EQ(wv::call_devtools_protocol_method(watcher.webview, "DOMStorage.enable", "[]", answer).error().code,
            platform::kHrEInvalidArg);
  pump();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::make_pair(wv::kSOk, std::string("{}")));
  // An unknown domain's method fails through its callback, with an error text that says it wasn't
  // found.
  EXPECT_EQ(answers[1].first, platform::kHrEFail);
  EXPECT_NE(answers[1].second.find("wasn't found"), std::string::npos) << answers[1].second;

  ASSERT_TRUE(sim::set_local_storage_item(writer.id, "k", "v\"1\""));
  // Writing the same value again raises no event.
  ASSERT_TRUE(sim::set_local_storage_item(writer.id, "k", "v\"1\""));  // unchanged
  // The watcher's own write raises an event too, as domStorageItemAdded since the key is new.
  ASSERT_TRUE(sim::set_local_storage_item(watcher.id, "n", "2"));
  // Another origin's store raises nothing for the watcher.
  ASSERT_TRUE(sim::set_local_storage_item(stranger.id, "k", "elsewhere"));
  pump();
  const std::string origin = R"({"storageId":{"securityOrigin":"https://panel.yib","isLocalStorage":true},)";
  EXPECT_EQ(events, (std::vector<std::string>{
                        "domStorageItemUpdated " + origin + R"("key":"k","oldValue":"before enable","newValue":"v\"1\""})",
                        "domStorageItemAdded " + origin + R"("key":"n","newValue":"2"})",
                    }));

  ASSERT_TRUE(wv::call_devtools_protocol_method(watcher.webview, "DOMStorage.disable", "{}", answer).has_value());
  ASSERT_TRUE(sim::set_local_storage_item(writer.id, "k", "after disable"));
  pump();
  // After disable, the writer's change adds no third event.
  EXPECT_EQ(events.size(), 2u);
}

// The page bridge as the injected script keeps it: a session per document of the script's origin, requests
// "<session>:<n>" with n from 1 per document, the reply taken by the request it names, and calls of a
// document that went unanswered dropped with it.
TEST_F(SimWebViewTest, BridgeSessionPerDocumentOfTheScriptsOrigin) {
  // The bridge script's shape as far as the page model reads it: the session global and the origin check.
  const std::string bridge =
      "(function(){var w=window;try{if(w.top!==w||w.location.origin!==\"https://pond.yib\")return;}catch(e){return;}"
      "var session=w.crypto.randomUUID();Object.defineProperty(w,'__yibBridgeSession',{value:session});})();";
  Page p = make_page();
  // The responder models the page as configured with the default options.
  sim::set_responder(p.id, sim::pond_page({}));
  ASSERT_TRUE(wv::add_script_on_document_created(p.webview, bridge, [](std::uint32_t, std::string) {}).has_value());
  std::vector<std::string> received;
  ASSERT_TRUE(wv::add_web_message_received(p.webview, [&](const wv::WebView&, const wv::WebMessageReceivedArgs& a) {
                received.push_back(a.as_json);
              }).has_value());
  // Asks the current document for the session global. The answer is the JSON string of the
  // session, or "null".
  auto document_check = [&] {
    std::string answer;
    EXPECT_TRUE(wv::execute_script(p.webview, "window.__yibBridgeSession||null", [&](std::uint32_t, std::string r) {
                  answer = std::move(r);
                }).has_value());
    pump();
    return answer;
  };
  auto go = [&](std::string_view url) {
    ASSERT_TRUE(wv::navigate(p.webview, url).has_value());
    pump();
  };

  EXPECT_FALSE(sim::bridge_session(p.id)) << "no document yet";
  // The host in the URL is given in upper case and still counts as the script's origin.
  go("https://POND.yib/index.html");
  const auto first = sim::bridge_session(p.id);
  ASSERT_TRUE(first);
  // 36 characters, the length of a hyphenated UUID.
  EXPECT_EQ(first->size(), 36u) << *first;
  EXPECT_EQ(document_check(), "\"" + *first + "\"");

  auto a = sim::page_bridge_invoke(p.id, "save_read", "{}");
  auto b = sim::page_bridge_invoke(p.id, "yib_ping", R"({"n":1})");
  ASSERT_TRUE(a && b);
  // Request ids are the session, a colon and a counter starting at 1 within the document.
  EXPECT_EQ(a->id, *first + ":1");
  EXPECT_EQ(b->id, *first + ":2");
  // Arguments that are not JSON are refused, and no message is posted.
  EXPECT_FALSE(sim::page_bridge_invoke(p.id, "x", "{oops"));
  pump();
  ASSERT_EQ(received.size(), 2u);
  // Each invocation reaches the host as a web message holding its arguments, command and id.
  EXPECT_EQ(received[1], R"({"args":{"n":1},"cmd":"yib_ping","id":")" + b->id + "\"}");
  // Only the reply that names the request settles it; other messages leave it waiting.
  ASSERT_TRUE(wv::post_web_message_as_json(p.webview, R"({"id":"other:1","ok":true})").has_value());
  const std::string reply = R"({"id":")" + a->id + R"(","ok":true,"result":null})";
  ASSERT_TRUE(wv::post_web_message_as_json(p.webview, reply).has_value());
  // A reply that names the request settles it and is handed back as it was posted.
  EXPECT_EQ(a->reply.try_recv().value(), reply);
  EXPECT_FALSE(b->reply.try_recv().has_value());

  // A document of another origin has no bridge; the call still waiting went with the document before it.
  go("https://elsewhere.test/");
  EXPECT_FALSE(sim::bridge_session(p.id));
  EXPECT_EQ(document_check(), "null");
  // b was never answered, and its channel is disconnected when the document it belonged to goes.
  EXPECT_EQ(b->reply.try_recv().error(), base::RecvError::Disconnected);
  // No bridge exists in this document, so a call is refused.
  EXPECT_FALSE(sim::page_bridge_invoke(p.id, "save_read", "{}"));

  // Back on the pond: a new session, counting from 1 again; it ends with the render process.
  go("https://pond.yib/index.html");
  const auto second = sim::bridge_session(p.id);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(sim::page_bridge_invoke(p.id, "save_read", "{}")->id, *second + ":1");
  // The render process exit ends the session even without a navigation.
  ASSERT_TRUE(sim::fail_process(p.id, {.kind = wv::kKindRenderProcessExited}));
  EXPECT_FALSE(sim::bridge_session(p.id));
}

TEST_F(SimWebViewTest, WebMessagesCanStartDisabled) {
  // The setting read by the next pages created; the settings object reports it and can turn it
  // back on.
  sim::set_initial_web_message_enabled(false);
  Page p = make_page();
  auto s = wv::settings(p.webview).value();
  EXPECT_FALSE(wv::is_web_message_enabled(s).value());
  ASSERT_TRUE(wv::set_web_message_enabled(s, true).has_value());
  EXPECT_TRUE(wv::is_web_message_enabled(s).value());
}

TEST_F(SimWebViewTest, HandlerRegistrationsCanFail) {
  Page p = make_page();
  // Each of the four registrations is scripted to fail once.
  for (const char* call : {"add_NavigationStarting", "add_NavigationCompleted", "add_WebMessageReceived",
                           "add_ProcessFailed"}) {
    sim::fail_call(call, platform::kHrEFail);
  }
  EXPECT_FALSE(wv::add_navigation_starting(p.webview, [](const wv::WebView&, wv::NavigationStartingArgs&) {}));
  EXPECT_FALSE(wv::add_navigation_completed(p.webview, [](const wv::WebView&, const wv::NavigationCompletedArgs*) {}));
  EXPECT_FALSE(wv::add_web_message_received(p.webview, [](const wv::WebView&, const wv::WebMessageReceivedArgs&) {}));
  auto r = wv::add_process_failed(p.webview, [](const wv::WebView*, const wv::ProcessFailedArgs*) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().call, "add_ProcessFailed");
  // A removed handler hears nothing.
  int calls = 0;
  // The token comes from a successful registration, since the scripted failure for this call was
  // already used.
  auto token = wv::add_navigation_starting(p.webview, [&](const wv::WebView&, wv::NavigationStartingArgs&) { ++calls; });
  ASSERT_TRUE(wv::remove_event_handler(p.webview, token.value()).has_value());
  ASSERT_TRUE(wv::navigate(p.webview, "https://a.test/").has_value());
  pump();
  EXPECT_EQ(calls, 0);
}

TEST_F(SimWebViewTest, BrowserProcessDeathReachesEveryWebViewOfItsFolder) {
  Page a = make_page("/data/wv2");
  Page b = make_page("/data/wv2");
  Page other = make_page("/other");
  std::vector<std::string> seen;
  for (Page* p : {&a, &b, &other}) {
    ASSERT_TRUE(wv::add_process_failed(p->webview, [&seen, p](const wv::WebView* sender, const wv::ProcessFailedArgs* args) {
                  ASSERT_NE(sender, nullptr);
                  ASSERT_NE(args, nullptr);
                  seen.push_back(std::to_string(p->id) + ":" + std::to_string(args->kind.value()));
                }).has_value());
  }
  bool hung_done = false;
  // The script never answers, so only the process death can settle it.
  sim::set_responder(a.id, [](const sim::ScriptCall&) { return sim::ScriptAnswer::hang(); });
  ASSERT_TRUE(wv::execute_script(a.webview, "x", [&](std::uint32_t hr, std::string) {
                EXPECT_EQ(hr, wv::kHrInvalidState);
                hung_done = true;
              }).has_value());
  // Ends the browser process shared by every environment of the folder.
  ASSERT_TRUE(sim::kill_browser_process("/data/wv2"));
  pump();
  // Both web views of /data/wv2 are told, with the kind the death reports. The one under /other
  // hears nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(a.id) + ":0", std::to_string(b.id) + ":0"}));
  // The hanging script is answered with the invalid-state code once its process is gone.
  EXPECT_TRUE(hung_done) << "a hanging script does not hang for ever once its process is gone";
  EXPECT_EQ(wv::reload(a.webview).error().code, wv::kHrInvalidState);
  EXPECT_TRUE(wv::reload(other.webview).has_value());
  // A new environment for the folder starts a new browser process.
  Page again = make_page("/data/wv2");
  EXPECT_TRUE(wv::navigate(again.webview, "https://a.test/").has_value());
}

TEST_F(SimWebViewTest, ProcessFailureArgumentsAsTheTestChooses) {
  Page p = make_page();
  struct Seen {
    bool sender;
    bool args;
    std::int32_t kind;
    bool v2;
    bool v3;
  };
  std::vector<Seen> seen;
  ASSERT_TRUE(wv::add_process_failed(p.webview, [&](const wv::WebView* sender, const wv::ProcessFailedArgs* a) {
                // Missing sender or arguments are recorded as false. kind is -1 without arguments
                // and -99 when the arguments hold no kind.
                seen.push_back({sender != nullptr, a != nullptr, a ? a->kind.value_or(-99) : -1,
                                a && a->v2.has_value(), a && a->v3.has_value()});
              }).has_value());
  wv::ProcessFailedArgs gpu = sim::default_failure_args(wv::kKindGpuProcessExited);
  // The v2 part of the arguments fails as if its interface query had failed, while v3 carries a
  // module path.
  gpu.v2 = std::unexpected(platform::SysError{"QueryInterface", wv::kHrENoInterface, ""});
  wv::ProcessFailedArgs render = sim::default_failure_args(wv::kKindRenderProcessExited);
  render.v3 = wv::ProcessFailedArgs3{std::optional<std::u16string>(u"C:\\x\\module.dll")};
  // The last field chooses whether the handler gets a sender. The second failure passes no
  // arguments and no sender.
  ASSERT_TRUE(sim::fail_process(p.id, {wv::kKindGpuProcessExited, gpu, true}));
  ASSERT_TRUE(sim::fail_process(p.id, {wv::kKindUnknownProcessExited, std::nullopt, false}));
  ASSERT_TRUE(sim::fail_process(p.id, {wv::kKindRenderProcessExited, render, true}));
  pump();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].sender && seen[0].args && !seen[0].v2 && seen[0].v3);
  // 6 and 1 are the kind values that come through for the GPU and render failures passed above.
  EXPECT_EQ(seen[0].kind, 6);
  EXPECT_FALSE(seen[1].sender);
  EXPECT_FALSE(seen[1].args);
  EXPECT_EQ(seen[2].kind, 1);

  // Without its render process the page answers nothing until a reload brings a new document.
  std::uint32_t hr = 0;
  ASSERT_TRUE(wv::execute_script(p.webview, "x", [&](std::uint32_t h, std::string) { hr = h; }).has_value());
  // Without a render process the page cannot post either.
  EXPECT_FALSE(sim::page_post_json(p.id, "1"));
  pump();
  // The script is answered with E_FAIL rather than left hanging.
  EXPECT_EQ(hr, platform::kHrEFail);
  ASSERT_TRUE(wv::reload(p.webview).has_value());
  pump();
  ASSERT_TRUE(wv::execute_script(p.webview, "x", [&](std::uint32_t h, std::string) { hr = h; }).has_value());
  pump();
  EXPECT_EQ(hr, wv::kSOk);
}

TEST_F(SimWebViewTest, UseOffTheOwnerThreadFailsLoudly) {
  Page p = make_page();
  std::vector<std::string> violations;
  // With the hook set, an off-thread call is reported to it and fails with the wrong-thread code
  // instead of aborting.
  sim::set_wrong_thread_hook([&](std::string_view call) { violations.emplace_back(call); });
  std::uint32_t code = 0;
  auto t = base::spawn("other", [&] { code = wv::navigate(p.webview, "https://a.test/").error().code; });
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_EQ(code, platform::kHrRpcEWrongThread);
  // The hook hears the underlying method name, not the wrapper's.
  EXPECT_EQ(violations, (std::vector<std::string>{"Navigate"}));
}

TEST_F(SimWebViewTest, UseOffTheOwnerThreadAbortsByDefault) {
  // The threadsafe style re-runs the test binary for the death check, which is needed since the
  // statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Page p = make_page();
        std::thread([&] { (void)wv::source(p.webview); }).join();
      },
      "get_Source called off its owner thread");
}

TEST_F(SimWebViewTest, DeliveriesRunOnTheCreatingThreadInOrder) {
  std::vector<std::string> log;
  std::string thread_name;
  // The page is created on this named thread, which becomes the owner of its deliveries.
  auto t = base::spawn("yib-host-test", [&] {
    Page p = make_page();
    ASSERT_TRUE(wv::navigate(p.webview, "https://a.test/").has_value());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(wv::execute_script(p.webview, "s" + std::to_string(i), [&, i](std::uint32_t, std::string) {
                    log.push_back("s" + std::to_string(i) + "@" + base::current_thread_name());
                  }).has_value());
    }
    pump();
    // The simulator records, per script, the name of the thread that made the call.
    thread_name = sim::page_scripts(p.id).front().thread_name;
  });
  ASSERT_TRUE(t.has_value());
  t->join();
  // Answers arrive in call order on the creating thread, not on the test's main thread.
  EXPECT_EQ(log, (std::vector<std::string>{"s0@yib-host-test", "s1@yib-host-test", "s2@yib-host-test"}));
  EXPECT_EQ(thread_name, "yib-host-test");
}

}  // namespace

namespace {

TEST(SimPondPage, RecognisesTheHostsScripts) {
  struct Case {
    std::string text;
    sim::ScriptKind kind;
  };
  const std::vector<Case> cases = {
      {"(function(){try{return (window.__yibReady===true)||(document.readyState==='complete'&&typeof "
       "window.__yibBasket!=='undefined')}catch(e){return false}})()",
       sim::ScriptKind::ReadyProbe},
      {R"(window.__yibDisplay && window.__yibDisplay({"fullscreen":false,"maximized":true});1)", sim::ScriptKind::Display},
      {"window.dispatchEvent(new CustomEvent('yib-pond-pause',{detail:{}}));void 0", sim::ScriptKind::PondPause},
      {"if(window.__yibInstanceSession?.context?.instanceId===null)window.__yibInstanceSession.context={};void 0",
       sim::ScriptKind::InstanceContext},
      {"window.__yibPointerCtrl=false;window.__yibPointerShift=false;window.__yibMouse&&window.__yibMouse(1,2,true,"
       "\"x\",false,false,false);void 0",
       sim::ScriptKind::Mouse},
      {"window.__yibWheel?.(1,2,-120);void 0", sim::ScriptKind::Wheel},
      {"window.__yibShortcutState&&window.__yibShortcutState([17, 65]);void 0", sim::ScriptKind::ShortcutState},
      {"window.__yibBridgeSession||null", sim::ScriptKind::BridgeSession},
      {"document.title", sim::ScriptKind::Other},
  };
  // Classification goes by text alone; anything not recognised is Other.
  for (const Case& c : cases) EXPECT_EQ(sim::classify_script(c.text), c.kind) << c.text;
  const std::string transfer =
      R"((()=>{const id="rpc:4660:1:7";const m="prepareSource";window.__yibTransferRuntime.call(m,{"id":"t1"})})())";
  // Pulls the request id and method out of a transfer call; other text gives nothing.
  auto call = sim::parse_transfer_request(transfer);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->request_id, "rpc:4660:1:7");
  EXPECT_EQ(call->method, "prepareSource");
  EXPECT_FALSE(sim::parse_transfer_request("document.title"));
}

TEST(SimPondPage, AnswersReadinessAndTransfersAsConfigured) {
  // The fields before the URL and text are passed as 1 and 1 for both calls; only the text decides
  // the answer.
  const sim::ScriptCall probe{1, 1, "https://pond/", "window.__yibReady===true"};
  const sim::ScriptCall transfer{1, 1, "https://pond/",
                                 R"(x("rpc:1:2:3","commitTarget",{"id":"t"});window.__yibTransferRuntime)"};
  // Default options report the page as ready.
  EXPECT_EQ(sim::pond_page({}).operator()(probe).json, "true");
  EXPECT_EQ(sim::pond_page({.ready = false}).operator()(probe).json, "false");
  EXPECT_EQ(sim::pond_page({.throws = {sim::ScriptKind::ReadyProbe}}).operator()(probe).kind,
            sim::ScriptAnswer::Kind::Throw);

  // A configured result is posted back to the host as a transfer reply that names the request id
  // taken from the script.
  auto resolved = sim::pond_page({.transfer_result = R"({"writerEpoch":4})"})(transfer);
  ASSERT_EQ(resolved.post_json.size(), 1u);
  EXPECT_EQ(resolved.post_json[0],
            R"({"args":{"requestId":"rpc:1:2:3","ok":true,"result":{"writerEpoch":4}},"cmd":"yib_transfer_reply","id":"sim-1"})");
  auto absent = sim::pond_page({.transfer = sim::PondPage::Transfer::Absent})(transfer);
  // With no transfer runtime, the reply still comes but carries ok false and the unavailable
  // error.
  EXPECT_NE(absent.post_json.at(0).find(R"("ok":false,"error":"TRANSFER_RUNTIME_UNAVAILABLE")"), std::string::npos);
  // With Never, no reply is posted at all.
  EXPECT_TRUE(sim::pond_page({.transfer = sim::PondPage::Transfer::Never})(transfer).post_json.empty());
}

}  // namespace

// A page that hears large scripts again and again (the settings event carries the whole settings) holds the
// texts of the latest ones only, up to the log's budget; the older entries keep their records.
TEST_F(SimWebViewTest, TheScriptLogHoldsABoundedAmountOfText) {
  Page p = make_page();
  // Three of these exceed the budget by at least 3 bytes, while two fit. So at most the two newest
  // texts can be held at any time.
  const std::size_t big = sim::kLoggedScriptTextBudget / 3 + 1;
  for (char c : std::string("abcdef")) {
    ASSERT_TRUE(wv::execute_script(p.webview, std::string(big, c), [](std::uint32_t, std::string) {}).has_value());
  }
  pump();
  const auto scripts = sim::page_scripts(p.id);
  ASSERT_EQ(scripts.size(), 6u);
  std::string held;
  // Each script shows as '-' when its text was released and as its letter otherwise. The expected
  // "----ef" keeps only the last two.
  for (const auto& s : scripts) held += s.text_released ? '-' : s.text.front();
  EXPECT_EQ(held, "----ef");
  // Sequence numbers count from 1 and stay on each record after its text is released.
  EXPECT_EQ(scripts[5].seq, 6u);
  EXPECT_TRUE(scripts[0].text.empty());
}

// A long-running program sends a page a script per command: the page's log, the host's messages and the
// owner thread's posted log keep their latest entries only. A trim keeps the log's texts and their byte count
// right, and readers that go by position ("since the last call") neither lose nor repeat an entry.
TEST_F(SimWebViewTest, RecordListsKeepTheirLatestEntries) {
  constexpr std::size_t kKept = platform::sim::kRecordsKept;
  Page p = make_page();
  auto run = [&](std::string text) {
    ASSERT_TRUE(wv::execute_script(p.webview, std::move(text), [](std::uint32_t, std::string) {}).has_value());
  };
  // Three large scripts: the first one's text is released for the budget, the other two's are held.
  const std::size_t big = sim::kLoggedScriptTextBudget / 3 + 1;
  for (char c : std::string("abc")) run(std::string(big, c));
  std::uint64_t seen = 0;
  // Reading advances seen to the last sequence read, 3, which is kept to show later that a reader
  // from before the trim misses nothing.
  ASSERT_EQ(sim::page_scripts_since(p.id, seen).size(), 3u);
  // Past the bound with small ones; the trim drops the large ones along with the oldest small ones.
  for (std::size_t i = 0; i < 2 * kKept; ++i) {
    run("s" + std::to_string(i));
    ASSERT_TRUE(wv::post_web_message_as_string(p.webview, "m" + std::to_string(i)).has_value());
    // Pumps at i = 0, 1000, 2000 and so on, so answers are drained along the way rather than all
    // at the end.
    if (i % 1000 == 0) pump();
  }
  // Two more large ones fit the budget only if the dropped texts left the byte count.
  for (char c : std::string("de")) run(std::string(big, c));
  pump();

  // Three large, 2*kKept small and two more large scripts, so the newest sequence is this total.
  const std::uint64_t total = 3 + 2 * kKept + 2;
  const auto scripts = sim::page_scripts(p.id);
  ASSERT_GE(scripts.size(), kKept);
  ASSERT_LE(scripts.size(), 2 * kKept);
  std::size_t out_of_order = 0;
  std::size_t released = 0;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    // The held scripts must be exactly the newest ones, numbered without gaps and ending at total.
    out_of_order += scripts[i].seq != total - scripts.size() + 1 + i;
    released += scripts[i].text_released;
  }
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(released, 0u);
  // The last small script sits just before d and e.
  EXPECT_EQ(scripts[scripts.size() - 3].text, "s" + std::to_string(2 * kKept - 1));
  EXPECT_EQ(scripts.back().text, std::string(big, 'e'));

  // From where the reader stopped (before the trim): every entry still held, none repeated.
  const auto later = sim::page_scripts_since(p.id, seen);
  ASSERT_EQ(later.size(), scripts.size());
  EXPECT_EQ(later.front().seq, scripts.front().seq);
  EXPECT_EQ(seen, total);
  run("after");
  pump();
  const auto last = sim::page_scripts_since(p.id, seen);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].text, "after");

  const auto messages = sim::host_messages(p.id);
  ASSERT_GE(messages.size(), kKept);
  ASSERT_LE(messages.size(), 2 * kKept);
  EXPECT_EQ(messages.back().text, "m" + std::to_string(2 * kKept - 1));
  // 2*kKept messages were posted, so starting after 2*kKept - 1 leaves only the newest.
  std::uint64_t messages_seen = 2 * kKept - 1;
  const auto newest = sim::host_messages_since(p.id, messages_seen);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].text, messages.back().text);

  // The thread's record of posted messages is bounded in the same way.
  EXPECT_LE(platform::sim::posted_messages(platform::current_thread_id()).size(), 2 * kKept);
}
