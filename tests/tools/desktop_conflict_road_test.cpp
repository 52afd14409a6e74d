// Other programs' windows on the desktop layer, end to end through the simulation console: two displays
// with the pond over both, one window inside the icon view over the pond, one below the desktop under it,
// and one over a strip of the second display only (too little of the pond to count as covering it).
// The watchdog's passes record each window that keeps covering the pond once (not once per pass) with one
// notice per program, yib_overlays answers every window in its format, and the troubleshooting export lists
// the records with other programs' window titles left out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::find_by;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

std::size_t count_in(const json::Value& lines, std::string_view needle) {
  std::size_t n = 0;
  if (const json::Array* a = lines.as_array()) {
    for (const json::Value& l : *a) n += text(l).find(needle) != std::string::npos ? 1 : 0;
  }
  return n;
}

class DesktopConflictRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("yib-conflict-road-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "profile" / "Desktop");
    fs::create_directories(dir_ / "run");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(DesktopConflictRoadTest, CoveringWindowsAreRecordedOnceAnsweredAndExportedRedacted) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(
      R"({"op":"monitors","list":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true},{"x":1920,"y":0,"w":1280,"h":1024}]})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));

  const json::Value over = console.ask(
      R"({"op":"desktop_window","exe":"fences.exe","class":"FencesView","title":"Secret plans","place":"defview",)"
      R"("rect":{"x":0,"y":0,"w":3200,"h":1080},"product":"Fences","version":[4,1,0,12]})");
  ASSERT_TRUE(ok(over)) << json::write_compact(over);
  const json::Value under = console.ask(
      R"({"op":"desktop_window","exe":"wallz.exe","class":"WallzLayer","title":"wallz bank.pdf","place":"bottom",)"
      R"("rect":{"x":0,"y":0,"w":3200,"h":1080}})");
  ASSERT_TRUE(ok(under)) << json::write_compact(under);
  const json::Value side = console.ask(
      R"({"op":"desktop_window","exe":"dock.exe","class":"DockBar","title":"dock","place":"top",)"
      R"("rect":{"x":1920,"y":900,"w":1280,"h":124}})");
  ASSERT_TRUE(ok(side)) << json::write_compact(side);

  // The first pass comes 2 s after the watchdog starts, then one every 20 s: five passes.
  (void)console.ask(R"({"op":"log"})");
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":20000})")));
  const json::Value lines = member(console.ask(R"({"op":"log"})"), "lines");
  EXPECT_EQ(count_in(lines, "desktop-conflict evidence="), 2u) << json::write_pretty(lines);
  EXPECT_EQ(count_in(lines, R"("kind":"covering_desktop","pid":)" + json::write_compact(member(over, "pid")) +
                                R"(,"process":"fences.exe","product":"Fences","version":"4.1.0.12")"),
            1u);
  EXPECT_EQ(count_in(lines, R"("process":"wallz.exe","product":null,"version":null)"), 1u);
  EXPECT_EQ(count_in(lines, "dock.exe"), 0u);

  // One notice per program, shown while the program runs on.
  const json::Value dialogs = member(console.ask(R"({"op":"dialogs"})"), "dialogs");
  std::size_t notices = 0;
  bool named_fences = false;
  for (const json::Value& d : *dialogs.as_array()) {
    if (text(member(d, "caption")) != "壁纸显示可能受影响" && text(member(d, "caption")) != "Wallpaper display may be affected") {
      continue;
    }
    ++notices;
    named_fences = named_fences || text(member(d, "text")).find("Fences（fences.exe）") != std::string::npos;
  }
  EXPECT_EQ(notices, 2u) << json::write_pretty(dialogs);
  EXPECT_TRUE(named_fences);
  ASSERT_TRUE(ok(console.ask(R"({"op":"answer_dialogs","with":"ok"})")));

  // The panels' overlay answer: every window, the one on the second display with its own rectangle.
  const json::Value overlays = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_overlays","args":{}})");
  ASSERT_TRUE(ok(overlays)) << json::write_compact(overlays);
  const json::Value& windows = member(member(overlays, "result"), "windows");
  const json::Value* dock = find_by(windows, "class", "DockBar");
  ASSERT_NE(dock, nullptr) << json::write_pretty(windows);
  EXPECT_EQ(json::write_compact(*dock),
            R"({"class":"DockBar","cloaked":false,"ours":false,"pid":)" + json::write_compact(member(side, "pid")) +
                R"(,"process":"dock","rect":[1920,900,3200,1024],"title":"dock"})");
  const json::Value* wallz = find_by(windows, "class", "WallzLayer");
  ASSERT_NE(wallz, nullptr);
  EXPECT_EQ(text(member(*wallz, "title")), "wallz bank.pdf");
  EXPECT_NE(text(member(member(overlays, "result"), "report")).find("DockBar"), std::string::npos);

  // The export: both records, and the overlay report without other programs' titles.
  const json::Value exported = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_export_diagnostics","args":{}})");
  ASSERT_TRUE(ok(exported)) << json::write_compact(exported);
  std::ifstream f(fs::path(text(member(exported, "result"))), std::ios::binary);
  std::stringstream buf;
  buf << f.rdbuf();
  const std::string body = buf.str();
  const auto conflicts_at = body.find("==== 本次运行的桌面冲突证据 ====");
  ASSERT_NE(conflicts_at, std::string::npos);
  const std::string conflicts = body.substr(conflicts_at, body.find("==== 控件鼠标捕获 ====") - conflicts_at);
  EXPECT_NE(conflicts.find(R"("process": "fences.exe")"), std::string::npos) << conflicts;
  EXPECT_NE(conflicts.find(R"("process": "wallz.exe")"), std::string::npos) << conflicts;
  EXPECT_NE(body.find("class=DockBar"), std::string::npos);
  for (std::string_view title : {"Secret plans", "wallz bank.pdf", "\"dock\""}) {
    EXPECT_EQ(body.find(title), std::string::npos) << title;
  }
  EXPECT_NE(body.find("title=(已隐去,"), std::string::npos);

  EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console.wait_exit(), 0);
}

}  // namespace
