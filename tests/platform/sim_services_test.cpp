// The simulated shell's services: COM apartments, UI Automation chains with failures and latency, the
// desktop process table and version resources, ShellExecuteW, the file operation with its elevation
// prompt, and notifications with unusual codes.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

#include "platform/com.h"
#include "platform/desktop_process.h"
#include "platform/shell.h"
#include "platform/sim/process_control.h"
#include "platform/sim/record_log.h"
#include "platform/sim/shell_control.h"
#include "platform/sim/uia_control.h"
#include "platform/uia.h"
#include "sim_fixture.h"

namespace {

using namespace simtest;

class SimServicesTest : public SimTest {};

TEST_F(SimServicesTest, ComApartments) {
  // Runs on its own thread so its apartment calls do not affect the test thread's COM state.
  auto result = base::spawn("com", [] {
    EXPECT_EQ(co_initialize_ex(Apartment::MultiThreaded), kHrSOk);
    // The second initialization in the same mode returns kHrSFalse, and asking for the other mode
    // returns kHrRpcEChangedMode.
    EXPECT_EQ(co_initialize_ex(Apartment::MultiThreaded), kHrSFalse);
    EXPECT_EQ(co_initialize_ex(Apartment::SingleThreaded), kHrRpcEChangedMode);
    co_uninitialize();
    // Two uninitializations balance the two successful initializations, after which automation
    // cannot be created.
    co_uninitialize();
    EXPECT_EQ(uia::create_automation().error().code, uia::kHrCoENotInitialized);
    EXPECT_EQ(co_initialize_ex(Apartment::SingleThreaded), kHrSOk);
    co_uninitialize();
    sim::fail_call("CoInitializeEx", kHrEFail);
    EXPECT_EQ(co_initialize_ex(Apartment::MultiThreaded), kHrEFail);
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->join());
}

// Walks the chain at a point the way an automation client does: the types and classes met, up to 16.
struct Walk {
  std::vector<int> types;
  std::vector<std::string> classes;
  // Empty when the walk did not fail.
  std::string error;  // the failing call
  // Set when no element was found at the point.
  bool no_element = false;
  // Set when the parent chain ended within the 16 steps.
  bool ended_at_root = false;
};
// Returns early with the name of the failing call, keeping whatever types and classes were
// collected before the failure.
Walk walk(uia::Automation a, Point p) {
  Walk w;
  auto failed = [&](const std::string& call) {
    w.error = call;
    return w;
  };
  auto e = uia::element_from_point(a, p);
  if (!e) return failed(e.error().call);
  if (!*e) {
    w.no_element = true;
    return w;
  }
  auto walker = uia::control_view_walker(a);
  // A missing walker and a failed lookup are both reported as "walker".
  if (!walker || !*walker) return failed("walker");
  std::optional<uia::Element> cur = **e;
  // The cap of 16 stops the walk on a chain with no end; ended_at_root stays false if it is
  // reached.
  for (int i = 0; i < 16 && cur; ++i) {
    auto t = uia::current_control_type(*cur);
    if (!t) return failed(t.error().call);
    w.types.push_back(*t);
    auto c = uia::current_class_name(*cur);
    if (!c) return failed(c.error().call);
    w.classes.push_back(*c);
    auto parent = uia::parent_element(**walker, *cur);
    if (!parent) return failed(parent.error().call);
    cur = *parent;
  }
  // The walk reached the root when the parent lookup returned no element.
  w.ended_at_root = !cur;
  return w;
}

TEST_F(SimServicesTest, UiaChainsPerPointWithFailuresAtAnyStep) {
  ASSERT_EQ(co_initialize_ex(Apartment::MultiThreaded), kHrSOk);
  const auto a = uia::create_automation().value();
  sim::script_uia_chain({0, 0, 100, 100}, sim::uia_desktop_icon_chain());
  sim::script_uia_chain({100, 0, 200, 100}, sim::uia_bare_desktop_chain());
  auto failing = sim::uia_bare_desktop_chain();
  // The second element's class-name lookup fails.
  failing[1].class_name_fails = kHrEFail;
  sim::script_uia_chain({200, 0, 300, 100}, failing);
  auto no_parent = sim::uia_desktop_icon_chain();
  // Getting the parent of the first element fails.
  no_parent[0].parent_fails = kHrEAbort;
  sim::script_uia_chain({300, 0, 400, 100}, no_parent);

  const Walk icon = walk(a, {50, 50});
  EXPECT_EQ(icon.types, (std::vector<int>{uia::kImage, uia::kListItem, uia::kList, uia::kPane, uia::kPane}));
  EXPECT_EQ(icon.classes.back(), "Progman");
  EXPECT_TRUE(icon.ended_at_root);
  EXPECT_EQ(walk(a, {150, 50}).classes.front(), "SysListView32");
  const Walk f = walk(a, {250, 50});
  EXPECT_EQ(f.error, "CurrentClassName");
  // Both control types were read, but the second element's class name failed.
  EXPECT_EQ(f.types.size(), 2u);
  EXPECT_EQ(walk(a, {350, 50}).error, "GetParentElement");
  EXPECT_TRUE(walk(a, {500, 500}).no_element);

  // A long run of probes: the element table keeps the latest elements, so walks go on working while the
  // handles of long-finished walks are let go.
  const uia::Element first = uia::element_from_point(a, {50, 50}).value().value();
  // Each walk takes five elements, so this loop makes more than twice kRecordsKept of them, enough
  // to evict the first element's handle.
  for (std::size_t i = 0; i <= 2 * sim::kRecordsKept / icon.types.size(); ++i) (void)walk(a, {50, 50});
  EXPECT_EQ(walk(a, {50, 50}).types, icon.types);
  // The handle from the first lookup is no longer valid.
  EXPECT_FALSE(uia::current_control_type(first).has_value());

  sim::fail_call("ElementFromPoint", kHrEFail);
  EXPECT_EQ(walk(a, {50, 50}).error, "ElementFromPoint");
  sim::set_uia_no_walker(true);
  // With no walker, the walk fails before it reads any element.
  EXPECT_EQ(walk(a, {50, 50}).error, "walker");
  sim::set_uia_no_walker(false);
  sim::fail_call("CoCreateInstance(CUIAutomation)", kHrEFail);
  EXPECT_FALSE(uia::create_automation().has_value());
  co_uninitialize();
}

TEST_F(SimServicesTest, UiaLatencyAndHangInClockTime) {
  sim::script_uia_chain({0, 0, 100, 100}, sim::uia_bare_desktop_chain());
  // Each element_from_point call blocks until released and then takes a further 120 ms of clock
  // time.
  sim::set_uia_latency(120, /*hang=*/true);
  auto [tx, rx] = base::oneshot<std::int64_t>();
  auto worker = base::spawn("uia", [tx = std::move(tx)]() mutable {
    co_initialize_ex(Apartment::MultiThreaded);
    const auto a = uia::create_automation().value();
    const std::int64_t t0 = base::clock::steady_ms();
    auto e = uia::element_from_point(a, {10, 10});
    EXPECT_TRUE(e.has_value() && e->has_value());
    tx.send(base::clock::steady_ms() - t0);
    co_uninitialize();
  });
  ASSERT_TRUE(worker.has_value());
  base::clock::advance(5000);
  // 5000 ms have passed and the call has still not returned.
  EXPECT_FALSE(rx.try_recv().has_value());  // hung
  EXPECT_EQ(sim::uia_element_from_point_calls(), 1);
  sim::release_uia_hang();
  base::clock::advance(120);
  auto took = rx.try_recv();
  ASSERT_TRUE(took.has_value());
  // The call returns 120 ms after the release at 5000 ms: 5120 in all.
  EXPECT_EQ(*took, 5120);
  EXPECT_TRUE(worker->join());
}

TEST_F(SimServicesTest, DesktopProcessTableAndVersionResources) {
  const auto shell = sim::raised();
  const std::uint32_t other = sim::add_process("DeskGo.exe");
  sim::set_desktop_process(other, {.image_path = "D:\\Tools\\DeskGo.exe", .created_unix_ms = 1'600'000'000'000});
  // A second snapshot entry with the same pid, added after the others, so it comes last.
  sim::add_snapshot_entry({other, 4, "old.exe"});
  sim::fail_call("CreateToolhelp32Snapshot", kErrorAccessDenied);
  // The injected failure affects only this first snapshot; the next one succeeds.
  EXPECT_FALSE(desktop_process::snapshot().has_value());
  const auto entries = desktop_process::snapshot().value();
  int seen_other = 0;
  bool seen_shell = false;
  for (const auto& e : entries) {
    if (e.pid == other) ++seen_other;
    if (e.pid == shell.pid) seen_shell = e.exe == "explorer.exe";
  }
  EXPECT_EQ(seen_other, 2);
  EXPECT_TRUE(seen_shell);
  EXPECT_EQ(entries.back().exe, "old.exe");

  EXPECT_EQ(desktop_process::image_path(shell.pid).value(), "C:\\Windows\\explorer.exe");
  EXPECT_EQ(desktop_process::image_path(other).value(), "D:\\Tools\\DeskGo.exe");
  // The path is 19 characters, so a buffer of 20 holds it with the terminating NUL and a buffer of
  // 19 does not.
  EXPECT_EQ(desktop_process::image_path(other, 20).value(), "D:\\Tools\\DeskGo.exe");
  EXPECT_EQ(desktop_process::image_path(other, 19).error().code, kErrorInsufficientBuffer);
  // A pid that no process has.
  EXPECT_EQ(desktop_process::image_path(0x7FFFFF00).error().code, kErrorInvalidParameter);
  // The expected creation time is the Unix milliseconds plus a fixed offset, times 10'000, which
  // turns milliseconds into 100-nanosecond units.
  EXPECT_EQ(desktop_process::creation_filetime(other).value(),
            static_cast<std::uint64_t>(1'600'000'000'000 + 11'644'473'600'000) * 10'000);
  sim::set_desktop_process(shell.pid, {.open_denied = true});
  EXPECT_EQ(desktop_process::image_path(shell.pid).error().code, kErrorAccessDenied);

  // A new process takes the pid: new name, new creation time, the old windows gone.
  const auto fence = sim::add_desktop_layer_window({"corvane.exe", "Corvane.Fence", "", {0, 0, 10, 10}});
  // Reusing the pid destroys the old process's windows and gives the pid a new image path and
  // creation time.
  sim::reuse_pid(fence.pid, "notepad.exe", 1'700'000'000'000);
  EXPECT_FALSE(is_window(fence.hwnd));
  EXPECT_EQ(desktop_process::image_path(fence.pid).value(), "C:\\Program Files\\notepad\\notepad.exe");
  EXPECT_EQ(desktop_process::creation_filetime(fence.pid).value(),
            static_cast<std::uint64_t>(1'700'000'000'000 + 11'644'473'600'000) * 10'000);

  const std::string path = "D:\\Tools\\DeskGo.exe";
  // Before a version resource is set, the size is 0.
  EXPECT_EQ(desktop_process::file_version_info_size(path), 0u);
  // Set under a path in different case from the one queried, so the lookup ignores case.
  sim::set_version_resource("d:\\tools\\deskgo.EXE", sim::version_resource(std::u16string(u"DeskGo\0\0", 8), 3, 1, 0, 27));
  const std::uint32_t size = desktop_process::file_version_info_size(path);
  ASSERT_GT(size, 52u);
  // A buffer one byte short of the reported size is refused.
  EXPECT_EQ(desktop_process::file_version_info(path, size - 1).error().code, kErrorInsufficientBuffer);
  const auto block = desktop_process::file_version_info(path, size).value();
  const auto fixed = desktop_process::ver_query_value(block, "\\").value();
  ASSERT_EQ(fixed.size(), 52u);
  desktop_process::FixedFileInfo info;
  std::memcpy(&info, fixed.data(), sizeof info);
  EXPECT_EQ(info.signature, desktop_process::kFixedFileInfoSignature);
  EXPECT_EQ(info.file_version_ms, 0x00030001u);
  EXPECT_EQ(info.file_version_ls, 0x0000001Bu);
  EXPECT_EQ(desktop_process::ver_query_value(block, "\\VarFileInfo\\Translation").value(),
            (std::vector<std::uint8_t>{0x09, 0x04, 0xB0, 0x04}));
  // The string's units as stored: "DeskGo", two embedded NULs, the terminating NUL.
  const auto product = desktop_process::ver_query_value(block, "\\StringFileInfo\\040904b0\\ProductName").value();
  // Nine 16-bit units make 18 bytes.
  EXPECT_EQ(product.size(), 18u);
  EXPECT_EQ(product[0], 'D');
  EXPECT_FALSE(desktop_process::ver_query_value(block, "\\StringFileInfo\\040904b0\\FileDescription").has_value());
  // A block too short to parse yields no value.
  EXPECT_FALSE(desktop_process::ver_query_value({1, 2, 3}, "\\").has_value());

  sim::VersionResource odd;
  // The declared size is reported as it stands, even though the fixed part is only 40 bytes.
  odd.declared_size = 0x100001;
  odd.fixed = std::vector<std::uint8_t>(40, 0);  // short
  sim::set_version_resource("C:\\odd.exe", odd);
  EXPECT_EQ(desktop_process::file_version_info_size("C:\\odd.exe"), 0x100001u);
  EXPECT_EQ(desktop_process::ver_query_value(desktop_process::file_version_info("C:\\odd.exe", 0x100001).value(), "\\")
                ->size(),
            40u);
}

// Another program's process never gets this process's id, which is a real one and can fall among the
// simulated ids: the ids given out cover the whole range real ids take here.
TEST_F(SimServicesTest, OtherProgramsNeverGetThisProcesssId) {
  const auto ours = static_cast<std::uint32_t>(::getpid());
  std::set<std::uint32_t> given;
  // 8'200 ids, all distinct and none equal to the real pid, with the largest above 32'768.
  for (int i = 0; i < 8'200; ++i) {
    const std::uint32_t pid = sim::add_process("other.exe");
    ASSERT_NE(pid, ours);
    ASSERT_TRUE(given.insert(pid).second) << pid;
  }
  EXPECT_GT(*given.rbegin(), 32'768u);
}

TEST_F(SimServicesTest, ShellExecuteIsRecordedWithTheScriptedAnswer) {
  const Hwnd owner = make("panel");
  // Until a result is scripted, the call returns 42.
  EXPECT_EQ(shell_execute_open(owner, "https://example.invalid/setup.exe"), 42);
  sim::script_shell_execute_result(2);  // SE_ERR_FNF
  EXPECT_EQ(shell_execute_open({}, "C:\\missing"), 2);
  const auto records = sim::shell_executes();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].owner, owner);
  EXPECT_EQ(records[0].target, "https://example.invalid/setup.exe");
}

class FileOperationTest : public SimServicesTest {
 protected:
  void SetUp() override {
    SimServicesTest::SetUp();
    // The directory name includes the pid; remove_all first clears anything left by an earlier
    // run.
    dir_ = std::filesystem::temp_directory_path() / ("simshell-fileop-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "from");
    std::filesystem::create_directories(dir_ / "to");
    std::ofstream(dir_ / "from" / "a.txt") << "x";
    // The file operation needs an apartment; TearDown balances this call.
    ASSERT_EQ(co_initialize_ex(Apartment::SingleThreaded), kHrSOk);
  }
  void TearDown() override {
    co_uninitialize();
    std::filesystem::remove_all(dir_);
    SimServicesTest::TearDown();
  }
  // The sink defaults to answering 0, which lets the operation go on.
  SysResult<bool> move(std::function<std::uint32_t()> sink = [] { return 0u; }) {
    return shell_move_item(dir_ / "from" / "a.txt", dir_ / "to", "b.txt", kFofxShowElevationPrompt | kFofNoErrorUi,
                           sink);
  }
  // Both conditions must hold: the source is gone and the destination exists under the new name.
  bool moved() const {
    return !std::filesystem::exists(dir_ / "from" / "a.txt") && std::filesystem::exists(dir_ / "to" / "b.txt");
  }
  std::filesystem::path dir_;
};

TEST_F(FileOperationTest, ElevationAnswersAndRefusals) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::uint32_t sink_answer;
    // The call expected to fail; an empty string means the move is expected to succeed.
    std::string failed_call;  // "" for success
    std::uint32_t hr;
    // What the successful result holds when the operation was aborted.
    bool aborted;
    bool file_moves;
  };
  const std::vector<Case> cases = {
      {"allowed", [] {}, 0, "", 0, false, true},
      {"cancelled", [] { sim::script_elevation_answers({sim::ElevationAnswer::Cancel}); }, 0, "PerformOperations",
       kHrErrorCancelled, false, false},
      {"cancel seen only as an abort", [] { sim::script_elevation_answers({sim::ElevationAnswer::CancelAbortOnly}); },
       0, "", 0, true, false},
      {"sink refuses", [] {}, kHrErrorFileExists, "PerformOperations", kHrErrorFileExists, false, false},
      {"failure after the move", [] { sim::report_failure_after_move(kHrEFail); }, 0, "PerformOperations", kHrEFail,
       false, true},
      {"folder item fails", [] { sim::fail_call("SHCreateItemFromParsingName", kHrEFail, {.skip = 1}); }, 0,
       "SHCreateItemFromParsingName", kHrEFail, false, false},
  };
  // Each case resets the fixture so that files, simulated records and the apartment start fresh;
  // the test framework's own TearDown runs after the last case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.script();
    int sink_calls = 0;
    auto r = move([&] {
      ++sink_calls;
      return c.sink_answer;
    });
    if (c.failed_call.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().full_text();
      // Success carries the aborted flag: true only for the cancel seen as an abort.
      EXPECT_EQ(*r, c.aborted);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().call, c.failed_call);
      EXPECT_EQ(r.error().code, c.hr);
    }
    // In the failure-after-move case the file moves even though an error is returned.
    EXPECT_EQ(moved(), c.file_moves);
    const auto ops = sim::file_operations();
    // Exactly one operation is recorded, and its result equals the case's hr, even when item
    // creation failed.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].new_name, "b.txt");
    EXPECT_EQ(ops[0].hr, c.hr);
  }
}

TEST_F(FileOperationTest, NeedsAnApartmentAndAnExistingSource) {
  sim::set_elevation_required(false);
  ASSERT_TRUE(move().has_value());
  // With elevation not required, no prompt is shown.
  EXPECT_FALSE(sim::file_operations()[0].prompted);
  auto again = move();  // the source is gone now
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().call, "SHCreateItemFromParsingName");
  co_uninitialize();
  // Without an apartment the move fails with this code.
  EXPECT_EQ(move().error().code, 0x800401F0u);
  // Re-initializing keeps TearDown's co_uninitialize balanced.
  co_initialize_ex(Apartment::SingleThreaded);
}

TEST_F(SimServicesTest, SessionAndPowerNotificationsWithOtherCodes) {
  // What the window read from each power-setting record while handling it.
  std::vector<std::pair<bool, std::uint32_t>> settings;  // (display state GUID, DataLength)
  // Records, while each record is being handled, whether its GUID is the display state and its
  // data length.
  g_hook = [&](Hwnd, std::uint32_t msg, Wparam w, Lparam l) -> std::optional<Lresult> {
    if (msg == kWmPowerBroadcast && w == kPbtPowerSettingChange) {
      const auto* rec = reinterpret_cast<const PowerBroadcastSetting*>(l);
      settings.emplace_back(rec->power_setting == kGuidConsoleDisplayState, rec->data_length);
    }
    return std::nullopt;
  };
  UiThread ui([] {
    const Hwnd h = make("events", {}, kWsPopup);
    EXPECT_TRUE(wts_register_session_notification(h, kNotifyForThisSession).has_value());
    EXPECT_TRUE(register_power_setting_notification(h, kGuidConsoleDisplayState).has_value());
    return h;
  });
  sim::session_change(1);  // WTS_CONSOLE_CONNECT
  const Guid other{0x02731015, 0x4510, 0x4526, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}};
  sim::power_setting_change(other, {1, 2, 3, 4, 5, 6, 7, 8});
  sim::power_setting_change(kGuidConsoleDisplayState, {0, 0});
  base::clock::run_until_idle();
  const auto posted = sim::posted_messages_to(ui.hwnd);
  // Posts: [0] the display state at registration, [1] the session change, [2] the other setting,
  // [3] the display-state change.
  ASSERT_EQ(posted.size(), 4u);  // the current display state came at registration
  EXPECT_EQ(posted[1].message, kWmWtsSessionChange);
  EXPECT_EQ(posted[1].wparam, 1u);
  EXPECT_EQ(posted[2].wparam, kPbtPowerSettingChange);
  EXPECT_EQ(posted[3].message, kWmPowerBroadcast);
  // Stops the UI thread before settings is read, so the handler no longer writes to it.
  ui.stop();
  // Each data length matches the data sent: 4 for the registration record, 8 for the other setting
  // and 2 for the display state.
  EXPECT_EQ(settings, (std::vector<std::pair<bool, std::uint32_t>>{{true, 4}, {false, 8}, {true, 2}}));
}

}  // namespace
