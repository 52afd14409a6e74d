// Contract tests of the process-level services: time conversions, the environment, processes (ours and
// others'), the desktop's process table, system facts, file change watches, COM apartments and UI
// Automation's entry. The same cases run on Linux (the simulation and the POSIX kernel services) and on
// the real Windows backend.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "contract.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/desktop_process.h"
#include "platform/env.h"
#include "platform/file_watch.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/uia.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;

// Adds nothing to ContractTest: it names the suite and is the base ContractFileWatch builds on.
class ContractSystem : public contract::ContractTest {};


TEST_F(ContractSystem, FileTimesAndLocalTime) {
  // The Unix epoch as a Windows FILETIME, counted in 100 ns ticks since 1601.
  EXPECT_EQ(clock::unix_ms_to_filetime(0), 116'444'736'000'000'000);
  const std::int64_t when = 1'720'000'000'123;  // 2024-07-03, mid-year in every time zone
  // The round trip must be exact to the millisecond; the 123 ms part shows that milliseconds
  // survive both conversions.
  EXPECT_EQ(clock::filetime_to_unix_ms(clock::unix_ms_to_filetime(when)), when);
  const clock::LocalTime local = clock::local_time_at(when);
  EXPECT_EQ(local.year, 2024);
  EXPECT_EQ(local.month, 7);
  EXPECT_EQ(local.millisecond, 123);
  EXPECT_GE(clock::local_time().year, 2024);
}

TEST_F(ContractSystem, EnvironmentVariablesSetReadAndRemove) {
  // unique_name("ENV") gives "ENV-<pid>-<n>" and substr(4) drops "ENV-", so the name is e.g.
  // "QUILLMERE_CONTRACT_4321-0", unique per process and call.
  const std::string name = "QUILLMERE_CONTRACT_" + contract::unique_name("ENV").substr(4);
  const std::string value = "C:\\Users\\Zoë 池塘 ";  // non-ASCII, trailing blank kept
  // Checked before setting, so the later Unset result is not a leftover.
  EXPECT_EQ(env::get(name).status, env::GetStatus::Unset);
  ASSERT_TRUE(env::set(name, value));
  const env::GetResult got = env::get(name);
  EXPECT_EQ(got.status, env::GetStatus::Value);
  EXPECT_EQ(got.value, value);
  EXPECT_TRUE(env::holds(name, value));
  EXPECT_FALSE(env::holds(name, "other"));
  const auto all = env::snapshot();
  // The snapshot lists each variable as one "name=value" string.
  EXPECT_NE(std::find(all.begin(), all.end(), name + "=" + value), all.end());
  // An empty name and a name holding '=' are both refused: the second could not be told apart in
  // the "name=value" form above.
  for (const char* bad : {"", "A=B"}) EXPECT_FALSE(env::set(bad, "x")) << '"' << bad << '"';
  ASSERT_TRUE(env::remove(name));
  EXPECT_EQ(env::get(name).status, env::GetStatus::Unset);
  EXPECT_TRUE(env::remove(name)) << "removing an unset variable succeeds";
}

TEST_F(ContractSystem, ThisProcessAndOthersByProcessId) {
  const process::Pid me = process::current_pid();
  auto exe = process::current_exe_path();
  ASSERT_TRUE(exe.has_value()) << exe.error().full_text();
  EXPECT_TRUE(fs::exists(*exe));
  // The image name is only the file name of the executable path, without its folder.
  EXPECT_EQ(process::image_name(me).value(), exe->filename().string());
  const std::int64_t created = process::current_creation_unix_ms().value();
  // The creation time must lie after a fixed floor and no more than 1 s after now, allowing for
  // the two clocks being read apart.
  EXPECT_GT(created, 1'600'000'000'000);
  EXPECT_LE(created, base::clock::unix_ms() + 1'000);
  // Creation time read by pid must agree with the current-process call to within 1 s.
  EXPECT_NEAR(static_cast<double>(process::creation_unix_ms(me).value()), static_cast<double>(created), 1'000.0);
  EXPECT_EQ(process::process_snapshot().count(me), 1u);

  auto handle = process::open_process(me, process::kSynchronize);
  ASSERT_TRUE(handle.has_value()) << handle.error().full_text();
  EXPECT_EQ(process::handle_pid(*handle), me);
  // A zero wait on our own running process can only time out.
  EXPECT_EQ(process::wait_process(*handle, 0).value(), process::WaitOutcome::TimedOut);
  auto query_only = process::open_process(me, process::kProcessQueryLimitedInformation);
  ASSERT_TRUE(query_only.has_value());
  // A handle opened only for limited query may not be waited on: the wait fails with access denied
  // rather than timing out.
  EXPECT_EQ(process::wait_process(*query_only, 0).error().code, kErrorAccessDenied);

  // Pid 0 is treated as no process at all by every call checked here.
  EXPECT_TRUE(process::is_no_such_process(process::open_process(0, process::kSynchronize).error()));
  EXPECT_EQ(process::image_path(0).error().code, kErrorInvalidParameter);
  EXPECT_EQ(process::spawn_detached(exe->parent_path() / "no-such-program.exe", {}).error().code, kErrorFileNotFound);
}

TEST_F(ContractSystem, DesktopProcessTableDescribesThisProcess) {
  const std::uint32_t me = process::current_pid();
  auto entries = desktop_process::snapshot();
  ASSERT_TRUE(entries.has_value()) << entries.error().full_text();
  // The table's entry for this process, found by pid.
  auto mine = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.pid == me; });
  ASSERT_NE(mine, entries->end());
  auto path = desktop_process::image_path(me);
  ASSERT_TRUE(path.has_value()) << path.error().full_text();
  // The table holds only the executable's file name, so the full image path must end with it.
  EXPECT_TRUE(path->ends_with(mine->exe)) << *path << " / " << mine->exe;
  // A buffer of 4 units cannot hold the image path, so the call fails rather than cutting the
  // path.
  EXPECT_EQ(desktop_process::image_path(me, 4).error().code, kErrorInsufficientBuffer);
  EXPECT_EQ(desktop_process::image_path(0).error().code, kErrorInvalidParameter);
  EXPECT_EQ(desktop_process::creation_filetime(0).error().code, kErrorInvalidParameter);
  const std::uint64_t created = desktop_process::creation_filetime(me).value();
  // Compared with the FILETIME of the same floor used in ThisProcessAndOthersByProcessId.
  EXPECT_GT(created, static_cast<std::uint64_t>(clock::unix_ms_to_filetime(1'600'000'000'000)));
  // A file that is not there gives a size of 0, not an error.
  EXPECT_EQ(desktop_process::file_version_info_size("Z:\\no\\such\\file.exe"), 0u);
}

TEST_F(ContractSystem, UserAndFolders) {
  auto sid = system::user_sid_string();
  ASSERT_TRUE(sid.has_value()) << sid.error().full_text();
  EXPECT_TRUE(sid->starts_with("S-1-5-")) << *sid;
  // The process's token names the same user as the one the program runs as.
  EXPECT_EQ(system::process_user_sid_string(process::current_pid()).value(), *sid);
  EXPECT_EQ(system::process_user_sid_string(0).error().code, kErrorInvalidParameter);
  EXPECT_TRUE(system::windows_dir().is_absolute());
  EXPECT_FALSE(system::temp_dir().empty());
  EXPECT_NE(system::user_default_ui_language(), 0u);
}

// Polls `done` every 10 ms for at most 10 s of real time: the watch's thread lives outside the test's clock.
bool within_10s(const std::function<bool()>& done) {
  // The deadline is fixed once on the real clock.
  const std::int64_t deadline = base::clock::real_steady_ms() + 10'000;
  while (!done() && base::clock::real_steady_ms() < deadline) base::clock::sleep_ms(10);
  // `done` is read once more after the loop, so a condition met right at the deadline still
  // counts.
  return done();
}

class ContractFileWatch : public ContractSystem {
 protected:
  void SetUp() override {
    ContractSystem::SetUp();
    // Each case watches its own empty folder under the temporary directory.
    folder_ = fs::temp_directory_path() / contract::unique_name("quillmere-watch");
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The error_code overload keeps TearDown from throwing when the case has already removed the
    // folder, as EndsWithItsFolder does.
    std::error_code ec;
    fs::remove_all(folder_, ec);
    ContractSystem::TearDown();
  }
  fs::path folder_;
};

TEST_F(ContractFileWatch, ReportsTheFilesWrites) {
  // Watching inside a folder that is not there fails at once and gives no watch.
  EXPECT_FALSE(watch_file_changes(folder_ / "missing", "a.req", [] {}).has_value());
  std::atomic<int> calls{0};
  // The callback runs on the watch's own thread, so the count is atomic.
  auto watch = watch_file_changes(folder_, "a.req", [&] { calls.fetch_add(1); });
  ASSERT_TRUE(watch.has_value()) << watch.error().full_text();
  EXPECT_TRUE(watch->live());
  // The temporary stream is closed at the end of the statement, so the write is complete before
  // the wait.
  std::ofstream(folder_ / "a.req") << "1";
  EXPECT_TRUE(within_10s([&] { return calls.load() >= 1; })) << "a write of the file is reported";
  // The watch may also wake for the folder's other files (Windows reports any of them): callers read the
  // file to see whether it changed, so only the file's own change is asserted.
  EXPECT_TRUE(watch->live());
}

TEST_F(ContractFileWatch, EndsWithItsFolder) {
  CONTRACT_SKIP_ON_WINE(contract::WineGap::WatchedFolderRemoval);
  std::atomic<int> calls{0};
  auto watch = watch_file_changes(folder_, "a.req", [&] { calls.fetch_add(1); });
  ASSERT_TRUE(watch.has_value()) << watch.error().full_text();
  // The folder goes while the watch is still open on it.
  fs::remove_all(folder_);
  EXPECT_TRUE(within_10s([&] { return !watch->live(); })) << "the watch ends with its folder";
  EXPECT_GE(calls.load(), 1) << "and says so once more";
}

TEST_F(ContractSystem, UiAutomationNeedsAnApartment) {
  // The lambda never initializes COM on its thread, so creating the automation object must fail
  // with CO_E_NOTINITIALIZED.
  const std::uint32_t hr = contract::on_other_thread([] {
    auto automation = uia::create_automation();
    // 0 stands for success, so an unexpected success shows as a mismatch with the expected code.
    return automation ? 0u : automation.error().code;
  });
  EXPECT_EQ(hr, uia::kHrCoENotInitialized);
}

TEST_F(ContractSystem, UiAutomationInAnApartmentGivesItsControlView) {
  CONTRACT_SKIP_ON_WINE(contract::WineGap::UiAutomation);
  struct Seen {
    std::string created, walker;
  };
  // The outcomes come back as texts so that a failure's full text appears in the expectation
  // output; an empty text means success.
  const Seen seen = contract::on_other_thread([] {
    Seen s;
    (void)co_initialize_ex(Apartment::MultiThreaded);
    auto automation = uia::create_automation();
    if (!automation) {
      s.created = automation.error().full_text();
    } else {
      auto walker = uia::control_view_walker(*automation);
      // Three outcomes: the error text, "no walker" for an empty result, or "" for a walker.
      s.walker = !walker ? walker.error().full_text() : *walker ? "" : "no walker";
    }
    // Uninitialized on the same thread that initialized, before the thread ends.
    co_uninitialize();
    return s;
  });
  EXPECT_EQ(seen.created, "");
  EXPECT_EQ(seen.walker, "");
}

TEST_F(ContractSystem, ComApartmentsPerThread) {
  struct Seen {
    std::uint32_t first, again, other;
  };
  const Seen seen = contract::on_other_thread([] {
    Seen s{};
    // The first initialize gives S_OK and the same mode again gives S_FALSE; asking for another
    // mode gives RPC_E_CHANGED_MODE.
    s.first = co_initialize_ex(Apartment::SingleThreaded);
    s.again = co_initialize_ex(Apartment::SingleThreaded);
    s.other = co_initialize_ex(Apartment::MultiThreaded);
    // Each successful initialize, S_OK or S_FALSE, needs its own uninitialize; the changed-mode
    // failure adds none.
    co_uninitialize();
    co_uninitialize();
    co_uninitialize();  // one more than it has: nothing happens
    return s;
  });
  EXPECT_EQ(seen.first, kHrSOk);
  EXPECT_EQ(seen.again, kHrSFalse);
  EXPECT_EQ(seen.other, kHrRpcEChangedMode);
}

}  // namespace
