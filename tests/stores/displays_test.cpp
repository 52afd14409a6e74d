/*
 * Tests how displays are read from the simulated platform, ordered and numbered, and rendered as
 * text and JSON. It also tests how one main display is chosen from the selection file and the
 * display layout file in a log folder. Each test starts from a reset simulator, with the
 * multi-display switch unset and a fresh temporary folder. The helpers write the selection and
 * layout files into that folder before select_display runs. Selection cases check both the chosen
 * id and the exact reason text, because the reason carries the file's content and the fallback
 * that was taken.
 */
#include "stores/displays.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/attach_log.h"
#include "base/fs.h"
#include "base/json.h"
#include "platform/env.h"
#include "platform/sim/control.h"
#include "stores/display_layout.h"

namespace {

using platform::Rect;
using stores::DisplayInfo;

// Environment variable that decides whether select_display may use the layout file. SetUp clears
// it and TearDown restores its earlier value, so a test that sets it cannot leak into later tests.
constexpr const char* kSwitch = "YIB_MULTIDISPLAY_EXPERIMENTAL";

// Builds a display whose work area equals its bounds and which uses the same device name and
// "interface" identity as every other display built here. Its number is not set; order_displays
// assigns it.
DisplayInfo display(std::string id, Rect rect, bool primary = false, std::uint32_t dpi = 96) {
  DisplayInfo d;
  d.id = std::move(id);
  d.device = "\\\\.\\DISPLAY9";
  d.identity_quality = "interface";
  d.rect = rect;
  d.work_area = rect;
  d.primary = primary;
  d.dpi = dpi;
  return d;
}

// Two displays as enumerate_displays answers them: the primary "P" at the origin, "R" to its right.
std::vector<DisplayInfo> two_side_by_side() {
  // R is listed first so that order_displays has to move the primary P ahead. Afterwards P is
  // index 0 with number 1, and R is index 1 with number 2; the selection tests index the list on
  // that basis.
  std::vector<DisplayInfo> v{display("R", {1920, 0, 3840, 1080}, false, 144), display("P", {0, 0, 1920, 1080}, true)};
  stores::order_displays(v);
  return v;
}

class DisplaysTest : public ::testing::Test {
 protected:
  // The simulator is reset before anything reads monitors. The switch's value is saved before it
  // is removed, so TearDown can restore the caller's environment.
  void SetUp() override {
    platform::sim::reset();
    saved_switch_ = platform::env::get_value(kSwitch);
    platform::env::remove(kSwitch);
    // The pid and a process-wide counter give each test its own folder, so neither consecutive
    // tests nor test processes running side by side share selection files.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("yib-displays-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears any folder left by an earlier run that had the same pid and counter, so each test
    // starts from an empty folder.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Drops injected failures that are still pending, including those set to repeat, so they
    // cannot fire in the next test.
    platform::sim::clear_failures();
    if (saved_switch_)
      platform::env::set(kSwitch, *saved_switch_);
    else
      platform::env::remove(kSwitch);
    std::filesystem::remove_all(dir_);
  }
  void put(std::string_view name, std::string_view bytes) const {
    // An ASSERT inside a void helper returns only from the helper, so the calling test keeps
    // running after a failed write.
    ASSERT_TRUE(base::fs::write_file(dir_ / std::string(name), bytes).has_value());
  }
  void layout(std::string_view mode, std::string_view base) const {
    // Writes a schema 2 layout with owner P and both displays enabled. Only the mode and the base
    // id vary between calls.
    put("display-layout.v2.json", std::string(R"({"schema":2,"revision":3,"layout":")") + std::string(mode) +
                                      R"(","baseDisplayId":")" + std::string(base) +
                                      R"(","ownerDisplayId":"P","enabledDisplayIds":["P","R"]})");
  }

  std::optional<std::string> saved_switch_;
  std::filesystem::path dir_;
};

TEST_F(DisplaysTest, EnumeratesSimulatedMonitorsInOrder) {
  // The monitors are given out of the expected order, with the primary second and the leftmost
  // third. The returned handles follow the order given.
  const auto handles = platform::sim::set_monitors({
      {.rect = {1920, 0, 3840, 1080}, .dpi = 120},
      {.rect = {0, 0, 2560, 1440}, .work = {0, 0, 2560, 1400}, .dpi = 144, .primary = true,
       .interface_name = "\\\\?\\DISPLAY#DEL40F7#5&1&0&UID4353#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}",
       .description = "Dell U2415 (DisplayPort)"},
      {.rect = {-1920, 0, 0, 1080}},
  });
  // Enumeration puts the primary first and then sorts by left edge. So handles[1] comes first,
  // then handles[2] at x = -1920, then handles[0] at x = 1920, numbered 1 to 3.
  const std::vector<DisplayInfo> ds = stores::enumerate_displays();
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[0].monitor, handles[1]);
  EXPECT_EQ(ds[1].monitor, handles[2]);
  EXPECT_EQ(ds[2].monitor, handles[0]);
  for (std::size_t i = 0; i < ds.size(); ++i) EXPECT_EQ(ds[i].number, i + 1);

  const DisplayInfo& p = ds[0];
  EXPECT_TRUE(p.primary);
  // The id is the interface name exactly as the simulator reports it.
  EXPECT_EQ(p.id, "\\\\?\\DISPLAY#DEL40F7#5&1&0&UID4353#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}");
  EXPECT_EQ(p.name, "Dell U2415 (DisplayPort)");
  EXPECT_EQ(p.identity_quality, "interface");
  // Only the prefix of the device name is fixed. rfind from position 0 is used as a starts-with
  // check.
  EXPECT_EQ(p.device.rfind("\\\\.\\DISPLAY", 0), 0u) << p.device;
  EXPECT_EQ(p.rect, (Rect{0, 0, 2560, 1440}));
  EXPECT_EQ(p.work_area, (Rect{0, 0, 2560, 1400}));
  EXPECT_EQ(p.dpi, 144u);
  EXPECT_FALSE(ds[1].primary);
  EXPECT_EQ(ds[1].rect.left, -1920);
  EXPECT_EQ(ds[2].dpi, 120u);
  // The two monitors without an interface name still get distinct ids.
  EXPECT_NE(ds[1].id, ds[2].id);

  // An empty monitor set gives an empty list rather than a failure.
  platform::sim::set_monitors({});
  EXPECT_TRUE(stores::enumerate_displays().empty());
}

TEST_F(DisplaysTest, FailedQueriesFallBackPerMonitor) {
  platform::sim::set_monitors({{.rect = {0, 0, 1920, 1080}, .primary = true}, {.rect = {1920, 0, 3840, 1080}}});

  // The interface query fails for the first monitor asked: its GDI name is its id, with session quality.
  platform::sim::fail_call("EnumDisplayDevicesW", 87);
  // The DPI query fails once as well, so the first monitor falls back to 96 dpi.
  platform::sim::fail_call("GetDpiForMonitor", 0x80070057);
  std::vector<DisplayInfo> ds = stores::enumerate_displays();
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].id, ds[0].device);
  EXPECT_EQ(ds[0].name, "");
  EXPECT_EQ(ds[0].identity_quality, "session");
  EXPECT_EQ(ds[0].dpi, 96u);
  // Each injected failure hits a single call, so the second monitor's queries succeed and it keeps
  // interface identity and a name.
  EXPECT_EQ(ds[1].identity_quality, "interface");
  EXPECT_NE(ds[1].name, "");

  // A monitor whose information cannot be read is left out; the rest are still numbered from 1.
  platform::sim::fail_call("GetMonitorInfoW", 87);
  // Only the first monitor's read fails. The monitor at x = 1920 is left and is renumbered 1.
  ds = stores::enumerate_displays();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].number, 1u);
  EXPECT_EQ(ds[0].rect.left, 1920);
}

// Displays reconfigured between the enumeration and the reads of its monitors: every handle it took is
// stale, and the list is read again from the monitors there are now, not answered empty.
TEST_F(DisplaysTest, MonitorsChangedDuringTheEnumerationAreReadAgain) {
  // Two monitors exist when enumeration starts. The simulator switches to three before their
  // details are read.
  platform::sim::set_monitors({{.rect = {0, 0, 1920, 1080}, .primary = true, .interface_name = "A"},
                               {.rect = {1920, 0, 3840, 1080}, .interface_name = "B"}});
  platform::sim::display_change_after_next_enumeration(
      {{.rect = {0, 0, 1920, 1080}, .primary = true, .interface_name = "A"},
       {.rect = {1920, 0, 3840, 1080}, .interface_name = "B"},
       {.rect = {3840, 0, 5760, 1080}, .interface_name = "C"}});
  // All three current monitors are listed and numbered up to 3, so the list was read again after
  // the change.
  const std::vector<DisplayInfo> ds = stores::enumerate_displays();
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[0].id, "A");
  EXPECT_EQ(ds[2].id, "C");
  EXPECT_EQ(ds[2].number, 3u);

  // Reads that fail on handles the system still reports leave their monitors out, counted.
  platform::sim::fail_call("GetMonitorInfoW", 87, {.times = -1});
  // Unlike enumerate_displays, read_displays also returns how many monitors it had to skip; here
  // all three are skipped.
  const stores::DisplayList list = stores::read_displays();
  EXPECT_TRUE(list.displays.empty());
  EXPECT_EQ(list.unreadable, 3u);
}

TEST_F(DisplaysTest, OrderIsPrimaryThenLeftThenTopAndStable) {
  std::vector<DisplayInfo> v{
      display("a", {1920, 0, 3840, 1080}),     display("b", {0, 0, 1920, 1080}, true),
      display("c", {-1920, 500, 0, 1580}),     display("d", {-1920, -500, 0, 580}),
      display("e", {-1920, 500, 0, 1000}),     display("f", {0, -1080, 1920, 0}, true),
  };
  // order_displays sorts the list and also assigns numbers from 1 in the new order.
  stores::order_displays(v);
  std::string order;
  // Each entry is appended as id plus number, so a single string compare checks both the order and
  // the numbering.
  for (const DisplayInfo& d : v) order += d.id + std::to_string(d.number) + " ";
  // Primaries b and f by top; then left -1920 by top (c before e: equal keys keep their order); then 1920.
  EXPECT_EQ(order, "f1 b2 d3 c4 e5 a6 ");
}

TEST_F(DisplaysTest, DescriptionAndJsonForm) {
  const std::vector<DisplayInfo> ds = two_side_by_side();
  // The scale in parentheses is dpi over 96 as a percentage. 96 dpi gives 100%, and 144 dpi gives
  // 144/96 = 1.5, which is 150%.
  EXPECT_EQ(stores::describe_display(ds[0]),
            "1: 1920x1080 @(0,0) \u00b7 dpi=96(100%) \u00b7 primary \u00b7 id=P \u00b7 dev=\\\\.\\DISPLAY9");
  EXPECT_EQ(stores::describe_display(ds[1]),
            "2: 1920x1080 @(1920,0) \u00b7 dpi=144(150%) \u00b7 id=R \u00b7 dev=\\\\.\\DISPLAY9");
  // Fractional scales are printed at full precision: 132/96 = 1.375 gives 137.5%, and 100/96 gives
  // 104.16666666666667%.
  for (const auto& [dpi, scale] : std::initializer_list<std::pair<std::uint32_t, const char*>>{
           {120, "(125%)"}, {132, "(137.5%)"}, {100, "(104.16666666666667%)"}, {192, "(200%)"}}) {
    EXPECT_NE(stores::describe_display(display("x", {0, 0, 1, 1}, false, dpi)).find(scale), std::string::npos)
        << dpi;
  }

  // A work area shorter than the bounds shows that workAreaPx comes from work_area. The quoted
  // name shows that the name is escaped. Here index is the display's number, 2, and the keys come
  // out in alphabetical order.
  DisplayInfo w = ds[1];
  w.work_area = {1920, 0, 3840, 1040};
  w.name = "Panel \"2\"";
  EXPECT_EQ(json::write_compact(stores::displays_to_json({w})),
            R"([{"boundsPx":{"height":1080,"width":1920,"x":1920,"y":0},"device":"\\\\.\\DISPLAY9","dpi":144,)"
            R"("height":1080,"id":"R","identityQuality":"interface","index":2,"name":"Panel \"2\"","primary":false,)"
            R"("rect":[1920,0,3840,1080],"width":1920,"workAreaPx":{"height":1040,"width":1920,"x":1920,"y":0}}])");
  // An empty list becomes an empty JSON array.
  EXPECT_EQ(json::write_compact(stores::displays_to_json({})), "[]");
}

TEST_F(DisplaysTest, SelectionFile) {
  const std::vector<DisplayInfo> ds = two_side_by_side();
  // The reason expected when displays exist but no usable selection does.
  const std::string union_reason = "default=all(union) count=2 (same as 0.1.10 / WE)";
  const std::string describe_p = stores::describe_display(ds[0]);
  // Each case gives the file content (none means no file), whether displays are passed, the
  // expected id (none means the union), and the exact reason. Whitespace-only content and a byte
  // that is not valid text behave like no file, and so does a file of cap size or more.
  // Surrounding whitespace is trimmed. Ids must match exactly, so "r" and "All" are unknown ids
  // that fall back to display 1. Control characters in the reason are escaped so it stays on one
  // line.
  const struct {
    std::optional<std::string> file;  // none: no file
    bool with_displays;
    std::optional<std::string> chosen;  // none: union
    std::string reason;
  } cases[] = {
      {std::nullopt, true, std::nullopt, union_reason},
      {std::nullopt, false, std::nullopt, "no_display_enum fallback=all"},
      {"all\n", true, std::nullopt, "selected=all(union)"},
      {" \t\n", true, std::nullopt, union_reason},
      {"R\xff", true, std::nullopt, union_reason},
      {"  R\r\n", true, "R", "selected display 2 \u00b7 " + stores::describe_display(ds[1])},
      {"r", true, "P", "previous display missing (id=r) fallback to 1 \u00b7 " + describe_p},
      {"GONE", false, std::nullopt, "previous display missing, none enumerated fallback=all"},
      {"All", true, "P", "previous display missing (id=All) fallback to 1 \u00b7 " + describe_p},
      // The file's text stays inside the reason's one line.
      {"R\n[1] forged\x1b\r", true, "P",
       "previous display missing (id=R [1] forged\\u001b) fallback to 1 \u00b7 " + describe_p},
      // Larger than any selection: not read at all.
      {"R" + std::string(stores::kDisplaySelectionCap, ' '), true, std::nullopt, union_reason},
  };
  // The file is removed before each case, so a case without a file does not see the previous
  // case's content.
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "display.json");
    if (c.file) put("display.json", *c.file);
    const stores::DisplaySelection s =
        stores::select_display(dir_, c.with_displays ? ds : std::vector<DisplayInfo>{});
    EXPECT_EQ(s.reason, c.reason) << c.file.value_or("<none>");
    // Compares the chosen id, where nullopt means no single display was chosen.
    EXPECT_EQ(s.display ? std::optional<std::string>(s.display->id) : std::nullopt, c.chosen)
        << c.file.value_or("<none>");
  }

  // Without a log folder there is no selection file.
  EXPECT_EQ(stores::display_selection_path(std::nullopt), std::nullopt);
  // The selection file is display.json directly inside the log folder.
  EXPECT_EQ(stores::display_selection_path(dir_), dir_ / "display.json");
  // Without a folder, the selection behaves as if no file existed.
  EXPECT_EQ(stores::select_display(std::nullopt, ds).reason, union_reason);

  // A display without a primary flag falls back to the first one.
  std::vector<DisplayInfo> no_primary{display("X", {0, 0, 10, 10}), display("Y", {10, 0, 20, 10})};
  stores::order_displays(no_primary);
  put("display.json", "gone");
  // No display is primary, so the unknown id "gone" falls back to number 1. order_displays gave
  // that number to X, which has the smaller left edge.
  EXPECT_EQ(stores::select_display(dir_, no_primary).display->id, "X");
}

// The back-off and the pond fleet look at the selection several times a second: a settled file is read
// from disk once, and a new selection written as the display command writes it is seen at the next look.
TEST_F(DisplaysTest, PollsReadASettledSelectionFileOnce) {
  const std::vector<DisplayInfo> ds = two_side_by_side();
  const std::filesystem::path file = dir_ / "display.json";
  put("display.json", "R\n");
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Both file times are set ten seconds back, which makes this the settled file the test name
  // refers to.
  const timespec past[2] = {{now.tv_sec - 10, 0}, {now.tv_sec - 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), past, 0), 0);
  // display_file_reads counts actual disk reads. Across the five polls the difference must be
  // exactly one.
  const std::uint64_t before = stores::display_file_reads();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stores::select_display(dir_, ds).display->id, "R");
  EXPECT_EQ(stores::display_file_reads() - before, 1u);
  // The same write the display command uses. Its new content must show on the very next
  // select_display, even though the earlier file was cached.
  ASSERT_TRUE(base::fs::write_document(file, "P\n"));
  EXPECT_EQ(stores::select_display(dir_, ds).display->id, "P");
}

TEST_F(DisplaysTest, LayoutBaseWinsInMultiDisplayMode) {
  const std::vector<DisplayInfo> ds = two_side_by_side();
  // The selection file says all, so any single display chosen below comes from the layout.
  put("display.json", "all");

  // Independent mode with base R picks R, and the reason names both the base and the effective
  // display.
  layout("independent", "R");
  stores::DisplaySelection s = stores::select_display(dir_, ds);
  ASSERT_TRUE(s.display);
  EXPECT_EQ(s.display->id, "R");
  EXPECT_EQ(s.reason, "layout_v2 base=R effective=R");

  // A base id that is absent from the list falls back to the first display, P, and the reason
  // shows both ids.
  layout("single", "GONE");
  s = stores::select_display(dir_, ds);
  ASSERT_TRUE(s.display);
  EXPECT_EQ(s.display->id, "P");
  EXPECT_EQ(s.reason, "layout_v2 base=GONE effective=P");

  // So do the layout's own ids.
  put("display-layout.v2.json",
      R"({"schema":2,"layout":"single","baseDisplayId":"GONE\n[1] forged\t","enabledDisplayIds":["x"]})");
  // The newline becomes a space and the tab becomes an escaped \t, so the layout's id stays on the
  // reason's one line.
  EXPECT_EQ(stores::select_display(dir_, ds).reason, "layout_v2 base=GONE [1] forged\\t effective=P");

  // The layout's display step needs displays; without any the selection file decides.
  EXPECT_EQ(stores::select_display(dir_, {}).reason, "selected=all(union)");

  // Layouts that cannot name a base are passed over, and so is a switched-off mode.
  for (const std::string& doc :
       {std::string(R"({"schema":2,"layout":"span","baseDisplayId":"R","ownerDisplayId":"R","enabledDisplayIds":["R"]})"),
        std::string(R"({"schema":2,"layout":"independent","enabledDisplayIds":["R"]})"),
        std::string(R"({"schema":2,"layout":"independent","baseDisplayId":7,"ownerDisplayId":"R"})"),
        std::string(R"({"schema":2,"revision":-3,"layout":"independent","baseDisplayId":"R"})"),
        std::string("{not json")}) {
    // Each of these documents falls back to the selection file's all. They cover span mode, a
    // missing base, a base that is not a string, a negative revision and unparsable text.
    put("display-layout.v2.json", doc);
    EXPECT_EQ(stores::select_display(dir_, ds).reason, "selected=all(union)") << doc;
  }
  layout("independent", "R");
  // The switch set to 0 stops layout use. Set to false, it does not, so the layout applies again
  // below.
  platform::env::set(kSwitch, "0");
  EXPECT_EQ(stores::select_display(dir_, ds).reason, "selected=all(union)");
  platform::env::set(kSwitch, "false");
  EXPECT_EQ(stores::select_display(dir_, ds).reason, "layout_v2 base=R effective=R");

  // A layout that could be used and then cannot (damaged, too large, of an unknown schema) keeps the main
  // pond on the last base rather than spreading it over the union; a layout removed gives the choice back.
  for (const std::string& doc : {std::string("{not json"), std::string(R"({"schema":3})")}) {
    // Each round starts from a good layout with base R, so the damaged read that follows has a
    // last base to keep.
    layout("independent", "R");
    ASSERT_EQ(stores::select_display(dir_, ds).display->id, "R");
    put("display-layout.v2.json", doc);
    s = stores::select_display(dir_, ds);
    ASSERT_TRUE(s.display) << doc;
    EXPECT_EQ(s.display->id, "R");
    // The reason must start with the kept base and a kept_after marker. The text after LAYOUT_ is
    // not checked.
    EXPECT_EQ(s.reason.rfind("layout_v2 base=R effective=R kept_after=LAYOUT_", 0), 0u) << s.reason;
  }
  // Removing the file, unlike damaging it, drops the kept base and hands the choice back to the
  // selection file.
  std::filesystem::remove(dir_ / "display-layout.v2.json");
  EXPECT_EQ(stores::select_display(dir_, ds).reason, "selected=all(union)");
}

TEST_F(DisplaysTest, SummaryText) {
  const std::vector<DisplayInfo> ds = two_side_by_side();
  put("display.json", "R\n");
  // The summary joins the selection reason, the file's current value, the options line, a count
  // line and one line per display description, in that order.
  EXPECT_EQ(stores::display_select_summary_of(stores::select_display(dir_, ds), ds),
            "display_select selected display 2 \u00b7 " + stores::describe_display(ds[1]) +
                "\n  current = R\n  options:  all / every display\ndisplays: 2 total\n  \u00b7 " +
                stores::describe_display(ds[0]) + "\n  \u00b7 " + stores::describe_display(ds[1]));

  std::filesystem::remove(dir_ / "display.json");
  // With no file and no displays, current shows all, the options offer display 1, and the count
  // line says none were enumerated.
  EXPECT_EQ(stores::display_select_summary_of(stores::select_display(dir_, {}), {}),
            "display_select no_display_enum fallback=all\n  current = all\n  options:  all / display 1\n"
            "displays: none enumerated");
}

TEST_F(DisplaysTest, SelectionFollowsTheAttachLogFolder) {
  // Resets the attach log and silences its echo, so no log folder is open at the start. Both are
  // undone at the end of the test.
  app::reset_attach_log_for_testing();
  app::set_echo_sink_for_testing([](std::string_view) {});
  platform::sim::set_monitors({{.rect = {0, 0, 1920, 1080}, .primary = true}, {.rect = {1920, 0, 3840, 1080}}});
  // With no log open there is no selection path, and display_select falls back to the default
  // union reason.
  EXPECT_EQ(stores::display_selection_path(), std::nullopt);
  EXPECT_EQ(stores::display_select().reason, "default=all(union) count=2 (same as 0.1.10 / WE)");

  // Opening the attach log on the test folder makes that folder the place display_select reads
  // from.
  ASSERT_TRUE(app::open_attach_log(dir_));
  EXPECT_EQ(stores::display_selection_path(), dir_ / "display.json");
  // The test takes the actual id of the second enumerated monitor, because simulated monitors
  // without an interface name get ids the test does not fix.
  const std::string second = stores::enumerate_displays()[1].id;
  put("display.json", second + "\n");
  const stores::DisplaySelection s = stores::display_select();
  ASSERT_TRUE(s.display);
  EXPECT_EQ(s.display->id, second);
  // rfind from position 0 checks that the summary starts with the selection of display 2.
  EXPECT_EQ(stores::display_select_summary().rfind("display_select selected display 2 \u00b7 ", 0), 0u);

  app::set_echo_sink_for_testing({});
  app::reset_attach_log_for_testing();
}

}  // namespace
