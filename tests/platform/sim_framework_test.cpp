// The simulated web-view framework: a loop on its own "main" thread, driven from the test thread acting as
// the pages and the user.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/fatal.h"
#include "base/thread.h"
#include "platform/framework.h"
#include "platform/process.h"
#include "platform/sim/control.h"
#include "platform/sim/framework_control.h"
#include "platform/sim/webview_control.h"
#include "platform/window.h"

namespace {

namespace fw = platform::framework;
namespace simfw = platform::sim::framework;
namespace simwv = platform::sim::webview;

// Upper bound passed to every timed wait on the framework's main thread, so a loop that never
// answers fails the test instead of blocking it.
constexpr std::int64_t kWait = 10'000;

fw::WindowDefinition window_def(std::string label, std::string page) {
  fw::WindowDefinition d;
  d.label = std::move(label);
  d.url = fw::custom_scheme_origin("yib") + page;
  d.title = "Quillmere";
  d.visible = false;
  return d;
}

// Builds a context around `windows` with a 16 × 16 default icon of 1024 bytes and one init script,
// "FRAMEWORK_API", which each page receives first, at document creation. The grant lets windows
// "main" and "editor" call window|hide, and nothing else among the built-in commands. The
// identifier becomes the last path part of app_data_dir.
fw::Context context_with(std::vector<fw::WindowDefinition> windows) {
  fw::Context c;
  c.identity.product_name = "Quillmere";
  c.identity.version = "0.1.80";
  c.identity.identifier = "com.tarnwick.wallpaper";
  c.windows = std::move(windows);
  c.default_window_icon = fw::Icon{16, 16, std::vector<std::uint8_t>(1024, 0xFF)};
  c.init_scripts = {"FRAMEWORK_API"};
  c.grant = {{"window", "hide", {"main", "editor"}, true}};
  return c;
}

// The framework's main thread, started by the test.
class FrameworkTest : public ::testing::Test {
 protected:
  // Resets the window, web view and framework simulations so no window, web view or tray left by
  // an earlier test is visible to this one.
  void SetUp() override {
    platform::sim::reset();
    simwv::reset();
    simfw::reset();
  }
  // A loop still running is asked to exit and joined before the simulations are reset, so the main
  // thread no longer touches them; tests that already joined skip this step.
  void TearDown() override {
    if (thread_.joinable()) {
      fw::exit(app_, 0);
      thread_.join();
    }
    simwv::reset();
    simfw::reset();
  }

  // Runs build and then run on a new thread named "fw-main". The oneshot sends only after app_ has
  // been assigned, so once recv returns true the test thread may use app_; a failed build sends
  // false, the thread ends without running, and the assertion fails.
  void start(fw::Builder builder, fw::Context context, fw::RunEventHandler on_run = {}) {
    auto [tx, rx] = base::oneshot<bool>();
    auto t = base::spawn("fw-main", [this, builder = std::move(builder), context = std::move(context),
                                     on_run = std::move(on_run), tx = std::move(tx)]() mutable {
      auto app = fw::build(std::move(builder), std::move(context));
      if (app) app_ = *app;
      tx.send(app.has_value());
      // Written on fw-main when run returns; join() reads it only after the thread has ended.
      if (app) exit_code_ = fw::run(*app, std::move(on_run));
    });
    ASSERT_TRUE(t.has_value());
    thread_ = std::move(*t);
    ASSERT_TRUE(rx.recv_timeout(kWait).value_or(false));
  }

  // Waits until everything queued for the main thread so far has run.
  void barrier() {
    // Work queued to the main thread runs in queue order, so when this closure answers, everything
    // queued before it has run too.
    auto [tx, rx] = base::oneshot<int>();
    ASSERT_TRUE(fw::run_on_main_thread(app_, [tx = std::move(tx)]() mutable { tx.send(1); }).has_value());
    ASSERT_TRUE(rx.recv_timeout(kWait).has_value());
  }
  // Lets the windows' web views come up and load their pages.
  void settle() {
    // Web view creation and page load are spread over several turns of the main thread; eight
    // successive barriers let such chained work finish before the test looks at the pages.
    for (int i = 0; i < 8; ++i) barrier();
  }

  simfw::InvokeAnswer call(std::string label, std::string command, json::Object args = {},
                           std::optional<std::string> origin = std::nullopt) {
    auto rx = simfw::invoke(label, std::move(command), std::move(args), std::move(origin));
    auto got = rx.recv_timeout(kWait);
    if (!got) return base::err("no answer");
    return *got;
  }

  // Waits for the loop to end on its own, after an exit or the last window closing, and returns
  // the code run gave back.
  int join() {
    thread_.join();
    return exit_code_;
  }

  fw::App app_;
  base::JoinHandle thread_;
  std::atomic<int> exit_code_{-1};
};

TEST_F(FrameworkTest, CommandsFromTheProgramsOwnPagesOnly) {
  fw::Builder b;
  // Echoes the request path, so the response body shows exactly which path, query included,
  // reached the handler.
  b.schemes.emplace_back("yib", [](const fw::App&, const fw::SchemeRequest& req, fw::SchemeResponder r) {
    const std::string body = "page " + req.path;
    r.respond({200, {{"content-type", "text/html"}}, {body.begin(), body.end()}});
    r.respond({500, {}, {}});  // a second response is ignored
  });
  std::vector<std::string> seen;
  b.invoke = [&seen](const fw::App&, const fw::InvokeRequest& req, fw::InvokeResponder r) {
    // Recording the thread name as well checks that invoke handlers run on "fw-main", not on the
    // test thread that made the call.
    seen.push_back(req.command + "@" + req.window_label + "@" + req.origin + "@" + base::current_thread_name());
    // The rejection text reaches the page unchanged as the call's error.
    if (req.command == "fail") return r.reject("SETTINGS_BUSY");
    // A missing or non-string "who" answers "hi ?".
    const json::Value* who = req.args.find("who") == req.args.end() ? nullptr : &req.args.at("who");
    r.resolve(json::Value("hi " + (who && who->is_string() ? *who->as_string() : std::string("?"))));
  };
  start(std::move(b), context_with({window_def("main", "/index.html"), window_def("editor", "/editor.html")}));
  settle();

  auto answer = call("editor", "greet", json::Object{{"who", json::Value("pond")}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, json::Value("hi pond"));
  EXPECT_EQ(call("editor", "fail").error(), "SETTINGS_BUSY");
  EXPECT_EQ(seen, (std::vector<std::string>{"greet@editor@http://yib.localhost@fw-main",
                                            "fail@editor@http://yib.localhost@fw-main"}));

  // An origin other than the program's own is refused before the handler runs, with an error
  // naming both the command and the origin.
  auto remote = call("editor", "greet", {}, "https://evil.test");
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error(), "command greet not allowed on origin https://evil.test");
  EXPECT_EQ(seen.size(), 2u) << "the handler never sees a remote page's call";
  // A label that names no window fails with "window not found".
  EXPECT_EQ(call("nowhere", "greet").error(), "window not found");

  // The body "page /a/b.js?v=3" shows that the scheme request's path keeps its query string;
  // status 200 shows that the handler's second respond, with 500, had no effect.
  auto response = simfw::request_scheme("editor", fw::custom_scheme_origin("yib") + "/a/b.js?v=3").recv_timeout(kWait);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(std::string(response->body.begin(), response->body.end()), "page /a/b.js?v=3");
}

// An answer the handler gives already written reaches a page that takes text as that very text, and one
// that takes values as the value it reads as; a value answer reaches the text side written once.
TEST_F(FrameworkTest, AWrittenAnswerReachesThePageAsWritten) {
  fw::Builder b;
  b.schemes.emplace_back("yib", [](const fw::App&, const fw::SchemeRequest&, fw::SchemeResponder r) {
    r.respond({404, {}, {}});
  });
  // Held in a shared pointer so the text side can be checked to receive this very object.
  const auto text = std::make_shared<const std::string>(R"({"revision":3,"values":{"a":[1,"x"]}})");
  b.invoke = [text](const fw::App&, const fw::InvokeRequest& req, fw::InvokeResponder r) {
    if (req.command == "written") {
      r.resolve_written(text);
      r.resolve(json::Value("late"));  // a second answer is ignored
    } else if (req.command == "bad") {
      // Text that does not parse fails only where the page asks for a value; the handler itself is
      // never told.
      r.resolve_written(std::make_shared<const std::string>("{not json"));
    } else {
      r.resolve(json::Value(json::Object{{"b", json::Value(true)}}));
    }
  };
  start(std::move(b), context_with({window_def("editor", "/editor.html")}));
  settle();

  // The result nests two layers: the outer optional is empty on timeout, the inner result carries
  // the answer or the error.
  auto as_text = simfw::invoke_written("editor", "written", {}).recv_timeout(kWait);
  ASSERT_TRUE(as_text.has_value() && as_text->has_value());
  // Pointer equality: the page taking text receives the handler's own shared string.
  EXPECT_EQ(as_text->value(), text) << "shared, not copied";
  auto as_value = call("editor", "written");
  ASSERT_TRUE(as_value.has_value()) << as_value.error();
  // Writing the parsed value back compactly gives the original text, since that text is already
  // compact; so the value side read it unchanged.
  EXPECT_EQ(json::write_compact(*as_value), *text);
  EXPECT_EQ(call("editor", "bad").error(), "the answer is not JSON");
  auto value_as_text = simfw::invoke_written("editor", "value", {}).recv_timeout(kWait);
  ASSERT_TRUE(value_as_text.has_value() && value_as_text->has_value());
  // A value answer reaches the text side as its compact JSON writing.
  EXPECT_EQ(*value_as_text->value(), R"({"b":true})");
  auto missing = simfw::invoke_written("nowhere", "value", {}).recv_timeout(kWait);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->error(), "window not found");
}

TEST_F(FrameworkTest, BuiltInCommandsFollowTheGrant) {
  fw::Builder b;
  b.schemes.emplace_back("yib", [](const fw::App&, const fw::SchemeRequest&, fw::SchemeResponder r) {
    r.respond({404, {}, {}});
  });
  // The updater plugin is on, but the grant holds no updater command, so plugin:updater|check is
  // refused below.
  b.updater_plugin = true;
  start(std::move(b), context_with({window_def("main", "/index.html"), window_def("settings", "/settings.html")}));
  settle();
  // Windows from window_def start hidden, so main is shown first to make the hide observable.
  ASSERT_TRUE(fw::show(*fw::get_window(app_, "main")).has_value());
  barrier();
  ASSERT_TRUE(simfw::window("main")->visible);

  // Allowed: the grant names window|hide for "main". The hide is queued to the main thread, hence
  // the barrier before checking.
  EXPECT_TRUE(call("main", "plugin:window|hide").has_value());
  barrier();
  EXPECT_FALSE(simfw::window("main")->visible);
  struct Case {
    const char* label;
    const char* command;
    std::optional<std::string> origin;
  };
  for (const Case& c : {Case{"settings", "plugin:window|hide", std::nullopt},  // label not granted
                        Case{"main", "plugin:window|set_size", std::nullopt},  // command not granted
                        Case{"main", "plugin:window|hide", "https://evil.test"},  // remote page
                        Case{"main", "plugin:updater|check", std::nullopt}}) {
    // Each case breaks one part of the grant: label, command, origin or plugin; the call must fail
    // either way.
    EXPECT_FALSE(call(c.label, c.command, {}, c.origin).has_value()) << c.label << " " << c.command;
  }
}

TEST_F(FrameworkTest, WindowsPagesAndWebViews) {
  std::string setup_thread;
  fw::Builder b;
  // Set-up runs on fw-main during run, before the loop takes queued work.
  b.setup = [&](const fw::App& app) -> base::Result<void> {
    setup_thread = base::current_thread_name();
    // Queued from set-up: runs later from the loop, once the web view exists.
    (void)fw::with_webview(*fw::get_window(app, "main"), [](platform::webview::Controller c, platform::webview::Environment e) {
      // These checks run inside the queued callback, once the web view exists; a failing EXPECT
      // there is still reported by this test.
      EXPECT_TRUE(c);
      EXPECT_TRUE(e);
      EXPECT_EQ(base::current_thread_name(), "fw-main");
      (void)platform::webview::set_bounds(c, {0, 0, 10, 10});
    });
    // A window created at runtime gets its own label and page and is listed alongside the
    // context's windows.
    auto notes = fw::create_window(app, {"upgrade-notes", fw::custom_scheme_origin("yib") + "/notes.html", "What's new"});
    EXPECT_TRUE(notes.has_value());
    // A second window with an existing label is refused.
    EXPECT_FALSE(fw::create_window(app, {"main", "http://yib.localhost/x.html", "dup"}).has_value());
    return {};
  };
  start(std::move(b), context_with({window_def("main", "/index.html")}));
  settle();
  EXPECT_EQ(setup_thread, "fw-main");
  auto main = fw::get_window(app_, "main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(fw::get_window(app_, "upgrade-notes"));
  // "main" from the context plus "upgrade-notes" from set-up.
  EXPECT_EQ(fw::windows(app_).size(), 2u);

  // From the test thread: queued to the main thread, in order.
  ASSERT_TRUE(fw::eval(*main, "one()").has_value());
  // eval and set_title from the test thread are queued to the main thread and run there in call
  // order.
  ASSERT_TRUE(fw::eval(*main, "two()").has_value());
  ASSERT_TRUE(fw::set_title(*main, "Yib Wallpaper").has_value());
  barrier();
  const auto id = simfw::webview_of("main").value();
  auto scripts = simwv::page_scripts(id);
  // Three scripts: the init script at document creation, then the two evals in call order.
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0].text, "FRAMEWORK_API");
  EXPECT_TRUE(scripts[0].at_document_creation);
  EXPECT_EQ(scripts[1].text, "one()");
  EXPECT_EQ(scripts[2].text, "two()");
  // Although called from the test thread, the eval ran on fw-main.
  EXPECT_EQ(scripts[2].thread_name, "fw-main");
  // Set by the with_webview callback queued during set-up.
  EXPECT_EQ(simwv::webview(id)->bounds, (platform::Rect{0, 0, 10, 10}));
  EXPECT_EQ(simwv::webview(id)->source, "http://yib.localhost/index.html");

  auto hwnd = fw::native_handle(*main);
  ASSERT_TRUE(hwnd.has_value());
  EXPECT_EQ(*hwnd, simfw::window("main")->hwnd);
  EXPECT_EQ(simfw::window("main")->title, "Yib Wallpaper");
  // Makes the next native_handle call fail with this text, which reaches the caller as its error.
  simfw::fail_call("native_handle", "no handle");
  EXPECT_EQ(fw::native_handle(*main).error(), "no handle");
}

// One script for every window (the settings event) is built once: each page receives that very text, also a
// window that had no web view yet when the script was sent.
TEST_F(FrameworkTest, OneSharedScriptReachesEveryPageAsTheSameText) {
  // One shared string, sent to both windows; the pointer comparison at the end checks that neither
  // page got a copy.
  const auto script = std::make_shared<const std::string>("window.dispatchEvent(new CustomEvent('x'));void 0");
  fw::Builder b;
  b.setup = [&](const fw::App& app) -> base::Result<void> {
    return fw::eval(*fw::get_window(app, "main"), script);  // waits for the web view
  };
  start(std::move(b), context_with({window_def("main", "/index.html"), window_def("editor", "/editor.html")}));
  settle();
  // After settle the editor already has its web view, so this eval takes the path where no waiting
  // is needed.
  ASSERT_TRUE(fw::eval(*fw::get_window(app_, "editor"), script).has_value());
  barrier();
  for (const char* label : {"main", "editor"}) {
    const auto id = simfw::webview_of(label).value();
    // Holds the shared pointer each script was given, parallel to page_scripts.
    const auto texts = simwv::page_script_texts(id);
    const auto scripts = simwv::page_scripts(id);
    ASSERT_EQ(texts.size(), scripts.size()) << label;
    std::vector<std::shared_ptr<const std::string>> evaluated;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      // Skips the init script; only the evals count here.
      if (scripts[i].at_document_creation) continue;
      evaluated.push_back(texts[i]);
      EXPECT_EQ(scripts[i].text, *script) << label;
    }
    // Exactly one eval per page, and it is the very pointer built above.
    EXPECT_EQ(evaluated, std::vector{script}) << label;
  }
}

TEST_F(FrameworkTest, CloseRequestsCanBePreventedAndExitCarriesItsCode) {
  std::vector<std::string> window_events;
  std::vector<std::string> run_events;
  fw::Builder b;
  // Prevents closing only for "editor", and hides it instead, so a close request leaves the editor
  // existing but hidden.
  b.on_window_event = [&](const fw::Window& w, fw::WindowEvent& ev) {
    // Kind 0 here is CloseRequested, as the first entry for the editor's close request shows; 1
    // appears only after a close has gone through.
    window_events.push_back(fw::label(w) + ":" + std::to_string(static_cast<int>(ev.kind)));
    if (ev.kind == fw::WindowEventKind::CloseRequested && fw::label(w) == "editor") {
      ev.prevent_close();
      (void)fw::hide(w);
    }
  };
  start(std::move(b), context_with({window_def("main", "/index.html"), window_def("editor", "/editor.html")}),
        [&](const fw::App&, fw::RunEvent& ev) {
          run_events.push_back(std::to_string(static_cast<int>(ev.kind)) + ":" +
                               (ev.code ? std::to_string(*ev.code) : std::string("none")));
          // Only an exit request without a code is refused; the one from fw::exit carries a code
          // and goes through.
          if (ev.kind == fw::RunEventKind::ExitRequested && !ev.code) ev.prevent_exit();
        });
  settle();
  ASSERT_TRUE(fw::show(*fw::get_window(app_, "editor")).has_value());
  ASSERT_TRUE(simfw::request_close("editor"));
  barrier();
  // Still exists: its close was prevented, it was only hidden.
  ASSERT_TRUE(simfw::window("editor"));
  EXPECT_FALSE(simfw::window("editor")->visible);

  // Closing the last windows asks to exit without a code; the handler refuses, so the loop goes on.
  ASSERT_TRUE(simfw::request_close("main"));
  barrier();
  // Main's close was not prevented, so the window is gone (main:0 then main:1).
  EXPECT_FALSE(simfw::window("main"));
  // An explicit close also raises CloseRequested, which the handler prevents again.
  ASSERT_TRUE(fw::close(*fw::get_window(app_, "editor")).has_value());
  barrier();
  EXPECT_TRUE(window_events.back() == "editor:0") << "still prevented";

  // Exit ends the loop even though the editor still refuses to close; its kind-1 event comes only
  // now, after exit.
  fw::exit(app_, 3);
  EXPECT_EQ(join(), 3);
  EXPECT_EQ(window_events, (std::vector<std::string>{"editor:0", "main:0", "main:1", "editor:0", "editor:1"}));
  // The first exit request, without a code, was refused; then the exit request and the final event
  // both carry code 3.
  EXPECT_EQ(run_events, (std::vector<std::string>{"0:none", "1:3", "2:3"}));
}

TEST_F(FrameworkTest, LastWindowClosedExitsWhenNotPrevented) {
  std::vector<std::string> run_events;
  // With no handler preventing anything, closing the only window ends the loop.
  start(fw::Builder{}, context_with({window_def("main", "/index.html")}), [&](const fw::App&, fw::RunEvent& ev) {
    run_events.push_back(std::to_string(static_cast<int>(ev.kind)) + (ev.code ? "" : "-"));
  });
  ASSERT_TRUE(simfw::request_close("main"));
  EXPECT_EQ(join(), 0);
  // All three run events carry no code, and run returns 0.
  EXPECT_EQ(run_events, (std::vector<std::string>{"0-", "1-", "2-"}));
}

TEST_F(FrameworkTest, TrayMenuIdsReachTheHandlerOnTheMainThread) {
  std::vector<std::string> clicks;
  fw::Builder b;
  b.setup = [&](const fw::App& app) -> base::Result<void> {
    fw::TrayBuilder tray;
    tray.id = "yib-tray";
    tray.icon = fw::default_window_icon(app);
    tray.tooltip = "Quillmere";
    tray.menu = {fw::MenuItem::item("editor", "Open Control Panel"), fw::MenuItem::make_separator(),
                 fw::MenuItem::item("pause", "Pause"), fw::MenuItem{"off", "Off", false}};
    tray.show_menu_on_left_click = false;
    tray.on_menu_event = [&clicks](const fw::App& a, std::string_view id) {
      clicks.push_back(std::string(id) + "@" + base::current_thread_name());
      // Relabels the third menu entry (the separator is the second), which the expectation on
      // menu[2] reads.
      if (id == "pause") (void)fw::set_item_text(*fw::tray_by_id(a, "yib-tray"), "pause", "Resume");
    };
    auto built = fw::build_tray(app, std::move(tray));
    if (!built) return base::err(built.error());
    // A second tray with an id already in use is refused.
    EXPECT_FALSE(fw::build_tray(app, fw::TrayBuilder{"yib-tray", fw::default_window_icon(app)}).has_value());
    // A tray without an icon is refused.
    EXPECT_FALSE(fw::build_tray(app, fw::TrayBuilder{"no-icon"}).has_value());
    return {};
  };
  start(std::move(b), context_with({window_def("main", "/index.html")}));
  barrier();  // set-up has run
  EXPECT_TRUE(simfw::click_tray_item("yib-tray", "pause"));
  EXPECT_TRUE(simfw::click_tray_item("yib-tray", "editor"));
  // Neither the item built with false nor an unknown id reaches the handler.
  EXPECT_FALSE(simfw::click_tray_item("yib-tray", "off"));
  EXPECT_FALSE(simfw::click_tray_item("yib-tray", "nope"));
  barrier();
  // Clicks reach the handler in click order, on fw-main.
  EXPECT_EQ(clicks, (std::vector<std::string>{"pause@fw-main", "editor@fw-main"}));
  auto tray = simfw::tray("yib-tray").value();
  EXPECT_EQ(tray.menu[2].text, "Resume");
  EXPECT_FALSE(tray.show_menu_on_left_click);

  // A new menu replaces the old one; its items are the ones relabelled from then on.
  auto handle = fw::tray_by_id(app_, "yib-tray").value();
  ASSERT_TRUE(fw::set_menu(handle, {fw::MenuItem::item("quit", "Quit")}).has_value());
  ASSERT_TRUE(fw::set_tooltip(handle, "Q").has_value());
  // Fails: set_menu replaced the items and "pause" is no longer among them.
  EXPECT_FALSE(fw::set_item_text(handle, "pause", "Pause").has_value());
  EXPECT_EQ(simfw::tray("yib-tray")->menu.size(), 1u);
  EXPECT_EQ(simfw::tray("yib-tray")->tooltip, "Q");
  simfw::fail_call("set_menu", "menu broke");
  // The injected failure's text comes back as the set_menu error.
  EXPECT_EQ(fw::set_menu(handle, {}).error(), "menu broke");
}

// The notification area is the shell's: an icon stays there until it is deleted, even past its process. So
// the icon goes when the loop ends and, on every other way out, when the process ends: from any thread, while
// the loop's thread is stuck.
TEST_F(FrameworkTest, TrayIconLeavesTheNotificationAreaHoweverTheProcessEnds) {
  namespace process = platform::process;
  fw::Builder b;
  b.setup = [](const fw::App& app) -> base::Result<void> {
    auto built = fw::build_tray(app, fw::TrayBuilder{"yib-tray", fw::default_window_icon(app), "Quillmere"});
    if (!built) return base::err(built.error());
    return {};
  };
  // No windows: the loop runs with the tray as its only visible part.
  start(std::move(b), context_with({}));
  barrier();
  const std::vector<simfw::AreaIcon> shown = simfw::notification_area();
  ASSERT_EQ(shown.size(), 1u);
  // The shell records which process owns the icon.
  EXPECT_EQ(shown[0].owner, process::current_pid());
  EXPECT_EQ(shown[0].id, "yib-tray");
  ASSERT_TRUE(fw::set_tooltip(*fw::tray_by_id(app_, "yib-tray"), "Quillmere Quillmere").has_value());
  EXPECT_EQ(simfw::notification_area()[0].tooltip, "Quillmere Quillmere");

  // The loop's thread hangs; another thread ends the process.
  auto [release_tx, release_rx] = base::oneshot<int>();
  auto release = std::make_shared<base::Receiver<int>>(std::move(release_rx));
  // Blocks the main thread until release_tx sends or kWait passes, so the exit below happens while
  // the loop cannot act.
  ASSERT_TRUE(fw::run_on_main_thread(app_, [release] { (void)release->recv_timeout(kWait); }).has_value());
  std::optional<std::vector<simfw::AreaIcon>> at_exit;
  // Takes a picture of the notification area at the moment the process ends.
  process::set_exit_hook_for_testing([&at_exit](int) { at_exit = simfw::notification_area(); });
  try {
    // With the test hook set, exit_process throws ExitInterceptedForTesting instead of ending the
    // process, after the hook has run.
    process::exit_process(3);
  } catch (const process::ExitInterceptedForTesting& e) {
    EXPECT_EQ(e.code, 3);
  }
  // Cleared so later exits behave normally.
  process::set_exit_hook_for_testing({});
  ASSERT_TRUE(at_exit.has_value());
  // The icon was already gone when the process ended, although the loop's thread was still stuck.
  EXPECT_TRUE(at_exit->empty()) << "the ended process's icon stays in the tray";
  // Releases the main thread so the ordinary end below can run.
  release_tx.send(1);

  // The ordinary end: the loop deletes what is its own.
  ASSERT_TRUE(fw::run_on_main_thread(app_, [this] {
                (void)fw::build_tray(app_, fw::TrayBuilder{"second", fw::default_window_icon(app_), "Quillmere"});
              }).has_value());
  barrier();
  // Only "second": the first icon, removed at the intercepted exit, stays gone.
  ASSERT_EQ(simfw::notification_area().size(), 1u);
  fw::exit(app_, 0);
  EXPECT_EQ(join(), 0);
  // When the loop ends it deletes the icons it created.
  EXPECT_TRUE(simfw::notification_area().empty());
}

TEST_F(FrameworkTest, SetupErrorIsFatal) {
  fw::Builder b;
  // A set-up that fails makes run throw FatalError with the error text in its message; run does
  // not return.
  b.setup = [](const fw::App&) -> base::Result<void> { return base::err("没有默认图标"); };
  auto app = fw::build(std::move(b), context_with({}));
  ASSERT_TRUE(app.has_value());
  try {
    // Run here on the test thread, with no fw-main thread, so the throw reaches this catch.
    fw::run(*app, {});
    FAIL() << "run returned";
  } catch (const base::FatalError& e) {
    EXPECT_NE(e.message.find("没有默认图标"), std::string::npos);
  }
}

TEST_F(FrameworkTest, BuildChecksTheContext) {
  fw::Context dup = context_with({window_def("main", "/a.html"), window_def("main", "/b.html")});
  // Two windows with the label "main" are refused.
  EXPECT_FALSE(fw::build({}, dup).has_value());
  fw::Context bad_version = context_with({});
  bad_version.identity.version = "v1";
  // A version of "v1" is refused.
  EXPECT_FALSE(fw::build({}, bad_version).has_value());
  fw::Context bad_url = context_with({window_def("main", "/a.html")});
  bad_url.windows[0].url = "index.html";
  // A URL without scheme and host is refused.
  EXPECT_FALSE(fw::build({}, bad_url).has_value());
}

TEST_F(FrameworkTest, UpdaterSettingsAndPaths) {
  fw::Builder b;
  b.updater_plugin = true;
  fw::Context c = context_with({});
  // The updater's options come from plugin_config["updater"]: endpoint list, public key, and the
  // Windows install mode.
  c.plugin_config["updater"] = json::Object{
      {"endpoints", json::Array{json::Value("https://updates.test/latest.json")}},
      {"pubkey", json::Value("KEY")},
      {"windows", json::Object{{"installMode", json::Value("quiet")}}}};
  auto app = fw::build(std::move(b), std::move(c));
  ASSERT_TRUE(app.has_value());
  auto s = fw::updater_settings(*app).value();
  EXPECT_EQ(s.endpoints, (std::vector<std::string>{"https://updates.test/latest.json"}));
  EXPECT_EQ(s.pubkey, "KEY");
  EXPECT_EQ(s.windows_install_mode, "quiet");

  simfw::set_roaming_app_data_dir("/home/u/AppData/Roaming");
  // The app data directory is the roaming directory plus "/" and the context's identifier.
  EXPECT_EQ(fw::app_data_dir(*app).value(), "/home/u/AppData/Roaming/com.tarnwick.wallpaper");
  // Makes the next desktop_dir call fail with this text.
  simfw::fail_call("desktop_dir", "unknown path");
  EXPECT_EQ(fw::desktop_dir(*app).error(), "unknown path");
}

// A grant resolved from the catalogue: sets expand (also across manifests), a deny beats an allow of the same
// command, and a reference the catalogue does not hold is an error, not an empty grant.
TEST(PermissionCatalogue, ResolvesSetsDeniesAndRefusesUnknownReferences) {
  const std::vector<fw::PermissionManifest> catalogue = fw::core_permission_manifests();
  struct Case {
    std::vector<std::string> permissions;
    std::vector<std::string> granted;  // "plugin|command"; empty with `error` set when it must fail
    const char* error = nullptr;
  };
  // Deny-close removes the close command that the default set brings; a permission named twice
  // yields one entry; the third case shows the result listing event before window although they
  // were requested the other way round.
  const std::vector<Case> cases = {
      {{"core:resources:default"}, {"resources|close"}},
      {{"core:resources:default", "core:resources:deny-close"}, {}},
      {{"core:window:allow-set-size", "core:event:allow-emit"}, {"event|emit", "window|set_size"}},
      {{"core:window:allow-set-size", "core:window:allow-set-size"}, {"window|set_size"}},
      {{"core:window:allow-warp"}, {}, "unknown permission `core:window:allow-warp`"},
      {{"updater:allow-check"}, {}, "unknown permission `updater:allow-check`"},
      {{"allow-close"}, {}, "permission `allow-close` names no plugin"},
  };
  for (const Case& c : cases) {
    // Each case is named by its first permission, so a failure shows which case broke.
    SCOPED_TRACE(c.permissions.front());
    // The capability names the window "editor"; the expected errors come from references the
    // catalogue does not hold or that name no plugin.
    auto grant = fw::resolve_capability(catalogue, fw::Capability{{"editor"}, true, c.permissions});
    if (c.error) {
      ASSERT_FALSE(grant.has_value());
      EXPECT_EQ(grant.error(), c.error);
      continue;
    }
    ASSERT_TRUE(grant.has_value()) << grant.error();
    std::vector<std::string> got;
    for (const fw::GrantEntry& e : *grant) got.push_back(e.plugin + "|" + e.command);
    EXPECT_EQ(got, c.granted);
  }
  // The core default set reaches every core plugin's default set; with the updater's manifest added its
  // default set resolves too, under its own plugin name.
  std::vector<fw::PermissionManifest> with_updater = catalogue;
  with_updater.push_back(fw::updater_permission_manifest());
  auto all = fw::resolve_capability(with_updater, fw::Capability{{"main"}, true, {"core:default", "updater:default"}});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->size(), 92u + 4u);
  // Four of the entries belong to the updater, under the plugin name "updater".
  EXPECT_EQ(std::count_if(all->begin(), all->end(), [](const fw::GrantEntry& e) { return e.plugin == "updater"; }), 4);
}

}  // namespace
