// The read-only client of the outside organizer: the protocol's checks as a table, then the client thread
// against a real second process serving the real named pipe: connecting, status and fence rectangles, a
// fence event, the server going away and a new one coming, an over-long line, and servers that are not to
// be trusted (another user, an untrusted folder, another image name).
#include "organizer/corvane.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/thread.h"
#include "core/attach_log.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/posix_peer.h"

namespace {

namespace stdfs = std::filesystem;
using organizer::CorvaneRect;
using organizer::FenceRecord;

// Renders a decoded line as "ok" plus compact JSON, or "error" plus the message, so table rows
// compare as plain strings.
std::string decoded(std::string_view line) {
  auto v = organizer::decode_corvane_line(line);
  return v ? "ok " + json::write_compact(*v) : "error " + v.error();
}

// Text that is not JSON becomes a null value and so yields the list error. Each fence prints as
// "id:x,y,w,h", with ":up" when rolled up, ended by ';'.
std::string fences_of(std::string_view text) {
  auto parsed = organizer::parse_corvane_fences(json::parse(text).value_or(json::Value()));
  if (!parsed) return "error " + parsed.error();
  std::string out;
  for (const FenceRecord& f : *parsed) {
    out += fmt::format("{}:{},{},{},{}{};", f.id, f.rect.x, f.rect.y, f.rect.w, f.rect.h, f.rolled_up ? ":up" : "");
  }
  return out;
}

TEST(CorvaneProtocol, RequestsAreReadOnly) {
  // Request lines are compact JSON with sorted keys, protocol 1 and timeoutMs 500. A subscribe
  // adds the three fence events, and a write method is refused before any line is built.
  EXPECT_EQ(organizer::corvane_request_line("status.get").value(), R"({"method":"status.get","protocol":1,"timeoutMs":500})");
  EXPECT_EQ(organizer::corvane_request_line("events.subscribe").value(),
            R"({"method":"events.subscribe","params":{"events":["fence.created","fence.deleted","fence.changed"]},)"
            R"("protocol":1,"timeoutMs":500})");
  EXPECT_EQ(organizer::corvane_request_line("fences.delete").error(), "read-only method required");
}

TEST(CorvaneProtocol, LinesStatusAndFences) {
  // A reply needs ok true together with a result, and null counts as a result. Ok false reports
  // its code, a line without ok (an event or an array) is invalid_response, and trailing text
  // after the JSON is invalid.
  const std::pair<const char*, const char*> lines[] = {
      {R"({"ok":true,"result":null})", "ok null"},
      {R"({"ok":true})", "error pipe response missing result"},
      {R"({"ok":false,"error":{"code":"busy"}})", "error Corvane request rejected: busy"},
      {R"({"event":"fence.changed"})", "error Corvane request rejected: invalid_response"},
      {R"([1])", "error Corvane request rejected: invalid_response"},
      {R"({"ok":true,"result":1} x)", "error invalid pipe JSON"},
  };
  // In the next check, 300 letters followed by an escaped newline come out as the first 64
  // letters.
  for (const auto& [line, want] : lines) EXPECT_EQ(decoded(line), want) << line;
  // A refusal code is cut to 64 printable bytes before it reaches the log or the export.
  EXPECT_EQ(decoded(R"({"ok":false,"error":{"code":")" + std::string(300, 'c') + "\\n\"}}"),
            "error Corvane request rejected: " + std::string(64, 'c'));

  auto status = [](std::string_view text) {
    // The expected pid is 42. A string, 42.0, 4.2e1, −42, protocol 2 or a non-object all fail with
    // the same message. An appVersion of 65 characters is dropped to none rather than failing the
    // status.
    auto v = organizer::check_corvane_status(json::parse(text).value_or(json::Value()), 42);
    return v ? "ok " + v->value_or("<none>") : "error " + v.error();
  };
  EXPECT_EQ(status(R"({"protocol":1,"pid":42,"appVersion":"3.2.1"})"), "ok 3.2.1");
  EXPECT_EQ(status(R"({"protocol":1,"pid":42})"), "ok <none>");
  EXPECT_EQ(status(R"({"protocol":1,"pid":42,"appVersion":")" + std::string(65, 'v') + "\"}"), "ok <none>");
  for (std::string_view bad : {R"({"protocol":1,"pid":"42"})", R"({"protocol":1,"pid":42.0})", R"({"protocol":1,"pid":4.2e1})",
                               R"({"protocol":2,"pid":42})", R"({"protocol":1,"pid":-42})", "[]"}) {
    EXPECT_EQ(status(bad), "error unsupported protocol or process mismatch") << bad;
  }

  // A rectangle may be an array or an object, and extra keys such as z are ignored. Ids of 128
  // characters pass and 129 fail. A non-boolean rolledUp reads as not rolled up. Width 0, or x at
  // the largest 32-bit signed value, fails as bounds.
  const std::string ok_fence = R"({"id":"a","monitorConnected":true,"windowRect":[10,20,30,40]})";
  std::string many = "[";
  // Builds a list of 513 empty objects, which is refused as too many fences.
  for (int i = 0; i < 513; ++i) many += std::string(i ? "," : "") + "{}";
  const std::pair<std::string, std::string> fences[] = {
      {"[" + ok_fence + R"(,{"id":"b","monitorConnected":true,"windowRect":{"x":10,"y":20,"w":30,"h":40,"z":1},"rolledUp":true}])",
       "a:10,20,30,40;b:10,20,30,40:up;"},
      // Skipped whatever their id: another monitor, a tab host (false included), no rectangle.
      {R"([{"id":"","monitorConnected":false,"windowRect":[1,1,1,1]},{"id":"","monitorConnected":true,"tabHost":false,"windowRect":[1,1,1,1]},{"id":7,"monitorConnected":true,"windowRect":null}])",
       ""},
      {R"([{"id":")" + std::string(128, 'i') + R"(","monitorConnected":true,"windowRect":[1,1,1,1],"rolledUp":"yes"}])",
       std::string(128, 'i') + ":1,1,1,1;"},
      {R"([{"id":")" + std::string(129, 'i') + R"(","monitorConnected":true,"windowRect":[1,1,1,1]}])", "error invalid fence id"},
      {R"([{"id":"a","monitorConnected":true,"windowRect":[1,1,1]}])", "error invalid rectangle"},
      {R"([{"id":"a","monitorConnected":true,"windowRect":[1,1,1.5,1]}])", "error invalid rectangle"},
      {R"([{"id":"a","monitorConnected":true,"windowRect":{"x":1,"y":1,"w":1}}])", "error invalid rectangle"},
      {R"([{"id":"a","monitorConnected":true,"windowRect":[1,1,0,1]}])", "error invalid rectangle bounds"},
      {R"([{"id":"a","monitorConnected":true,"windowRect":[2147483647,1,1,1]}])", "error invalid rectangle bounds"},
      {many + "]", "error too many fences"},
      {R"({"fences":[]})", "error invalid fences list"},
  };
  for (const auto& [text, want] : fences) EXPECT_EQ(fences_of(text), want) << text.substr(0, 120);
}

// ---- against a real server process ----

class CorvaneClientTest : public ::testing::Test {
 protected:
  // Points ProgramFiles at root_/pf, so the copy in pf/Corvane is the trusted image and the copy
  // in elsewhere is not. The log sink keeps only "corvane connected=" lines, and the client thread
  // runs until stop_ is set.
  void SetUp() override {
    // The real clock: the server is a real process, and the other tests of this program need the real clock,
    // which a virtual one installed here would replace for the rest of the run.
    app::reset_attach_log_for_testing();
    app::set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(log_mu_);
      // Whatever precedes the marker is dropped and line endings are trimmed, so log() compares
      // against exact text.
      if (const auto at = line.find("corvane connected="); at != std::string_view::npos) {
        std::string_view kept = line.substr(at);
        while (kept.ends_with('\n') || kept.ends_with('\r')) kept.remove_suffix(1);
        log_.emplace_back(kept);
      }
    });
    organizer::reset_corvane_status_for_testing();
    root_ = runtime_.dir() / "t";
    stdfs::create_directories(root_ / "pf" / "Corvane");
    stdfs::create_directories(root_ / "elsewhere");
    stdfs::create_directories(root_ / "ctl");
    stdfs::permissions(root_, stdfs::perms::all);
    stdfs::permissions(runtime_.dir(), stdfs::perms::all);
    stdfs::permissions(root_ / "ctl", stdfs::perms::all);
    const stdfs::path built = stdfs::path(YIB_BINARY_DIR) / "corvane_test_server";
    stdfs::copy_file(built, trusted(), stdfs::copy_options::overwrite_existing);
    stdfs::copy_file(built, root_ / "elsewhere" / "corvane.exe", stdfs::copy_options::overwrite_existing);
    previous_pf_ = platform::env::get_value("ProgramFiles");
    platform::env::set("ProgramFiles", (root_ / "pf").string());
    pipe_ = organizer::corvane_pipe_name().value_or("");
    // An empty pipe name stops the test before the client thread starts.
    ASSERT_FALSE(pipe_.empty());
    // done_ is set only after the client loop returns, which TearDown relies on.
    client_ = *base::spawn("corvane-client", [this] {
      organizer::run_corvane_client_for_testing([this] { return stop_.load(); });
      done_.store(true);
    });
  }
  void TearDown() override {
    stop_.store(true);
    // The client may be in a pipe wait of up to 1.2 s.
    for (int i = 0; i < 600 && !done_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done_.load());
    if (done_.load()) {
      EXPECT_TRUE(client_.join());
    }
    servers_.clear();
    // Restores ProgramFiles to its earlier value, or removes it if it was unset.
    if (previous_pf_) {
      platform::env::set("ProgramFiles", *previous_pf_);
    } else {
      platform::env::remove("ProgramFiles");
    }
    app::set_echo_sink_for_testing({});
  }

  stdfs::path trusted() const { return root_ / "pf" / "Corvane" / "corvane.exe"; }

  // Starts a server and waits (real time, bounded) until it serves: its process id.
  std::uint32_t serve(const stdfs::path& exe, std::vector<std::string> flags = {}) {
    // Removes the old ready marker, so the wait below sees only this server's marker. The server
    // gets the pipe name and the control folder, then any flags.
    stdfs::remove(root_ / "ctl" / "ready");
    std::vector<std::string> args{pipe_, (root_ / "ctl").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    auto pid = platform::process::spawn_detached(exe, args);
    EXPECT_TRUE(pid.has_value());
    if (!pid) return 0;
    servers_.push_back(std::make_unique<posix_test::PeerScope>(*pid));
    for (int i = 0; i < 500 && !stdfs::exists(root_ / "ctl" / "ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stdfs::exists(root_ / "ctl" / "ready")) << "the server never served the pipe";
    return *pid;
  }

  // Lets the client run its 100 ms cycles until `done` holds, at most `limit_ms`.
  bool cycles_until(const std::function<bool(const organizer::CorvaneStatus&)>& done, std::int64_t limit_ms = 10'000) {
    // Checks every 100 ms until t passes limit_ms. A 10'000 ms limit gives 101 checks, and a
    // missing status counts as the default one.
    for (std::int64_t t = 0; t <= limit_ms; t += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (done(organizer::corvane_status().value_or(organizer::CorvaneStatus{}))) return true;
    }
    return false;
  }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lk(log_mu_);
    return log_;
  }

  posix_test::RuntimeDirScope runtime_;
  stdfs::path root_;
  std::string pipe_;
  std::optional<std::string> previous_pf_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  base::JoinHandle client_;
  std::vector<std::unique_ptr<posix_test::PeerScope>> servers_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(CorvaneClientTest, ConnectsReadsFencesFollowsEventsAndReconnects) {
  // Nobody serves yet: the status keeps its first values and nothing is logged.
  EXPECT_FALSE(cycles_until([](const auto& s) { return s.pid.has_value(); }, 3000));
  EXPECT_TRUE(log().empty());

  // The fence list is written before the server starts, so its first answer already holds f1.
  std::ofstream(root_ / "ctl" / "fences.json")
      << R"([{"id":"f1","monitorConnected":true,"windowRect":{"x":-300,"y":40,"w":280,"h":400},"rolledUp":true}])";
  const std::uint32_t first = serve(trusted());
  ASSERT_TRUE(cycles_until([](const auto& s) { return s.connected; })) << "never connected";
  auto status = *organizer::corvane_status();
  EXPECT_EQ(status.pid, first);
  EXPECT_EQ(status.version.value_or(""), "3.2.1");
  ASSERT_EQ(status.fences.size(), 1u);
  EXPECT_EQ(status.fences[0], (FenceRecord{"f1", CorvaneRect{-300, 40, 280, 400}, true}));
  EXPECT_EQ(organizer::corvane_server_pid(), first);
  // Two lines are logged: the pid is known first with connected=false, and connected=true follows.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       fmt::format("corvane connected=false pid=Some({}) error=None", first),
                       fmt::format("corvane connected=true pid=Some({}) error=None", first)}));
  // The exported status has sorted keys, a null error and rolled_up in snake case.
  EXPECT_EQ(json::write_compact(organizer::corvane_status_json(status)),
            fmt::format(R"({{"connected":true,"error":null,"fences":[{{"id":"f1","rect":{{"h":400,"w":280,"x":-300,)"
                        R"("y":40}},"rolled_up":true}}],"pid":{},"version":"3.2.1"}})",
                        first));

  // A fence event brings the next query forward: the new list is there within a few cycles.
  std::ofstream(root_ / "ctl" / "fences.json") << "[]";
  // The event file makes the server send a fence event. The 1000 ms limit shows the client queried
  // again within about ten cycles.
  std::ofstream(root_ / "ctl" / "event") << "1";
  EXPECT_TRUE(cycles_until([](const auto& s) { return s.fences.empty(); }, 1000));

  // The server goes away, a new one comes: the new pid, connected again.
  servers_.back()->kill();
  ASSERT_TRUE(cycles_until([&](const auto& s) { return s.pid != first; }));
  const std::uint32_t second = serve(trusted());
  ASSERT_TRUE(cycles_until([&](const auto& s) { return s.connected && s.pid == second; }));
}

TEST_F(CorvaneClientTest, AnOverLongLineFailsThePairWithABoundedError) {
  // The "long" flag makes the server send an over-long line. The pid stays known, but the pair is
  // not connected and no version is read.
  const std::uint32_t pid = serve(trusted(), {"long"});
  ASSERT_TRUE(cycles_until([](const auto& s) { return s.error.has_value(); }));
  const auto status = *organizer::corvane_status();
  EXPECT_EQ(status.pid, pid);
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.error.value_or(""), "pipe frame too large");
  EXPECT_FALSE(status.version.has_value());
}

TEST_F(CorvaneClientTest, ServersThatAreNotTrustedAreNoServer) {
  (void)serve(root_ / "elsewhere" / "corvane.exe");
  // The same program in a folder outside ProgramFiles/Corvane is never taken as a server within
  // 3000 ms.
  EXPECT_FALSE(cycles_until([](const auto& s) { return s.pid.has_value(); }, 3000)) << "an untrusted folder";
  servers_.clear();

  (void)serve(stdfs::path(YIB_BINARY_DIR) / "corvane_test_server");
  // The built program under its own file name, not corvane.exe, is also never taken.
  EXPECT_FALSE(cycles_until([](const auto& s) { return s.pid.has_value(); }, 3000)) << "another image name";
  servers_.clear();

  // Starting the "nobody" server requires root, so the last case is skipped without it.
  if (::geteuid() != 0) GTEST_SKIP() << "starting a server as another user needs root on the POSIX backend";
  (void)serve(trusted(), {"nobody"});
  EXPECT_FALSE(cycles_until([](const auto& s) { return s.pid.has_value(); }, 3000)) << "another user";
  // None of the refused servers produced a connection log line.
  EXPECT_TRUE(log().empty());
}

}  // namespace
