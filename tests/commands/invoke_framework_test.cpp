// The dispatcher registered as the simulated framework's command handler, called as the windows' pages.
#include <gtest/gtest.h>

#include <string>

#include "base/channel.h"
#include "base/thread.h"
#include "commands/invoke_framework.h"
#include "invoke_fixture.h"
#include "platform/sim/control.h"
#include "platform/sim/framework_control.h"
#include "platform/sim/webview_control.h"

namespace {

namespace fw = platform::framework;
namespace simfw = platform::sim::framework;

// Timeout handed to every recv_timeout in these tests.
constexpr std::int64_t kWait = 10'000;

// Windows start hidden and load the given page under the yib custom scheme origin.
fw::WindowDefinition window_def(std::string label, std::string page) {
  fw::WindowDefinition d;
  d.label = std::move(label);
  d.url = fw::custom_scheme_origin("yib") + page;
  d.title = "Quillmere";
  d.visible = false;
  return d;
}

class InvokeFrameworkTest : public invoke_test::InvokeTest {
 protected:
  // The simulated platform, webview and framework are reset after the base fixture, so each test
  // builds a fresh application.
  void SetUp() override {
    InvokeTest::SetUp();
    platform::sim::reset();
    platform::sim::webview::reset();
    simfw::reset();
  }
  void TearDown() override {
    // Only a started application is exited and its loop thread joined; a test that never called
    // start skips this.
    if (thread_.joinable()) {
      fw::exit(app_, 0);
      thread_.join();
    }
    platform::sim::webview::reset();
    simfw::reset();
    InvokeTest::TearDown();
  }

  // Builds the application with the dispatcher as its command handler and runs its loop on a thread.
  void start(commands::InvokeServices services) {
    fw::Builder builder;
    // The dispatcher becomes the application's command handler with the given services.
    builder.invoke = commands::framework_invoke_handler(std::move(services));
    // The program's own scheme makes its pages local to the framework.
    builder.schemes.emplace_back("yib", [](const fw::App&, const fw::SchemeRequest&, fw::SchemeResponder r) {
      r.respond({200, {{"content-type", "text/html"}}, {}});
    });
    fw::Context context;
    context.identity = {"Quillmere", "0.1.69", "com.tarnwick.wallpaper", {}};
    fw::WindowDefinition notes = window_def("notes", "/notes.html");
    notes.visible = true;
    context.windows = {window_def("editor", "/editor.html"), std::move(notes),
                       window_def("upgrade-notes", "/src/ui/upgrade-notes.html")};
    // 16 by 16 pixels at 4 bytes each make 1024 bytes.
    context.default_window_icon = fw::Icon{16, 16, std::vector<std::uint8_t>(1024, 0xFF)};
    // The loop thread reports whether build succeeded. app_ is set before the send, so the test
    // reads it only after recv.
    auto [tx, rx] = base::oneshot<bool>();
    auto t = base::spawn("fw-main", [this, builder = std::move(builder), context = std::move(context),
                                     tx = std::move(tx)]() mutable {
      auto app = fw::build(std::move(builder), std::move(context));
      if (app) app_ = *app;
      tx.send(app.has_value());
      // run keeps the thread busy until fw::exit in TearDown.
      if (app) fw::run(*app, {});
    });
    ASSERT_TRUE(t.has_value());
    thread_ = std::move(*t);
    // Fails when build failed or sent no word within kWait.
    ASSERT_TRUE(rx.recv_timeout(kWait).value_or(false));
    // Each barrier waits for a task posted to the main thread to run, so work queued while the
    // windows were created gets its turn before the first page call.
    for (int i = 0; i < 8; ++i) barrier();
  }
  void barrier() {
    auto [tx, rx] = base::oneshot<int>();
    // Posts a task that only sends 1, and waits for it within kWait.
    ASSERT_TRUE(fw::run_on_main_thread(app_, [tx = std::move(tx)]() mutable { tx.send(1); }).has_value());
    ASSERT_TRUE(rx.recv_timeout(kWait).has_value());
  }
  std::string page_call(std::string label, std::string command, json::Object args = {}) {
    // Calls the command as the labelled window's page would; no answer within kWait gives "<no
    // answer>".
    auto got = simfw::invoke(label, std::move(command), std::move(args)).recv_timeout(kWait);
    if (!got) return "<no answer>";
    barrier();  // the window operations the command queued have run
    return *got ? invoke_test::C(**got) : "error: " + got->error();
  }

  fw::App app_;
  base::JoinHandle thread_;
};

TEST_F(InvokeFrameworkTest, PagesReachTheDispatcherAndTheirOwnWindow) {
  // A copy of the recording services; with window_op null, the adapter performs window operations
  // on the framework's windows itself.
  commands::InvokeServices services = services_;
  services.window_op = nullptr;  // the adapter's own window operations
  // Only the custom scheme origin counts as the program's own.
  services.own_origins = {fw::custom_scheme_origin("yib")};
  start(std::move(services));

  EXPECT_EQ(page_call("editor", "show_editor"), "null");
  EXPECT_EQ(take_events(), (std::vector<std::string>{"show_editor"}));
  EXPECT_EQ(page_call("editor", "no_such_command"), "error: command no_such_command not found");
  // yib_transfer_reply is not a command pages can call, so it is answered like an unknown name.
  EXPECT_EQ(page_call("editor", "yib_transfer_reply"), "error: command yib_transfer_reply not found");

  // The calling application's windows: a "notes" window is hidden, a missing one is no failure.
  ASSERT_TRUE(simfw::window("notes").has_value());
  EXPECT_TRUE(simfw::window("notes")->visible);
  EXPECT_EQ(page_call("editor", "hide_notes"), "null");
  EXPECT_FALSE(simfw::window("notes")->visible);
  // Hiding the already hidden notes window answers null too.
  EXPECT_EQ(page_call("editor", "hide_notes"), "null");

  // The What's-new window shows itself while the notes are pending and closes once they are dismissed.
  EXPECT_EQ(page_call("editor", "yib_upgrade_notes_ready"), "error: Unexpected window");
  // A pending state file makes the ready call show and focus the window.
  put("upgrade-notes-2026-11.state", "pending");
  EXPECT_EQ(page_call("upgrade-notes", "yib_upgrade_notes_ready"), "null");
  auto notes = simfw::window("upgrade-notes");
  ASSERT_TRUE(notes.has_value());
  EXPECT_TRUE(notes->visible);
  EXPECT_TRUE(notes->focused);

  // Dismissing writes done to the state file and closes only the upgrade-notes window.
  EXPECT_EQ(page_call("upgrade-notes", "yib_upgrade_notes_dismiss"), "null");
  EXPECT_EQ(peek("upgrade-notes-2026-11.state"), "done");
  EXPECT_FALSE(simfw::window("upgrade-notes").has_value());
  EXPECT_TRUE(simfw::window("editor").has_value());
}

}  // namespace
