// The bridge transport on real host threads with simulated WebView2 pages: the test acts as the page
// (posting requests, answering the document check, navigating) and reads what the host posted back and
// which scripts the pages received. Pieces without a web view (log texts, the hot-command window, messages
// that never reach a reply) are called directly.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/clock.h"
#include "base/json.h"
#include "commands/bridge.h"
#include "commands/bridge_script.h"
#include "commands/bridge_transport.h"
#include "host/host_fixture.h"
#include "host/host_page_state.h"
#include "host/host_webview.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/sim/webview_control.h"

namespace {

namespace wv = platform::webview;
namespace page = platform::sim::webview;
using host::InstanceKey;
using platform::Hwnd;

constexpr std::string_view kSession = "0b9c2f3e-5a8d-4c1e-9f00-7d1e2a3b4c5d";

json::Value J(std::string_view text) {
  std::optional<json::Value> v = json::parse(text);
  if (!v) ADD_FAILURE() << "not JSON: " << text;
  return v ? *v : json::Value();
}

class BridgeTransport : public hosttest::HostTest {
 public:
  void SetUp() override {
    HostTest::SetUp();
    page::reset();
    host::reset_host_webview_for_testing();
    host::reset_host_page_state_for_testing();
    commands::reset_rpc_hot_counter_for_testing();
    platform::env::set("YIB_LANG", "en");
    platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", "0");
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("bridge-" + std::to_string(platform::process::current_pid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "dist");
    std::ofstream(root_ / "dist" / "index.html") << "<!doctype html><title>pond</title>";
    shell_ = raised_shell();
    host::HostServices hs;
    hs.enumerate_displays = [] { return std::vector<host::HostDisplay>{{"D2", {1920, 0, 3840, 1080}, 96}}; };
    hs.desktop_attach = [](Hwnd) -> base::Result<void> { return {}; };
    host::set_host_services(hs);
    host::set_host_page_hooks(host::standard_host_page_hooks());
    host::HostWebServices ws;
    ws.data_folder = [this]() -> base::Result<std::filesystem::path> { return root_ / "data"; };
    host::set_host_web_services(ws);
    commands::install_bridge_hooks();

    commands::BridgeServices bs = commands::default_bridge_services();
    bs.data_folder = [this]() -> base::Result<std::filesystem::path> { return root_ / "data"; };
    bs.shell_callbacks = [] { return std::optional<app::ShellCallbacks>(); };
    bs.pointer_regions = [this](InstanceKey, const json::Value&, bool, bool) -> base::Result<void> {
      std::lock_guard<std::mutex> lk(mu_);
      ++regions_calls_;
      return {};
    };
    commands::set_bridge_services(bs);

    page::set_default_responder([this, pond = page::pond_page({})](const page::ScriptCall& c) {
      if (c.text == commands::kDocumentCheckScript) {
        std::lock_guard<std::mutex> lk(mu_);
        return check_answer_;
      }
      return pond(c);
    });
  }
  void TearDown() override {
    for (const auto& inst : host::list_instances()) (void)host::post_host_task(inst.key(), host::Teardown{});
    base::clock::run_until_idle();
    join_hosts();
    HostTest::TearDown();
    commands::set_bridge_services(commands::default_bridge_services());
    page::reset();
    host::reset_host_webview_for_testing();
    host::reset_host_page_state_for_testing();
    platform::env::remove("YIB_LANG");
    platform::env::remove("YIB_MULTIDISPLAY_EXPERIMENTAL");
    std::filesystem::remove_all(root_);
  }

  // Starts a host thread (none: the main host) and lets its page load.
  page::WebViewId start(std::optional<std::string> display = std::nullopt) {
    auto rx = start_host(display);
    auto report = await_report(rx);
    EXPECT_TRUE(report && *report) << (report && !*report ? report->error() : "no report");
    settle(500);
    return report && *report ? page::webview_in(**report).value_or(0) : 0;
  }
  void settle(std::int64_t ms = 0) {
    base::clock::run_until_idle();
    for (std::int64_t t = 0; t < ms; t += 100) {
      base::clock::advance(100);
      base::clock::run_until_idle();
    }
  }
  // The page posts a message and the host thread handles it.
  void post(page::WebViewId id, std::string_view json) {
    ASSERT_TRUE(page::page_post_json(id, json)) << json;
    settle();
  }
  std::vector<std::string> replies(page::WebViewId id) {
    std::vector<std::string> out;
    for (const auto& m : page::host_messages(id)) out.push_back(m.text);
    return out;
  }
  std::string last_reply(page::WebViewId id) {
    const auto all = replies(id);
    return all.empty() ? std::string() : json::write_compact(J(all.back()));
  }
  std::size_t check_scripts(page::WebViewId id) {
    std::size_t n = 0;
    for (const auto& s : page::page_scripts(id)) n += s.text == commands::kDocumentCheckScript;
    return n;
  }
  std::vector<std::string> scripts_with(page::WebViewId id, std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& s : page::page_scripts(id)) {
      if (s.text.find(needle) != std::string::npos) out.push_back(s.text);
    }
    return out;
  }
  void answer_check(page::ScriptAnswer a) {
    std::lock_guard<std::mutex> lk(mu_);
    check_answer_ = std::move(a);
  }
  bool logged_exactly(std::string_view line) {
    for (const auto& l : log_lines()) {
      if (l == line) return true;
    }
    return false;
  }

  std::filesystem::path root_;
  hosttest::Shell shell_;
  std::mutex mu_;
  page::ScriptAnswer check_answer_ = page::ScriptAnswer::value("\"" + std::string(kSession) + "\"");
  int regions_calls_ = 0;
};

// Every document of a host page gets the bridge script at creation; a request is answered to its page.
TEST_F(BridgeTransport, RequestsAreAnsweredToTheSendingPage) {
  const page::WebViewId id = start();
  ASSERT_NE(id, 0u);
  bool injected = false;
  for (const auto& s : page::page_scripts(id)) {
    injected = injected || (s.at_document_creation && s.text == commands::host_bridge_script());
  }
  EXPECT_TRUE(injected);

  post(id, R"({"id":"s:1","cmd":"yib_settings_get","args":{}})");
  const json::Value reply = J(replies(id).back());
  EXPECT_EQ(json::write_compact(*reply.find("id")), "\"s:1\"");
  EXPECT_EQ(*reply.find("ok"), json::Value(true));
  ASSERT_TRUE(reply.find("result") && reply.find("result")->find("revision"));
  EXPECT_TRUE(logged_exactly("[host] rpc cmd=yib_settings_get args={}"));
  EXPECT_TRUE(logged_exactly("[host] rpc cmd=yib_settings_get bytes=" +
                             std::to_string(json::write_compact(*reply.find("result")).size())));

  // Whatever the page sends is taken as it comes: no args, an id of another kind, no object at all.
  post(id, R"({"id":7,"cmd":"yib_diag"})");
  EXPECT_EQ(last_reply(id), R"x({"error":"yib_diag 缺参数 json(应为字符串)","id":7,"ok":false})x");
  post(id, R"([1,2])");
  EXPECT_EQ(last_reply(id), R"({"error":"自托管宿主不认识这条命令: ","id":null,"ok":false})");
  post(id, R"({"id":"s:3","cmd":"yib_reconcile","args":null})");
  EXPECT_EQ(last_reply(id), R"({"error":"COMMAND_UNAVAILABLE:yib_reconcile","id":"s:3","ok":false})");
  EXPECT_TRUE(logged_exactly("[host] rpc cmd=yib_reconcile args=null"));
  EXPECT_TRUE(logged_exactly("[host] error rpc cmd=yib_reconcile err=COMMAND_UNAVAILABLE:yib_reconcile"));
}

// Quiet commands stay out of the log unless they fail; their successes are only counted.
TEST_F(BridgeTransport, QuietCommandsAreNotLogged) {
  const page::WebViewId id = start();
  post(id, R"({"id":"s:1","cmd":"display_state"})");
  EXPECT_EQ(last_reply(id), R"({"id":"s:1","ok":true,"result":{"fullscreen":false,"maximized":false}})");
  post(id, R"({"id":"s:2","cmd":"yib_geom"})");
  for (const auto& l : log_lines()) {
    EXPECT_EQ(l.find("rpc cmd=display_state"), std::string::npos) << l;
    EXPECT_EQ(l.find("rpc cmd=yib_geom args"), std::string::npos) << l;
  }
  EXPECT_TRUE(logged_exactly("[host] error rpc cmd=yib_geom err=COMMAND_UNAVAILABLE:yib_geom"));
}

// A page cannot write log lines of its own: names, arguments and errors are kept on one line, escaped and
// (arguments) cut.
TEST_F(BridgeTransport, PageTextsInTheLogStayOnOneLine) {
  const page::WebViewId id = start();
  json::Object args{{"note", json::Value("a\r\n[1700000000] [host] forged\t" + std::string(200, 'x'))}};
  json::Object request{{"id", json::Value("s:1")}, {"cmd", json::Value("no\r\n[0] such")}, {"args", json::Value(args)}};
  post(id, json::write_compact(json::Value(request)));
  const std::string args_text = json::write_compact(json::Value(args));  // JSON already escapes the page's text
  EXPECT_TRUE(logged_exactly("[host] rpc cmd=no\\r [0] such args=" + commands::log_shorten(args_text)));
  EXPECT_TRUE(logged_exactly("[host] error rpc cmd=no\\r [0] such err=自托管宿主不认识这条命令: no\\r [0] such"));
  for (const auto& l : log_lines()) {
    EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
  }
}

// Secrets a page passes in its arguments are masked before the line is written.
TEST_F(BridgeTransport, LoggedArgumentsAreRedacted) {
  const page::WebViewId id = start();
  post(id, R"({"id":"s:1","cmd":"yib_reconcile","args":{"password":"hunter2","t":"eyJhbGciOiJIUzI1NiJ9.e30.sig"}})");
  EXPECT_TRUE(logged_exactly(R"([host] rpc cmd=yib_reconcile args={"password":"***","t":"eyJ***"})"));
}

// The retired organizer is answered at once on the host thread, to the pond that asked.
TEST_F(BridgeTransport, RetiredOrganizerRequestsAreAnsweredToTheirSender) {
  const page::WebViewId main = start();
  const page::WebViewId pond = start("D2");
  ASSERT_NE(pond, 0u);
  const std::size_t main_scripts = page::page_scripts(main).size();
  const std::size_t main_replies = replies(main).size();
  post(pond, R"({"id":"p:1","cmd":"yib_organizer_list","args":{}})");
  EXPECT_EQ(last_reply(pond), R"({"error":"Desktop organizer has been retired","id":"p:1","ok":false})");
  settle(100);
  EXPECT_EQ(page::page_scripts(main).size(), main_scripts);
  EXPECT_EQ(replies(main).size(), main_replies);

  // Each host thread answers only its own page.
  post(main, R"({"id":"m:1","cmd":"display_state"})");
  EXPECT_EQ(last_reply(main), R"({"id":"m:1","ok":true,"result":{"fullscreen":false,"maximized":false}})");
  EXPECT_EQ(replies(pond).size(), 1u);
}

// In multi-display mode a document-bound request runs only after the sending document showed the session
// its id names, and only when no navigation came in between.
TEST_F(BridgeTransport, DocumentBoundRequestsAreCheckedAgainstTheirDocument) {
  platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", "1");
  const page::WebViewId id = start();
  const std::string session(kSession);
  auto request = [&](std::string req_id) {
    return R"({"id":)" + json::quote(req_id) + R"(,"cmd":"yib_pointer_regions","args":{"rects":[]}})";
  };

  post(id, request(session + ":1"));
  EXPECT_EQ(last_reply(id), R"({"id":")" + session + R"(:1","ok":true,"result":null})");
  EXPECT_EQ(regions_calls_, 1);
  EXPECT_EQ(check_scripts(id), 1u);

  const std::string s64(64, 'a');
  answer_check(page::ScriptAnswer::value(json::quote(s64)));
  post(id, request(s64 + ":2"));
  EXPECT_EQ(last_reply(id), R"({"id":")" + s64 + R"(:2","ok":true,"result":null})");

  const std::string s65(65, 'a');
  for (const auto& [bad_id, document] : std::vector<std::pair<std::string, std::string>>{
           {session, session}, {":1", ""}, {s65 + ":1", s65}, {"other:1", session}}) {
    answer_check(page::ScriptAnswer::value(json::quote(document)));
    post(id, request(bad_id));
    EXPECT_EQ(last_reply(id), R"({"error":"DOCUMENT_STALE","id":)" + json::quote(bad_id) + R"(,"ok":false})") << bad_id;
  }
  answer_check(page::ScriptAnswer::value("null"));  // a document without the bridge
  post(id, request(session + ":3"));
  EXPECT_EQ(*J(last_reply(id)).find("error")->as_string(), "DOCUMENT_STALE");
  EXPECT_TRUE(logged_exactly("[host] error rpc cmd=yib_pointer_regions err=DOCUMENT_STALE"));

  answer_check(page::ScriptAnswer::error(0x80004005));
  post(id, request(session + ":4"));
  EXPECT_EQ(*J(last_reply(id)).find("error")->as_string(), "DOCUMENT_CHECK_FAILED");
  page::fail_call("ExecuteScript", 0x80004005);
  post(id, request(session + ":5"));
  EXPECT_EQ(*J(last_reply(id)).find("error")->as_string(), "DOCUMENT_CHECK_FAILED");
  EXPECT_EQ(regions_calls_, 2);

  // A reload between the request and the check's answer: the new document answers, but too late.
  answer_check(page::ScriptAnswer::hang());
  post(id, request(session + ":6"));
  const auto hanging = page::hanging_scripts(id);
  ASSERT_EQ(hanging.size(), 1u);
  ASSERT_TRUE(page::page_navigate(id, "https://quillmere-pond.example/index.html"));
  settle(500);
  ASSERT_TRUE(page::answer_script(id, hanging[0].seq, page::ScriptAnswer::value(json::quote(session))));
  settle();
  EXPECT_EQ(*J(last_reply(id)).find("error")->as_string(), "DOCUMENT_STALE");
  EXPECT_EQ(regions_calls_, 2);

  // Not document-bound, or single-display mode: no check.
  const std::size_t checks = check_scripts(id);
  post(id, R"({"id":"x","cmd":"display_state"})");
  platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", "0");
  post(id, request("no-colon"));
  EXPECT_EQ(last_reply(id), R"({"id":"no-colon","ok":true,"result":null})");
  EXPECT_EQ(check_scripts(id), checks);
}

// Files dropped on a pond become one page event in the main host's page; nothing is answered.
TEST_F(BridgeTransport, DroppedFilesBecomeAPageEvent) {
  const page::WebViewId main = start();
  const page::WebViewId pond = start("D2");
  const std::string drop = R"({"cmd":"yib_organizer_dropped","group":{"fence":3}})";
  wv::WebMessageObjects files;
  for (int i = 0; i < 250; ++i) {
    files.push_back(wv::WebMessageObject{true, "C:\\d\\f" + std::to_string(i)});
    if (i == 3) files.push_back(wv::WebMessageObject{false, std::string()});  // not a file: skipped
  }
  ASSERT_TRUE(page::page_post_json_with_objects(pond, drop, files));
  settle(100);
  const auto events = scripts_with(main, "yib-organizer-drop");
  ASSERT_EQ(events.size(), 1u);
  const std::string prefix = "window.dispatchEvent(new CustomEvent('yib-organizer-drop',{detail:";
  ASSERT_EQ(events[0].substr(0, prefix.size()), prefix);
  const json::Value detail = J(events[0].substr(prefix.size(), events[0].size() - prefix.size() - 4));
  EXPECT_EQ(json::write_compact(*detail.find("group")), R"({"fence":3})");
  // The first 200 objects are looked at, one of them no file.
  const json::Array& paths = *detail.find("paths")->as_array();
  ASSERT_EQ(paths.size(), 199u);
  EXPECT_EQ(paths.front(), json::Value("C:\\d\\f0"));
  EXPECT_EQ(paths.back(), json::Value("C:\\d\\f198"));
  EXPECT_EQ(replies(pond).size(), 0u);
  EXPECT_TRUE(scripts_with(pond, "yib-organizer-drop").empty());

  // Nothing to send: no file among the objects, a failed read, no objects readable at all.
  const auto fail = platform::SysResult<wv::WebMessageObject>(
      std::unexpected(platform::SysError{"GetValueAtIndex", 0x80004005, "fail"}));
  ASSERT_TRUE(page::page_post_json_with_objects(pond, drop, wv::WebMessageObjects{wv::WebMessageObject{false, ""}}));
  ASSERT_TRUE(page::page_post_json_with_objects(
      pond, drop, wv::WebMessageObjects{wv::WebMessageObject{true, "C:\\a"}, fail}));
  ASSERT_TRUE(page::page_post_json_with_objects(
      pond, drop, std::unexpected(platform::SysError{"QueryInterface", 0x80004002, "no"})));
  ASSERT_TRUE(page::page_post_json_with_objects(pond, R"({"cmd":"yib_organizer_dropped"})",
                                                wv::WebMessageObjects{wv::WebMessageObject{true, "C:\\b"}}));
  settle(100);
  const auto later = scripts_with(main, "yib-organizer-drop");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1], prefix + R"({"group":null,"paths":["C:\\b"]}}));)");
  EXPECT_EQ(replies(pond).size(), 0u);
}

// ---- pieces without a web view ----

class BridgeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    base::clock::install_virtual(1'700'000'000'000);
    commands::reset_rpc_hot_counter_for_testing();
    host::set_host_log_sink_for_testing([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override { host::set_host_log_sink_for_testing({}); }
  std::vector<std::string> lines_;
};

TEST_F(BridgeLog, ShortenKeepsOneLineOf120Characters) {
  const std::string zh = "鱼";
  std::string zh120;
  for (int i = 0; i < 120; ++i) zh120 += zh;
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {std::string(120, 'a'), std::string(120, 'a')},
      {std::string(121, 'a'), std::string(120, 'a') + "\u2026"},
      {zh120, zh120},
      {zh120 + zh, zh120 + "\u2026"},
      {"a\nb\r\nc", "a b\\r c"},
      {std::string("x\0y\x1b[2J\x7f", 8), "x\\u0000y\\u001b[2J\\u007f"},
      {"tab\there", "tab\\there"},
  };
  for (const Case& c : cases) EXPECT_EQ(commands::log_shorten(c.in), c.out) << c.in;
}

TEST_F(BridgeLog, HotCommandsAreReportedPerWindowOfAMinute) {
  // 29 calls spread over 61 s: the window closes without a line.
  for (int i = 0; i < 29; ++i) {
    commands::rpc_hot_counter("yib_geom");
    base::clock::advance(i == 27 ? 61'000 - 27 * 100 : 100);
  }
  EXPECT_TRUE(lines_.empty());
  // The next window: 30 calls, the 30th at 60 s.
  for (int i = 0; i < 29; ++i) {
    commands::rpc_hot_counter("yib_geom");
    base::clock::advance(i == 28 ? 60'000 - 28 * 100 : 100);
  }
  commands::rpc_hot_counter("display_state");
  commands::rpc_hot_counter("yib_geom");
  EXPECT_EQ(lines_, (std::vector<std::string>{"[host] rpc hot cmd=yib_geom calls=30 window_s=60"}));
  // The closing call was counted in the old window; the next one starts empty.
  base::clock::advance(60'000);
  commands::rpc_hot_counter("yib_geom");
  EXPECT_EQ(lines_.size(), 1u);
}

// Messages that never get a reply: not JSON, or from another origin.
TEST_F(BridgeLog, MessagesWithoutAReply) {
  wv::WebMessageReceivedArgs args;
  args.source = "https://quillmere-pond.example/index.html";
  args.as_json = "not json\n[1700000000] forged " + std::string(200, 'z');
  commands::bridge_on_web_message(wv::WebView{}, args);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("[host] error bridge bad_json err=", 0), 0u) << lines_[0];
  EXPECT_NE(lines_[0].find(" raw=" + commands::log_shorten(args.as_json)), std::string::npos) << lines_[0];
  EXPECT_EQ(lines_[0].find('\n'), std::string::npos);

  args.source = "https://evil.example/";
  args.as_json = R"({"id":"e:1","cmd":"store_read"})";
  commands::bridge_on_web_message(wv::WebView{}, args);
  EXPECT_EQ(lines_.size(), 1u);
}

}  // namespace
