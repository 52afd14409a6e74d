// The host reports on the simulated desktop (monitors and windows of a simulated process), the game-state
// receipt under the virtual clock, and diag.log in a scratch folder.

#include "commands/host_reports.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/attach_log.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "platform/env.h"
#include "platform/registry.h"
#include "platform/sim/control.h"
#include "stores/displays.h"

namespace {

using platform::Rect;

// Parses text as JSON. On bad text it records a non-fatal test failure and returns a default
// json::Value, so the test goes on to its next checks.
json::Value J(std::string_view text) {
  std::optional<json::Value> v = json::parse(text);
  if (!v) ADD_FAILURE() << "not JSON: " << text;
  return v ? *v : json::Value();
}
// Compact JSON text, so values compare as strings; the expected strings show keys written in
// sorted order, e.g. height, width, x, y.
std::string C(const json::Value& v) { return json::write_compact(v); }
// What the displays store reports now, the reference that the displays member of a snapshot or
// context must equal.
json::Value stores_displays() { return stores::displays_json(); }

// Each test gets a scratch root, a reset simulated platform, attach log, game state and topology,
// and a capture of the log echo.
class HostReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a per-process counter give each test its own folder, even when several
    // test processes share the temp directory.
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("yib-hostreports-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears whatever a run with a reused process id may have left.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    platform::sim::reset();
    platform::sim::set_sim_folder(root_ / "sim");
    // Multi-display mode starts off; CapabilitiesFollowMultiDisplayMode relies on this and
    // switches it on itself.
    platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", "0");
    app::reset_attach_log_for_testing();
    // Each echoed line loses its first 6 characters and its last one: a 20-character line keeps
    // characters 6 to 18, 13 in all. A line shorter than 6 characters would make substr throw
    // std::out_of_range.
    app::set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(6, line.size() - 7));
    });
    // Without these resets the game state and topology revision would carry over from an earlier
    // test, while the tests expect state 0 and revision 1 at the start.
    commands::reset_game_state_for_testing();
    commands::reset_topology_for_testing();
  }
  void TearDown() override {
    // Injected call failures are cleared so none reaches the next test.
    platform::sim::clear_failures();
    // The empty sink stops the capture before lines_ and mu_ are destroyed with the fixture.
    app::set_echo_sink_for_testing({});
    app::reset_attach_log_for_testing();
    platform::env::remove("YIB_MULTIDISPLAY_EXPERIMENTAL");
    std::filesystem::remove_all(root_);
  }

  // Returns the lines captured since the last call and empties the list, under the same lock the
  // sink takes.
  std::vector<std::string> take_lines() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

  // A top-level popup window of another (simulated) program: no frame, as the program's own windows.
  platform::Hwnd window(Rect rect) {
    // Each call adds a new process, so every window has its own process and main thread.
    const std::uint32_t thread = platform::sim::main_thread_of(platform::sim::add_process("pond.exe"));
    return platform::sim::create_foreign_window(
        {.thread_id = thread, .class_name = "Pond", .style = platform::kWsPopup, .rect = rect});
  }

  // Removed with everything under it in TearDown; the simulated platform's folder lies inside it.
  std::filesystem::path root_;
  // Guards lines_ between the echo sink and take_lines.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// ---- topology ----

TEST_F(HostReportsTest, TopologyRevisionMovesOncePerChange) {
  // Two 1920x1080 displays side by side: their union runs from x 0 to 3840.
  platform::sim::set_monitors({{.rect = {0, 0, 1920, 1080}, .primary = true}, {.rect = {1920, 0, 3840, 1080}}});
  const json::Value first = commands::topology_snapshot();
  EXPECT_EQ(C(*first.find("topologyRevision")), "1");
  EXPECT_EQ(C(*first.find("protocolVersion")), "2");
  EXPECT_EQ(*first.find("displays"), stores_displays());
  EXPECT_EQ(C(*first.find("virtualBoundsPx")), R"({"height":1080,"width":3840,"x":0,"y":0})");
  // A second snapshot without a change keeps revision 1.
  EXPECT_EQ(C(*commands::topology_snapshot().find("topologyRevision")), "1");

  // Unplugged: whichever caller sees it first raises the revision, the other sees the same one.
  platform::sim::set_monitors({{.rect = {0, 0, 1920, 1080}, .primary = true}});
  // topology_snapshot_of, given the fresh displays, sees the unplug first and raises the revision
  // to 2; the plain snapshot then reports the same 2, not 3.
  EXPECT_EQ(C(*commands::topology_snapshot_of(stores_displays()).find("topologyRevision")), "2");
  EXPECT_EQ(C(*commands::topology_snapshot().find("topologyRevision")), "2");
}

// The virtual bounds are the union of the displays' boundsPx, counting only elements whose four
// members are integers; with no such element they are null.
TEST_F(HostReportsTest, VirtualBoundsCountOnlyIntegerRectangles) {
  struct Case {
    const char* displays;
    const char* bounds;
  };
  // First case: x from -1920 to 2560 gives width 4480, and y from 0 to max(1080, 1440) gives
  // height 1440. The 0.5 and 1920.0 cases lose their only element, so they give null, as do an
  // array of non-objects, an empty array and a lone object that is no array.
  const Case cases[] = {
      {R"([{"boundsPx":{"x":-1920,"y":0,"width":1920,"height":1080}},
           {"boundsPx":{"x":0,"y":0,"width":2560,"height":1440}}])",
       R"({"height":1440,"width":4480,"x":-1920,"y":0})"},
      {R"([{"boundsPx":{"x":0.5,"y":0,"width":1920,"height":1080}}])", "null"},
      {R"([{"boundsPx":{"x":0,"y":0,"width":1920.0,"height":1080}}])", "null"},
      {R"([1, "display", null, []])", "null"},
      {R"([])", "null"},
      {R"({"boundsPx":{"x":0,"y":0,"width":1,"height":1}})", "null"},
      // An unusable element is skipped; the others still count.
      {R"([{"boundsPx":{"x":"0","y":0,"width":5,"height":5}}, {"boundsPx":{"x":10,"y":20,"width":30,"height":40}},
           {"boundsPx":{"y":0,"width":5,"height":5}}])",
       R"({"height":40,"width":30,"x":10,"y":20})"},
      // Sums beyond 64 bits stay exact.
      {R"([{"boundsPx":{"x":9223372036854775807,"y":0,"width":9223372036854775807,"height":1}}])",
       R"({"height":1,"width":9223372036854775807,"x":9223372036854775807,"y":0})"},
  };
  for (const Case& c : cases) {
    // Each case goes through topology_snapshot_of, so the bounds come from the given list and not
    // from the simulated monitors. In the last case x plus width is 2^64 - 2, beyond int64, yet x
    // and width come back exact.
    const json::Value snapshot = commands::topology_snapshot_of(J(c.displays));
    // The displays text is printed with a failure to name the case.
    EXPECT_EQ(C(*snapshot.find("virtualBoundsPx")), c.bounds) << c.displays;
  }
}

// ---- game state ----

TEST_F(HostReportsTest, GameStateReceiptLogsChangesAndAlwaysMovesTheTime) {
  // Virtual time starts at 1'700'000'000'000, and the report's at is that divided by 1000,
  // 1700000000; advance(5'000) later moves at by 5, to 1700000005.
  base::clock::install_virtual(1'700'000'000'000);
  // Before any receipt the state is 0 and at is 0.
  EXPECT_EQ(commands::game_state_report(), R"({"state":0,"at":0})");
  // A false receipt sets state 1; a true one sets state 2.
  commands::game_state_receipt(false);
  EXPECT_EQ(commands::game_state_report(), R"({"state":1,"at":1700000000})");
  // The first true receipt changes 1 to 2 and is logged. The second, 5 seconds later, changes
  // nothing and logs nothing, but still moves at.
  commands::game_state_receipt(true);
  base::clock::advance(5'000);
  commands::game_state_receipt(true);
  EXPECT_EQ(commands::game_state_report(), R"({"state":2,"at":1700000005})");
  EXPECT_EQ(take_lines(), (std::vector<std::string>{"game state_receipt prev=0 next=1",
                                                    "game state_receipt prev=1 next=2"}));
}

// ---- capabilities and instance context ----

TEST_F(HostReportsTest, CapabilitiesFollowMultiDisplayMode) {
  // With YIB_MULTIDISPLAY_EXPERIMENTAL at 0, multiDisplayV2, scopedSettings and writerLease are
  // false; the others are true and protocolVersion is 2.
  EXPECT_EQ(C(json::Value(commands::capabilities_report())),
            R"({"instanceContext":true,"multiDisplayV2":false,"protocolVersion":2,"scopedSettings":false,)"
            R"("topology":true,"writerLease":false})");
  // The next report reads the variable again, so switching it to 1 mid-test turns scopedSettings
  // true.
  platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", "1");
  EXPECT_EQ(C(*json::Value(commands::capabilities_report()).find("scopedSettings")), "true");
}

TEST_F(HostReportsTest, InstanceContextOfAWindowAndOfNone) {
  // One display, so the context reports topology revision 1.
  platform::sim::set_monitors({{.rect = {0, 0, 1920, 1080}, .primary = true}});
  // A popup has no frame, so its client area is the window rectangle: from (100, 200) to (900,
  // 800) gives x 100, y 200, width 800 and height 600.
  const platform::Hwnd panel = window({100, 200, 900, 800});
  // The label editor becomes the instance id and gives role panel.
  json::Value context(commands::instance_context_report(panel, "editor"));
  EXPECT_EQ(C(*context.find("instanceId")), R"("editor")");
  EXPECT_EQ(C(*context.find("role")), R"("panel")");
  EXPECT_EQ(C(*context.find("generation")), "1");
  EXPECT_EQ(C(*context.find("multiDisplayV2")), "false");
  EXPECT_EQ(C(*context.find("topologyRevision")), "1");
  EXPECT_EQ(*context.find("displays"), stores_displays());
  EXPECT_EQ(C(*context.find("clientRectPx")), R"({"height":600,"width":800,"x":100,"y":200})");
  // legacyGeometry carries the same object geometry_report gives for this window.
  EXPECT_EQ(*context.find("legacyGeometry"), J(commands::geometry_report(panel)));

  // An empty client area (minimised) and no window at all have no client rectangle.
  const platform::Hwnd minimised = window({-32000, -32000, -32000, -32000});
  EXPECT_EQ(C(*json::Value(commands::instance_context_report(minimised, "settings")).find("clientRectPx")), "null");
  // Without a window, the wallpaper label has role legacy-pond and no client rectangle, while the
  // topology revision is still read.
  context = json::Value(commands::instance_context_report(std::nullopt, "wallpaper"));
  EXPECT_EQ(C(*context.find("role")), R"("legacy-pond")");
  EXPECT_EQ(C(*context.find("clientRectPx")), "null");
  EXPECT_EQ(C(*context.find("topologyRevision")), "1");
}

// ---- geometry ----

TEST_F(HostReportsTest, GeometryReportOfTheWindowTheMainDisplayAndItsWorkArea) {
  // One display: without a window w is the virtual screen, and h is w.
  platform::sim::set_monitors({{.rect = {0, 0, 1920, 1080}, .work = {0, 0, 1920, 1040}, .primary = true}});
  // Only a differs from the full display: its height is the work area's 1040.
  EXPECT_EQ(commands::geometry_report(std::nullopt),
            R"({"vx":0,"vy":0,"vw":1920,"vh":1080,"wx":0,"wy":0,"ww":1920,"wh":1080,)"
            R"("hx":0,"hy":0,"hw":1920,"hh":1080,"ax":0,"ay":0,"aw":1920,"ah":1040})");

  // Two displays covered together: h is the primary one, wherever it is listed; a is its work area.
  platform::sim::set_monitors({{.rect = {-1920, 0, 0, 1080}, .work = {-1920, 0, 0, 1050}},
                               {.rect = {0, 0, 2560, 1440}, .work = {0, 40, 2560, 1440}, .primary = true}});
  // The primary display is listed second, and h still picks it: x 0, width 2560. Its work area
  // starts at y 40, so a is 1440 - 40 = 1400 high. v and w span -1920 to 2560, 4480 wide.
  const platform::Hwnd w = window({-1920, 0, 2560, 1440});
  EXPECT_EQ(commands::geometry_report(w),
            R"({"vx":-1920,"vy":0,"vw":4480,"vh":1440,"wx":-1920,"wy":0,"ww":4480,"wh":1440,)"
            R"("hx":0,"hy":0,"hw":2560,"hh":1440,"ax":0,"ay":40,"aw":2560,"ah":1400})");

  // Unreadable window and monitor information fall back, never fail.
  platform::sim::fail_call("GetMonitorInfoW", platform::kErrorInvalidParameter, {.times = -1});
  platform::sim::destroy_foreign_window(w);
  const std::string fallback = commands::geometry_report(w);
  const json::Value g = J(fallback);
  // ww is 4480, the virtual screen's width, so w falls back to the virtual screen, and a falls
  // back to h.
  EXPECT_EQ(C(*g.find("ww")), "4480");
  EXPECT_EQ(C(*g.find("aw")), C(*g.find("hw")));
  EXPECT_EQ(C(*g.find("ay")), C(*g.find("hy")));
}

// ---- machine id ----

TEST_F(HostReportsTest, MachineIdHashesGuidAndUserName) {
  // The MachineGuid the simulated registry answers. The id is yib- plus the SHA-256 hex of the
  // guid, a bar and the user name.
  const std::string guid = "4f1c2e7a-0b5d-4c3e-9a8f-6d2b1e0c7a94";
  platform::env::set("USERNAME", "ming");
  EXPECT_EQ(commands::machine_id_compute().value_or(""), "yib-" + base::crypto::sha256_hex(guid + "|ming"));
  platform::env::remove("USERNAME");
  // Without USERNAME the bar stays and the name part is empty.
  const std::string alone = commands::machine_id_compute().value_or("");
  EXPECT_EQ(alone, "yib-" + base::crypto::sha256_hex(guid + "|"));
  // 4 characters of prefix plus 64 hex digits of SHA-256 make 68.
  EXPECT_EQ(alone.size(), 68u);

  // A failing registry read makes the computation answer its error text instead of an id.
  platform::sim::fail_call("RegGetValueW", platform::kErrorAccessDenied);
  EXPECT_EQ(commands::machine_id_compute().error(), "读不到 MachineGuid");
  // Given no window, the attach answer fails with its own text.
  EXPECT_EQ(commands::reconcile_attach_answer(std::nullopt).error(), "找不到主窗口");
}

// ---- diagnostics probe ----

TEST_F(HostReportsTest, DiagLinesAreWrittenAsReceivedExceptInputControlProbes) {
  const std::filesystem::path dir = root_ / "data" / "nested";  // made on the way
  std::vector<std::string> seen;
  // Records the coordinates it is called with; its answer becomes the rewritten line's
  // nativeCapture member.
  const commands::PointerCaptureDiag capture = [&seen](std::int32_t x, std::int32_t y) {
    seen.push_back(std::to_string(x) + "," + std::to_string(y));
    return J(R"({"hook":true})");
  };
  // Only a JSON object whose probe is input-control is rewritten; the bad text, the other probe
  // and the array go to the log exactly as given, spaces included.
  const char* lines[] = {
      "not json {",
      R"({ "probe" : "other", "screenX": 3 })",
      R"(["input-control"])",
      R"({"probe":"input-control","screenX":12,"screenY":-7,"b":1})",
      R"({"probe":"input-control","screenX":1.5,"screenY":"9"})",
      R"({"probe":"input-control","screenX":4294967296})",
  };
  // Every line is accepted, whatever its content.
  for (const char* line : lines) ASSERT_TRUE(commands::diag_probe_write(dir, line, capture).has_value()) << line;
  // Rewritten lines are compact, with sorted keys, and keep all their members; only nativeCapture
  // is added.
  EXPECT_EQ(base::fs::read_file(dir / "diag.log").value_or(""),
            "not json {\n"
            "{ \"probe\" : \"other\", \"screenX\": 3 }\n"
            "[\"input-control\"]\n"
            R"({"b":1,"nativeCapture":{"hook":true},"probe":"input-control","screenX":12,"screenY":-7})" "\n"
            R"({"nativeCapture":{"hook":true},"probe":"input-control","screenX":1.5,"screenY":"9"})" "\n"
            R"({"nativeCapture":{"hook":true},"probe":"input-control","screenX":4294967296})" "\n");
  // Coordinates that are not 32-bit integers reach the capture as 0, 0: 1.5 and "9" are no
  // integers, 4294967296 is 2^32, outside int32, and the last line has no screenY at all.
  EXPECT_EQ(seen, (std::vector<std::string>{"12,-7", "0,0", "0,0"}));

  // Without the pointer capture's diagnostics the member is null.
  std::filesystem::remove(dir / "diag.log");
  // An empty function is passed, so no capture is called.
  ASSERT_TRUE(commands::diag_probe_write(dir, R"({"probe":"input-control"})", {}).has_value());
  EXPECT_EQ(base::fs::read_file(dir / "diag.log").value_or(""), R"({"nativeCapture":null,"probe":"input-control"})" "\n");
}

// Page text can neither forge a line of its own nor write one without end.
TEST_F(HostReportsTest, DiagLinesCannotForgeLinesAndAreCut) {
  const std::filesystem::path dir = root_ / "data";
  // Line feeds, carriage returns and control characters are escaped as JSON would escape them, so
  // page text stays on one line. A tab and a backslash already in the text are written as they
  // are.
  ASSERT_TRUE(commands::diag_probe_write(dir, "a\nFAKE ok\r\nb\x01\tc\\n", {}).has_value());
  // kDiagLineMaxChars + 2 characters are cut to kDiagLineMaxChars - 1 plus one ellipsis,
  // kDiagLineMaxChars characters in all; a line of exactly the limit is kept whole.
  ASSERT_TRUE(commands::diag_probe_write(dir, std::string(commands::kDiagLineMaxChars, 'x') + "yz", {}).has_value());
  ASSERT_TRUE(commands::diag_probe_write(dir, std::string(commands::kDiagLineMaxChars, 'w'), {}).has_value());
  EXPECT_EQ(base::fs::read_file(dir / "diag.log").value_or(""),
            "a\\nFAKE ok\\r\\nb\\u0001\tc\\n\n" + std::string(commands::kDiagLineMaxChars - 1, 'x') +
                "\u2026\n" + std::string(commands::kDiagLineMaxChars, 'w') + "\n");
}

TEST_F(HostReportsTest, DiagLogStartsAfreshPastTwoMebibytes) {
  const std::filesystem::path dir = root_ / "data";
  std::filesystem::create_directories(dir);
  // The log starts at exactly kDiagLogMaxBytes.
  ASSERT_TRUE(base::fs::write_file(dir / "diag.log", std::string(commands::kDiagLogMaxBytes, 'x')).has_value());
  // At the limit but not past it, the line is appended, and "a\n" adds 2 bytes.
  ASSERT_TRUE(commands::diag_probe_write(dir, "a", {}).has_value());
  EXPECT_EQ(std::filesystem::file_size(dir / "diag.log"), commands::kDiagLogMaxBytes + 2);  // exactly 2 MiB stays
  // Now past the limit, the next write starts a new file holding only its own line.
  ASSERT_TRUE(commands::diag_probe_write(dir, "b", {}).has_value());
  EXPECT_EQ(base::fs::read_file(dir / "diag.log").value_or(""), "b\n");
}

TEST_F(HostReportsTest, DiagFailuresAnswerTheirTexts) {
  // The data folder cannot be made: a file stands in its way.
  ASSERT_TRUE(base::fs::write_file(root_ / "file", "").has_value());
  // The data folder would sit under a regular file, so creating it fails with the folder error
  // text.
  auto blocked = commands::diag_probe_write(root_ / "file" / "data", "x", {});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("建数据目录失败(")) << blocked.error();

  // diag.log cannot be opened: it is a folder.
  std::filesystem::create_directories(root_ / "data" / "diag.log");
  // A folder named diag.log can't be opened as a file, which gives the open error text.
  auto unopened = commands::diag_probe_write(root_ / "data", "x", {});
  ASSERT_FALSE(unopened.has_value());
  EXPECT_TRUE(unopened.error().starts_with("开 diag.log 失败: ")) << unopened.error();
}

}  // namespace
