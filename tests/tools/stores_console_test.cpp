// The stores as a user meets them through the program with its default wiring, where a page, a damaged file
// or a killed process could lose the user's data or lock it out: the pages' separate local storages writing
// one mirror, a settings file edited by hand, unusable settings, a first run that meets values the settings
// refuse, custom-fish files over the reader's limit and the backups of old catalog snapshots, the retired note
// exported while the process dies, and one settings change told to the pond once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::compact;
using console_session::environment;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::read_file;
using console_session::text;
using console_session::write_file;

// The names in `folder` that contain `part`, sorted.
std::vector<std::string> names_containing(const fs::path& folder, std::string_view part) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string n = e.path().filename().string();
    if (n.find(part) != std::string::npos) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class StoresConsole : public console_session::ConsoleFolderTest {
 protected:
  StoresConsole()
      : ConsoleFolderTest(std::string("yib-stores-console-") +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  void SetUp() override {
    ConsoleFolderTest::SetUp();
    fs::create_directories(data(""));
  }

  static void start(LiveConsole& console) {
    ASSERT_TRUE(console_session::start_until_pond_ready(console)) << "the pond page never reported ready";
  }

  // A command of the settings panel (the framework's command channel).
  static json::Value panel(LiveConsole& console, std::string_view cmd, std::string_view args = "{}") {
    return console.ask(R"({"op":"invoke","label":"settings","cmd":")" + std::string(cmd) + R"(","args":)" +
                       std::string(args) + "}");
  }
  // A command of the main pond page (the page bridge).
  static json::Value pond(LiveConsole& console, std::string_view cmd, std::string_view args = "{}") {
    return console.ask(R"({"op":"page_invoke","page":"host","cmd":")" + std::string(cmd) + R"(","args":)" +
                       std::string(args) + "}");
  }
  static std::string store_write_args(std::string_view keys) {
    return R"({"json":)" + compact(json::Value(R"({"v":1,"keys":)" + std::string(keys) + "}")) + "}";
  }

  // The attach-log lines since the last call, joined.
  static std::string log(LiveConsole& console) {
    std::string all;
    const json::Value answer = console.ask(R"({"op":"log"})");
    if (const json::Array* lines = member(answer, "lines").as_array()) {
      for (const json::Value& l : *lines) all += text(l) + "\n";
    }
    return all;
  }

  // The "yib-settings-changed" scripts a page ran since the last call.
  static std::vector<std::string> settings_events(LiveConsole& console, std::string_view page) {
    std::vector<std::string> out;
    const json::Value answer = console.ask(R"({"op":"page_scripts","page":")" + std::string(page) + R"("})");
    if (const json::Array* scripts = member(answer, "scripts").as_array()) {
      for (const json::Value& s : *scripts) {
        if (text(member(s, "text")).find("'yib-settings-changed'") != std::string::npos)
          out.push_back(text(member(s, "text")));
      }
    }
    return out;
  }

  // The custom-fish request of the editor panel; its result, or {"error": text}.
  static json::Value fish(LiveConsole& console, std::string_view request) {
    const json::Value a = console.ask(R"({"op":"invoke","label":"editor","cmd":"yib_custom_fish","args":{"request":)" +
                                      std::string(request) + "}}");
    if (ok(a)) return member(a, "result");
    return json::Value(json::Object{{"error", member(a, "error")}});
  }
};

TEST_F(StoresConsole, APageWriteKeepsWhatTheOtherPagesStored) {
  LiveConsole console(environment(dir_), {"--virtual-time"});
  start(console);
  const std::string note = compact(json::Value(R"({"text":"feed the koi at noon"})"));
  ASSERT_TRUE(ok(panel(console, "store_write", store_write_args(R"({"yib.notes.v1":)" + note + R"(,"panel.k":"1"})"))));
  // The pond's storage knows nothing of the panel's keys; its whole storage is written.
  ASSERT_TRUE(ok(pond(console, "store_write", store_write_args(R"({"pond.k":"2"})"))));

  const json::Value status = panel(console, "yib_retired_status");
  ASSERT_TRUE(ok(status)) << compact(status);
  EXPECT_EQ(member(member(status, "result"), "note"), json::Value(true)) << compact(status);
  auto keys = [&] {
    const json::Value read = pond(console, "store_read");
    auto mirror = json::parse(text(member(read, "result")));
    return mirror ? compact(member(*mirror, "keys")) : "<" + compact(read) + ">";
  };
  EXPECT_EQ(keys(), R"({"panel.k":"1","pond.k":"2","yib.notes.v1":)" + note + "}");

  // A page still removes what it alone stored.
  ASSERT_TRUE(ok(panel(console, "store_write", store_write_args(R"({"yib.notes.v1":)" + note + "}"))));
  ASSERT_TRUE(ok(pond(console, "store_write", store_write_args("{}"))));
  EXPECT_EQ(keys(), R"({"yib.notes.v1":)" + note + "}");
}

TEST_F(StoresConsole, ASettingsFileEditedByHandIsWhatTheNextReadAnswers) {
  LiveConsole console(environment(dir_), {"--virtual-time"});
  start(console);
  ASSERT_TRUE(ok(panel(console, "yib_settings_get")));
  ASSERT_TRUE(ok(panel(console, "yib_settings_patch", R"({"request":{"baseRevision":1,"patch":{"fishCount":9}}})")));
  const auto fish_count = [&] {
    const json::Value got = panel(console, "yib_settings_get");
    return compact(member(member(member(got, "result"), "values"), "fishCount"));
  };
  EXPECT_EQ(fish_count(), "9");
  // The program holds the document it wrote; the user's edits, of the same length and of another, are read.
  const auto edit = [&](std::string_view from, std::string_view to) {
    std::string text = read_file(data("settings.v2.json"));
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    write_file(data("settings.v2.json"), text.replace(at, from.size(), to));
  };
  edit(R"("fishCount":9)", R"("fishCount":7)");
  EXPECT_EQ(fish_count(), "7");
  edit(R"("fishCount":7)", R"("fishCount":12)");
  EXPECT_EQ(fish_count(), "12");
  EXPECT_EQ(fish_count(), "12");
}

TEST_F(StoresConsole, AResetStartsNewSettingsWhenTheSettingsAndTheirBackupAreDamaged) {
  {
    LiveConsole console(environment(dir_), {"--virtual-time"});
    start(console);
    const json::Value got = panel(console, "yib_settings_get");
    ASSERT_TRUE(ok(got)) << compact(got);
    ASSERT_TRUE(ok(panel(console, "yib_settings_patch", R"({"request":{"baseRevision":1,"patch":{"fishCount":9}}})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"quit"})")));
  }
  write_file(data("settings.v2.json"), "{\"schema\":2,\"revis");
  write_file(data("settings.v2.json.bak"), "not json");

  LiveConsole console(environment(dir_), {"--virtual-time"});
  start(console);
  const json::Value stuck = panel(console, "yib_settings_get");
  ASSERT_FALSE(ok(stuck));
  EXPECT_TRUE(text(member(stuck, "error")).starts_with("SETTINGS_RECOVERY_REQUIRED:")) << compact(stuck);
  EXPECT_NE(text(member(stuck, "error")).find("reset the settings"), std::string::npos) << compact(stuck);
  // A patch cannot get past it; the user's reset can.
  EXPECT_FALSE(ok(panel(console, "yib_settings_patch", R"({"request":{"baseRevision":0,"patch":{"fishCount":3}}})")));
  const json::Value reset = panel(console, "yib_settings_patch", R"({"request":{"baseRevision":0,"reset":true}})");
  ASSERT_TRUE(ok(reset)) << compact(reset);
  EXPECT_EQ(compact(member(member(reset, "result"), "values")), "{}");

  // The damaged files are kept aside, and the settings work again.
  EXPECT_EQ(names_containing(data(""), ".damaged-").size(), 2u);
  for (const std::string& name : names_containing(data(""), ".damaged-")) {
    const std::string bytes = read_file(data(name));
    EXPECT_TRUE(bytes == "not json" || bytes == "{\"schema\":2,\"revis") << name << ": " << bytes;
  }
  const std::string base = compact(member(member(reset, "result"), "revision"));
  const json::Value patched =
      panel(console, "yib_settings_patch", R"({"request":{"baseRevision":)" + base + R"(,"patch":{"fishCount":4}}})");
  ASSERT_TRUE(ok(patched)) << compact(patched);
  EXPECT_TRUE(ok(panel(console, "yib_settings_get")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"quit"})")));
}

// The first run takes values from the store mirror on disk, or adopts a page's own copy over untouched
// defaults: only values a patch would accept get in, and the pond never hears the others.
TEST_F(StoresConsole, TheFirstRunTakesOnlyValuesTheSettingsAccept) {
  const std::string bad = R"({"clockX":"evil","fishCount":-5,"fishSpeed":3,"turtleCount":2.0})";
  struct Case {
    const char* name;
    bool on_disk;
  };
  for (const Case c : {Case{"from the mirror on disk", true}, Case{"adopted from the panel's copy", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data(""));
    fs::create_directories(data(""));
    if (c.on_disk) write_file(data("store.json"), R"({"keys":{"yib.settings.v1":)" + compact(json::Value(bad)) + R"(},"v":1})");
    LiveConsole console(environment(dir_), {"--virtual-time"});
    start(console);
    (void)settings_events(console, "host");
    (void)log(console);
    const json::Value got =
        c.on_disk ? panel(console, "yib_settings_get")
                  : panel(console, "yib_settings_get", R"({"legacy":)" + compact(json::Value(bad)) + "}");
    ASSERT_TRUE(ok(got)) << compact(got);
    EXPECT_EQ(compact(member(member(got, "result"), "values")), R"({"fishSpeed":3,"turtleCount":2})");
    auto stored = json::parse(read_file(data("settings.v2.json")));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(compact(member(*stored, "values")), R"({"fishSpeed":3,"turtleCount":2})");
    const std::string lines = log(console);
    EXPECT_NE(lines.find("migration_value_dropped"), std::string::npos) << lines;
    EXPECT_NE(lines.find("key=\"clockX\""), std::string::npos) << lines;
    EXPECT_NE(lines.find("key=\"fishCount\""), std::string::npos) << lines;
    for (const std::string& event : settings_events(console, "host")) EXPECT_EQ(event.find("evil"), std::string::npos);
    ASSERT_TRUE(ok(console.ask(R"({"op":"quit"})")));
  }
}

// One settings change reaches every page's document once: a patch of the settings panel or of the main pond,
// on one display and on two, also when the page that patched then writes its store with the answer it got
// (its snapshot of the settings), as the pages do after a change.
TEST_F(StoresConsole, OneSettingsChangeIsToldToEveryPageOnce) {
  struct Case {
    const char* name;
    bool two_displays;
    bool from_pond;
    bool page_writes_snapshot;
  };
  const Case cases[] = {
      {"panel, one display", false, false, false},        {"pond, one display", false, true, false},
      {"panel and its snapshot, one display", false, false, true},
      {"pond and its snapshot, one display", false, true, true},
      {"panel and its snapshot, two displays", true, false, true},
      {"pond and its snapshot, two displays", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data(""));
    fs::create_directories(data(""));
    if (c.two_displays) {
      write_file(data("display-layout.v2.json"),
                 R"({"schema":2,"revision":1,"layout":"independent","baseDisplayId":"MON-A","ownerDisplayId":"MON-A",)"
                 R"("enabledDisplayIds":["MON-A","MON-B"]})");
    }
    LiveConsole console(environment(dir_), {"--virtual-time"});
    ASSERT_TRUE(ok(console.ask(
        R"({"op":"monitors","list":[{"x":0,"y":0,"w":1920,"h":1080,"interface":"MON-A"},)"
        R"({"x":1920,"y":0,"w":1920,"h":1080,"interface":"MON-B"}]})")));
    start(console);
    std::vector<std::string> pages{"settings"};
    for (int t = 0; t < 60'000; t += 500) {
      const auto ponds = console_session::host_pages(console);
      const std::size_t want = c.two_displays ? 2 : 1;
      std::size_t ready = 0;
      for (const auto& [id, p] : ponds) ready += member(p, "ready") == json::Value(true);
      if (ready == want && ponds.size() == want) {
        for (const auto& [id, p] : ponds) pages.push_back(text(member(p, "page")));
        break;
      }
      ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":500})")));
    }
    ASSERT_EQ(pages.size(), c.two_displays ? 3u : 2u) << "the ponds never became ready";

    const json::Value got = panel(console, "yib_settings_get");
    ASSERT_TRUE(ok(got)) << compact(got);
    ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
    for (const std::string& page : pages) (void)settings_events(console, page);

    const std::string base = compact(member(member(got, "result"), "revision"));
    const std::string request = R"({"request":{"baseRevision":)" + base + R"(,"patch":{"clockX":5}}})";
    const json::Value patched = c.from_pond ? pond(console, "yib_settings_patch", request)
                                            : panel(console, "yib_settings_patch", request);
    ASSERT_TRUE(ok(patched)) << compact(patched);
    if (c.page_writes_snapshot) {
      const std::string store = R"({"keys":{"page.k":"1"},"settingsSnapshot":)" +
                                compact(member(patched, "result")) + R"(,"v":1})";
      const std::string args = R"({"json":)" + compact(json::Value(store)) + "}";
      ASSERT_TRUE(ok(c.from_pond ? pond(console, "store_write", args) : panel(console, "store_write", args)));
    }
    ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
    for (const std::string& page : pages) {
      const std::vector<std::string> events = settings_events(console, page);
      EXPECT_EQ(events.size(), 1u) << page;
      // The event carries, byte for byte, the document the patching page was answered with.
      const std::string answer = compact(member(patched, "result"));
      for (const std::string& e : events) EXPECT_NE(e.find("detail:" + answer + "}"), std::string::npos) << page;
    }
    // A later change is told again.
    const std::string next = compact(member(member(patched, "result"), "revision"));
    ASSERT_TRUE(ok(panel(console, "yib_settings_patch",
                         R"({"request":{"baseRevision":)" + next + R"(,"patch":{"clockX":6}}})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
    for (const std::string& page : pages) EXPECT_EQ(settings_events(console, page).size(), 1u) << page;
    ASSERT_TRUE(ok(console.ask(R"({"op":"quit"})")));
  }
}

// A catalog snapshot over the reader's limit (as an older version could write one) is passed over like a
// damaged one: the designs come back from the newest snapshot that reads.
TEST_F(StoresConsole, CustomFishRecoverPastASnapshotOverTheReadersLimit) {
  write_file(data("custom-fish.catalog-2.v1.json"), R"({"list":[{"id":"koi"},{"id":"carp"}],"revision":2,"schema":1})");
  {
    std::ofstream big(data("custom-fish.catalog-3.v1.json"), std::ios::binary);
    big << R"({"list":[{"id":"koi","skin":"data:image/png;base64,)";
  }
  fs::resize_file(data("custom-fish.catalog-3.v1.json"), 65u * 1024 * 1024);  // sparse: cheap to make and read
  write_file(data("custom-fish.pond.v1.json"), R"({"schema":1,"catalogRevision":3,"fish":[]})");

  LiveConsole console(environment(dir_), {"--virtual-time"});
  start(console);
  const json::Value got = fish(console, R"({"op":"get"})");
  ASSERT_FALSE(got.find("error")) << compact(got);
  std::string ids;
  if (const json::Array* list = member(got, "catalog").as_array()) {
    for (const json::Value& d : *list) ids += text(member(d, "id")) + " ";
  }
  EXPECT_EQ(ids, "koi carp ");
  // And the designs can be changed again.
  const json::Value changed = fish(console, R"({"op":"catalog","catalogRevision":)" +
                                                compact(member(got, "catalogRevision")) + R"(,"list":[{"id":"koi"}]})");
  EXPECT_FALSE(changed.find("error")) << compact(changed);
  ASSERT_TRUE(ok(console.ask(R"({"op":"quit"})")));
}

// A catalog write that a killed process cut short leaves the snapshot's backup behind: it goes with its
// snapshot.
TEST_F(StoresConsole, OldCatalogSnapshotsGoWithTheirBackups) {
  const std::string one = R"({"list":[{"id":"koi"}],"revision":1,"schema":1})";
  const std::string two = R"({"list":[{"id":"koi"},{"id":"carp"}],"revision":2,"schema":1})";
  write_file(data("custom-fish.catalog-1.v1.json"), one);
  write_file(data("custom-fish.catalog-1.v1.json.bak"), one);
  write_file(data("custom-fish.catalog-2.v1.json"), two);
  write_file(data("custom-fish.catalog-2.v1.json.bak"), two);
  write_file(data("custom-fish.pond.v1.json"), R"({"schema":1,"catalogRevision":2,"fish":[]})");

  LiveConsole console(environment(dir_), {"--virtual-time"});
  start(console);
  json::Value a = fish(console, R"({"op":"catalog","catalogRevision":2,"list":[{"id":"koi"}]})");
  ASSERT_EQ(compact(member(a, "catalogRevision")), "3") << compact(a);
  EXPECT_EQ(names_containing(data(""), "custom-fish.catalog-"),
            (std::vector<std::string>{"custom-fish.catalog-2.v1.json", "custom-fish.catalog-2.v1.json.bak",
                                      "custom-fish.catalog-3.v1.json"}));
  a = fish(console, R"({"op":"catalog","catalogRevision":3,"list":[{"id":"eel"}]})");
  ASSERT_EQ(compact(member(a, "catalogRevision")), "4") << compact(a);
  EXPECT_EQ(names_containing(data(""), "custom-fish.catalog-"),
            (std::vector<std::string>{"custom-fish.catalog-3.v1.json", "custom-fish.catalog-4.v1.json"}));
  ASSERT_TRUE(ok(console.ask(R"({"op":"quit"})")));
}

// Every start exports the retired note; a process killed in the middle of that export leaves no part of a
// note file, and the next start writes it whole.
TEST_F(StoresConsole, ARetiredNoteIsExportedWholeOrNotAtAll) {
  const std::string note = "feed the koi at noon\nand the carp at dusk";
  write_file(data("store.json"), R"({"keys":{"yib.notes.v1":)" +
                                     compact(json::Value(compact(json::Value(json::Object{{"text", note}})))) +
                                     R"(},"v":1})");
  const fs::path folder = data("retired-notes");
  {
    LiveConsole console(environment(dir_), {"--virtual-time"});
    ASSERT_TRUE(ok(console.ask(R"({"op":"cut_write","step":"flush_temp","file":"notes-","kill":true})")));
    // The program ends inside the export, which the start runs: an answer stops coming.
    const bool ended = console.ask(R"({"op":"start"})").is_null() || console.ask(R"({"op":"idle"})").is_null();
    EXPECT_TRUE(ended);
    (void)console.kill_hard();
  }
  for (const std::string& name : names_containing(folder, "notes-"))
    EXPECT_FALSE(name.ends_with(".txt")) << name << ": no note file, whole or cut";

  LiveConsole console(environment(dir_), {"--virtual-time"});
  start(console);
  const std::vector<std::string> left = names_containing(folder, "notes-");
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  EXPECT_TRUE(left[0].ends_with(".txt")) << left[0];
  EXPECT_EQ(read_file(folder / left[0]), note);
  ASSERT_TRUE(ok(console.ask(R"({"op":"quit"})")));
}

}  // namespace
