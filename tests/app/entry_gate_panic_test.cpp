// The gate's reading of CreateMutexW, the show-editor hand-off, and the panic hook.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <source_location>
#include <fstream>
#include <string>
#include <vector>

#include "core/attach_log.h"
#include "app/panic_hook.h"
#include "app/single_instance.h"
#include "base/clock.h"
#include "base/fatal.h"
#include "base/fs.h"
#include "base/thread.h"
#include "platform/env.h"
#include "platform/posix_peer.h"
#include "platform/process.h"

namespace {

namespace stdfs = std::filesystem;
namespace kobj = platform::kobj;

class ProfileFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = stdfs::temp_directory_path() /
               ("yib-gate-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(profile_);
    stdfs::create_directories(profile_);
    platform::env::set("USERPROFILE", profile_.string());
  }
  void TearDown() override { stdfs::remove_all(profile_); }
  stdfs::path data() const { return profile_ / ".quillmere"; }
  stdfs::path profile_;
};

TEST(Gate, VerdictOfTheMutexCreation) {
  auto made = [](bool existed) -> platform::SysResult<kobj::CreatedMutex> {
    return kobj::CreatedMutex{kobj::MutexHandle{}, existed};
  };
  auto failed = [](std::uint32_t code) -> platform::SysResult<kobj::CreatedMutex> {
    return platform::sys_error("CreateMutexW", code);
  };
  EXPECT_EQ(app::gate_verdict(made(false)), app::GateVerdict::Instance);
  EXPECT_EQ(app::gate_verdict(made(true)), app::GateVerdict::Duplicate);
  EXPECT_EQ(app::gate_verdict(failed(platform::kErrorAccessDenied)), app::GateVerdict::Duplicate);
  EXPECT_EQ(app::gate_verdict(failed(platform::kobj::kErrorBusy)), app::GateVerdict::Duplicate);
  EXPECT_EQ(app::gate_verdict(failed(platform::kErrorInvalidParameter)), app::GateVerdict::NoGate);
  EXPECT_EQ(app::gate_verdict(failed(platform::kErrorNotEnoughMemory)), app::GateVerdict::NoGate);
}

// A self-restart's predecessor holds the gate until it ends. Any launch meanwhile is a duplicate; its
// successor waits for that end and then takes the gate.
TEST_F(ProfileFolder, ARestartsSuccessorWaitsForItsPredecessorToEndAndTakesTheGate) {
  posix_test::RuntimeDirScope runtime;
  const std::string ready = posix_test::unique_name("ready");
  auto event = kobj::create_named_event(ready, false);
  ASSERT_TRUE(event.has_value());
  auto pid = platform::process::spawn_detached(posix_test::peer_path(),
                                               {"hold-mutex", std::string(app::kInstanceMutexName), ready});
  ASSERT_TRUE(pid.has_value());
  posix_test::PeerScope peer(*pid);
  ASSERT_TRUE(kobj::wait_event(event->handle, 10'000).value_or(false)) << "the peer never took the gate";

  EXPECT_EQ(app::run_single_instance_gate({"quillmere", "--autostart"}), 0);
  (void)app::take_instance_mutex_handle();

  ASSERT_TRUE(platform::env::set(app::kRestartPredecessorVariable, std::to_string(*pid)));
  auto gate = std::async(std::launch::async, [] { return app::run_single_instance_gate({"quillmere", "--autostart"}); });
  EXPECT_EQ(gate.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "did not wait";
  peer.kill();
  EXPECT_EQ(gate.get(), std::nullopt);
  EXPECT_FALSE(platform::env::get_value(app::kRestartPredecessorVariable).has_value());
  EXPECT_TRUE(app::take_instance_mutex_handle().has_value());
}

// A successor that was handed the gate takes it up instead of making it: the name stays taken all along, so
// a launch meanwhile is a duplicate, and start-up still waits for the predecessor to end.
TEST_F(ProfileFolder, ARestartsSuccessorAdoptsTheGateItWasHanded) {
  posix_test::RuntimeDirScope runtime;
  auto pid = platform::process::spawn_detached(posix_test::peer_path(), {"sleep", "60000"});
  ASSERT_TRUE(pid.has_value());
  posix_test::PeerScope predecessor(*pid);
  auto gate = kobj::create_named_mutex(app::kInstanceMutexName, true);
  ASSERT_TRUE(gate.has_value() && !gate->already_existed);
  // A second descriptor of the same open file description: what a started program inherits.
  const int handed = ::fcntl(static_cast<int>(kobj::mutex_native_handle(gate->handle)), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(handed, 0);
  gate->handle.reset();  // the predecessor lets go once its successor runs

  ASSERT_TRUE(platform::env::set(app::kRestartPredecessorVariable, std::to_string(*pid)));
  ASSERT_TRUE(platform::env::set(app::kRestartGateVariable, std::to_string(handed)));
  auto run = std::async(std::launch::async, [] { return app::run_single_instance_gate({"quillmere", "--autostart"}); });
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "did not wait";
  const std::string name(app::kInstanceMutexName);
  EXPECT_EQ(platform::process::spawn_and_wait(posix_test::peer_path(), {"try-mutex", name}).value_or(0), 183u);
  predecessor.kill();
  EXPECT_EQ(run.get(), std::nullopt);
  EXPECT_FALSE(platform::env::get_value(app::kRestartPredecessorVariable).has_value());
  EXPECT_FALSE(platform::env::get_value(app::kRestartGateVariable).has_value());
  auto kept = app::take_instance_mutex_handle();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kobj::mutex_native_handle(*kept), static_cast<std::uintptr_t>(handed));
  kept.reset();
  EXPECT_EQ(platform::process::spawn_and_wait(posix_test::peer_path(), {"try-mutex", name}).value_or(183), 0u);
}

// A handed value that is no handle of the gate here (another descriptor, or garbage) is left alone: the
// successor makes the gate itself, as one that was handed nothing does.
TEST_F(ProfileFolder, AHandedValueThatIsNoGateHandleFallsBackToMakingTheGate) {
  posix_test::RuntimeDirScope runtime;
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  for (const std::string& value : {std::to_string(other), std::string("12x"), std::string("99999")}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(platform::env::set(app::kRestartGateVariable, value));
    EXPECT_EQ(app::run_single_instance_gate({"quillmere", "--autostart"}), std::nullopt);
    EXPECT_FALSE(platform::env::get_value(app::kRestartGateVariable).has_value());
    auto kept = app::take_instance_mutex_handle();
    ASSERT_TRUE(kept.has_value());
    EXPECT_NE(kobj::mutex_native_handle(*kept), static_cast<std::uintptr_t>(other));
  }
  EXPECT_GE(::fcntl(other, F_GETFD), 0) << "the unrelated descriptor was closed";
  ::close(other);
}

TEST_F(ProfileFolder, RequestWritesTheUnixMillisecondsAndCreatesTheFolder) {
  base::clock::install_virtual(1'800'000'000'123);
  app::request_show_editor();
  EXPECT_EQ(base::fs::read_file(data() / "show-editor.req").value_or(""), "1800000000123");
  base::clock::advance(5);
  app::request_show_editor();  // replaces the whole content
  EXPECT_EQ(base::fs::read_file(data() / "show-editor.req").value_or(""), "1800000000128");

  platform::env::remove("USERPROFILE");
  stdfs::remove_all(data());
  app::request_show_editor();
  EXPECT_FALSE(stdfs::exists(data()));
}

// The watcher acts on a change of the bytes only: the content at its start is no request, a deleted file
// changes nothing, and the same bytes written again after a deletion are no request either.
TEST_F(ProfileFolder, WatcherSeesOnlyChangedBytes) {
  stdfs::create_directories(data());
  const stdfs::path req = data() / "show-editor.req";
  std::ofstream(req) << "1700000000000";
  app::ShowEditorWatch watch = app::begin_show_editor_watch(data());
  struct Step {
    const char* content;  // nullptr: the file is deleted
    bool request;
  };
  const Step steps[] = {
      {"1700000000000", false}, {"1700000000001", true}, {"1700000000001", false}, {nullptr, false},
      {"1700000000001", false}, {"17000000000011", true}, {"", true},
  };
  for (const Step& s : steps) {
    if (s.content) {
      std::ofstream(req, std::ios::trunc) << s.content;
    } else {
      stdfs::remove(req);
    }
    EXPECT_EQ(app::show_editor_watch_step(watch), s.request) << (s.content ? s.content : "<deleted>");
  }

  // A huge file of that name is no request and is never read whole; the next real request still counts.
  std::ofstream(req, std::ios::trunc) << std::string(8u << 20, '7');
  EXPECT_FALSE(app::show_editor_watch_step(watch));
  std::ofstream(req, std::ios::trunc) << "1700000000002";
  EXPECT_TRUE(app::show_editor_watch_step(watch));

  app::ShowEditorWatch fresh = app::begin_show_editor_watch(profile_ / "missing");
  EXPECT_EQ(fresh.baseline, "");
  EXPECT_FALSE(app::show_editor_watch_step(fresh));
}

// ---- the panic hook ----

class PanicHookTest : public ProfileFolder {
 protected:
  void SetUp() override {
    ProfileFolder::SetUp();
    saved_ = base::exchange_panic_hook([this](const base::PanicInfo& info) {
      std::lock_guard<std::mutex> lk(mu_);
      previous_.push_back(std::string(info.thread_name) + "|" + std::string(info.message));
    });
    app::install_panic_hook();
  }
  void TearDown() override {
    base::set_panic_hook(saved_);
    ProfileFolder::TearDown();
  }
  // Runs `body` on a thread of its own; answers what the hook wrote to standard error.
  std::string fail_on_thread(std::function<void()> body) {
    ::testing::internal::CaptureStderr();
    auto t = base::spawn("yib-panicky", [body = std::move(body)] { body(); });
    EXPECT_TRUE(t.has_value());
    EXPECT_FALSE(t->join());
    return ::testing::internal::GetCapturedStderr();
  }
  std::function<void(const base::PanicInfo&)> saved_;
  std::mutex mu_;
  std::vector<std::string> previous_;
};

TEST_F(PanicHookTest, FatalErrorOnAThreadReachesTheLogFileStandardErrorAndTheEarlierHook) {
  stdfs::create_directories(data());
  std::ofstream(data() / "attach.log") << "[1] earlier line\n";
  const std::source_location where = std::source_location::current();
  const std::string err = fail_on_thread([&] { base::fatal("the pond sank", where); });
  const std::string location =
      std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
  const std::string report = "【panic】" + location + " :: panicked at " + location + ":\nthe pond sank\n";
  EXPECT_EQ(base::fs::read_file(data() / "attach.log").value_or(""), "[1] earlier line\n" + report);
  EXPECT_EQ(err, report);
  EXPECT_EQ(previous_, std::vector<std::string>{"yib-panicky|the pond sank"});
}

TEST_F(PanicHookTest, FailureWithoutLocationOrTextAndWithoutDataFolder) {
  // No data folder: the hook creates nothing, standard error and the earlier hook still run.
  const std::string err1 = fail_on_thread([] { throw std::runtime_error("plain exception"); });
  EXPECT_EQ(err1, "【panic】(未知位置) :: panicked at (未知位置):\nplain exception\n");
  EXPECT_FALSE(stdfs::exists(data()));

  stdfs::create_directories(data());
  const std::string err2 = fail_on_thread([] { throw 42; });
  EXPECT_EQ(err2, "【panic】(未知位置) :: panicked at (未知位置)\n");
  EXPECT_EQ(base::fs::read_file(data() / "attach.log").value_or(""), err2);
  EXPECT_EQ(previous_.size(), 2u);
}

// The report goes to the data folder's attach.log even while the attach log writes to its fallback file.
TEST_F(PanicHookTest, ReportIgnoresTheAttachLogsFallback) {
  app::reset_attach_log_for_testing();
  app::set_echo_sink_for_testing([](std::string_view) {});
  app::open_attach_log(data());
  app::set_append_fault_for_testing([](const stdfs::path&) -> std::optional<base::fs::IoError> {
    return base::fs::IoError{"PermissionDenied", 13, "Permission denied"};
  });
  app::attach_log("moves the log to the fallback");
  app::set_append_fault_for_testing({});
  ASSERT_NE(app::log_path(), std::optional<stdfs::path>(data() / "attach.log"));
  (void)fail_on_thread([] { base::fatal("after the fallback"); });
  EXPECT_NE(base::fs::read_file(data() / "attach.log").value_or("").find("after the fallback\n"), std::string::npos);
  app::set_echo_sink_for_testing({});
  app::reset_attach_log_for_testing();
}

}  // namespace
