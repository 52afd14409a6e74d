// Custom fish through the program as a user meets it: the simulation console starts it with its own wiring,
// the control panel adds, lists, places, changes and removes designs through the command channel, the pond
// page grows its fish through the page bridge, the files on disk hold exactly what the formats say, and a
// data folder damaged in the ways a crash or a disk leaves it recovers to the newest designs with the rest
// set aside in the conflicts file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::compact;
using console_session::find_by;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::read_file;
using console_session::text;

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::vector<std::string> names_containing(const fs::path& dir, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.find(part) != std::string::npos) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string snapshot(int revision, const std::string& list) {
  return R"({"list":[)" + list + R"(],"revision":)" + std::to_string(revision) + R"(,"schema":1})";
}

// The pond file's bytes for fish given as {id, display (JSON text), slot (JSON text), progress, initialized}.
struct F {
  std::string id, display, slot, progress;
  bool initialized;
};
std::string pond_bytes(int revision, const std::vector<F>& fish) {
  std::string out = R"({"schema":1,"catalogRevision":)" + std::to_string(revision) + R"(,"fish":[)";
  for (std::size_t i = 0; i < fish.size(); ++i) {
    const F& f = fish[i];
    out += (i ? "," : "") + std::string(R"({"id":")") + f.id + R"(","displayId":)" + f.display + R"(,"slot":)" + f.slot +
           R"(,"progress":)" + f.progress + R"(,"runtime":0.0,"feedBonus":0.0,"windowRuntime":0.0,"windowBonus":0.0,)" +
           R"("initialized":)" + (f.initialized ? "true" : "false") + "}";
  }
  return out + "]}";
}

class CustomFishConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("yib-fish-console-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(data());
    fs::create_directories(dir_ / "run");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path data() const { return dir_ / "profile" / ".quillmere"; }

  // Starts the program and waits until the pond page reports ready.
  void start(LiveConsole& console) {
    ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
    bool ready = false;
    for (int i = 0; i < 20 && !ready; ++i) {
      const json::Value pages = console.ask(R"({"op":"pages"})");
      const json::Value* host = find_by(member(pages, "pages"), "page", "host");
      ready = host && member(*host, "ready") == json::Value(true);
      if (!ready) {
        ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":500})")));
      }
    }
    ASSERT_TRUE(ready) << "the pond page never reported ready";
  }

  // The control panel's request; the answer's `result` or, when it failed, {"error": text}.
  static json::Value panel(LiveConsole& console, const std::string& request, const char* label = "editor") {
    const json::Value a = console.ask(std::string(R"({"op":"invoke","label":")") + label +
                                      R"(","cmd":"yib_custom_fish","args":{"request":)" + request + "}}");
    if (ok(a)) return member(a, "result");
    json::Object e;
    e["error"] = member(a, "error");
    return json::Value(std::move(e));
  }

  static std::string fish_ids(const json::Value& answer) {
    std::string out;
    if (const json::Array* fish = member(answer, "fish").as_array()) {
      for (const json::Value& f : *fish) out += text(member(f, "id")) + " ";
    }
    return out;
  }

  // The "yib-custom-fish-change" scripts a page ran since the last call.
  static std::vector<std::string> fish_events(LiveConsole& console, std::string_view page) {
    const json::Value answer = console.ask(R"({"op":"page_scripts","page":")" + std::string(page) + R"("})");
    std::vector<std::string> out;
    if (const json::Array* scripts = member(answer, "scripts").as_array()) {
      for (const json::Value& s : *scripts) {
        if (text(member(s, "text")).find("'yib-custom-fish-change'") != std::string::npos) out.push_back(text(member(s, "text")));
      }
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(CustomFishConsole, PanelAddsListsPlacesChangesAndRemovesDesigns) {
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  start(console);
  (void)fish_events(console, "host");

  // Add: the panel saves two designs at the revision it read.
  json::Value a = panel(console, R"({"op":"get"})");
  ASSERT_EQ(compact(member(a, "catalogRevision")), "1") << compact(a);
  const json::Value* primary = find_by(member(a, "displays"), "name", "屏幕 1");
  ASSERT_NE(primary, nullptr) << compact(a);
  EXPECT_EQ(member(*primary, "active"), json::Value(true)) << "the main pond shows it";
  const json::Value primary_id = member(*primary, "id");
  const std::string display = json::quote(text(primary_id));
  const std::string koi = R"({"id":"koi","name":"Koi","skin":"data:image/png;base64,AAAA"})";
  a = panel(console, R"({"op":"catalog","catalogRevision":1,"list":[)" + koi + R"(,{"id":"carp"}]})");
  ASSERT_EQ(compact(member(a, "catalogRevision")), "2") << compact(a);
  EXPECT_EQ(fish_ids(a), "koi carp ");

  // Place one as a fry on the main pond's display: the pond page hears of it.
  a = panel(console, R"({"op":"place","id":"koi","displayId":)" + display + R"(,"slot":0,"fry":true})");
  ASSERT_FALSE(member(a, "error").is_string()) << compact(a);
  const std::vector<std::string> events = fish_events(console, "host");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("action":"place")"), std::string::npos) << events[0];

  // The files hold exactly the formats' bytes.
  const F placed{"koi", display, "0", "0.0", true};
  EXPECT_EQ(read_file(data() / "custom-fish.catalog-2.v1.json"), snapshot(2, koi + R"(,{"id":"carp"})"));
  EXPECT_EQ(read_file(data() / "custom-fish.pond.v1.json"),
            pond_bytes(2, {placed, {"carp", "null", "null", "86400.0", false}}));
  EXPECT_EQ(read_file(data() / "custom-fish.pond.v1.json.bak"),
            pond_bytes(2, {{"koi", "null", "null", "86400.0", false}, {"carp", "null", "null", "86400.0", false}}));

  // List from the settings window; change and remove from the editor.
  a = panel(console, R"({"op":"get","catalogRevision":2})", "settings");
  EXPECT_TRUE(member(a, "catalog").is_null()) << compact(a);
  EXPECT_EQ(fish_ids(a), "koi carp ");
  a = panel(console, R"({"op":"catalog","catalogRevision":2,"list":[{"id":"koi","name":"Koi II"}]})");
  ASSERT_EQ(compact(member(a, "catalogRevision")), "3") << compact(a);
  EXPECT_EQ(fish_ids(a), "koi ");
  EXPECT_EQ(read_file(data() / "custom-fish.catalog-3.v1.json"), snapshot(3, R"({"id":"koi","name":"Koi II"})"));
  EXPECT_EQ(read_file(data() / "custom-fish.pond.v1.json"), pond_bytes(3, {placed}));

  // The pond page lists the fish of its display and grows them: the first tick adds at most 5 s, later ones
  // the time since the previous tick, and food on top; it may not change the catalog or the places.
  auto pond = [&](const std::string& request) {
    const json::Value r = console.ask(R"({"op":"page_invoke","page":"host","cmd":"yib_custom_fish","args":{"request":)" +
                                      request + "}}");
    EXPECT_TRUE(ok(r) || member(r, "rejected") == json::Value(true)) << compact(r);
    return member(r, "error").is_string() ? json::Value(json::Object{{"error", member(r, "error")}}) : member(r, "result");
  };
  a = pond(R"({"op":"get"})");
  EXPECT_EQ(member(a, "sourceDisplayId"), primary_id) << compact(a);
  const json::Value caps = console.ask(R"({"op":"page_invoke","page":"host","cmd":"yib_capabilities"})");
  EXPECT_EQ(member(member(caps, "result"), "customFishGrowth"), json::Value(true)) << compact(caps);
  a = pond(R"({"op":"tick","seconds":30})");
  EXPECT_EQ(compact(member(member(a, "fish").as_array()->at(0), "progress")), "5.0") << compact(a);
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":2000})")));
  a = pond(R"({"op":"tick","seconds":30,"food":{"koi":1}})");
  EXPECT_EQ(compact(member(member(a, "fish").as_array()->at(0), "progress")), "127.0") << compact(a);
  EXPECT_EQ(compact(pond(R"({"op":"catalog","catalogRevision":3,"list":[]})")), R"({"error":"CUSTOM_PANEL_REQUIRED"})");
  EXPECT_EQ(fish_events(console, "host").size(), 1u) << "the catalog change reached the pond showing koi";
  const std::string stored = read_file(data() / "custom-fish.pond.v1.json");
  EXPECT_NE(stored.find(R"("progress":127.0,"runtime":7.0,"feedBonus":120.0,"windowRuntime":7.0,"windowBonus":120.0)"),
            std::string::npos)
      << stored;

  // Callers and operations the panel may not use.
  EXPECT_EQ(compact(panel(console, R"({"op":"get"})", "main")), R"({"error":"LAYOUT_PANEL_REQUIRED"})");
  EXPECT_EQ(compact(panel(console, R"({"op":"tick","seconds":1})", "settings")), R"({"error":"CUSTOM_HOST_REQUIRED"})");

  EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console.wait_exit(), 0);
}

// Three folders as a crash or a disk leaves them. Each recovers at the first request to the newest valid
// designs; designs only an older source holds wait in the conflicts file, and the damaged files are kept.
TEST_F(CustomFishConsole, DamagedFoldersRecoverToTheNewestDesigns) {
  const std::string koi = R"({"id":"koi"})", carp = R"({"id":"carp"})", ray = R"({"id":"ray"})", eel = R"({"id":"eel"})";
  const std::string pond3 = pond_bytes(3, {{"koi", "null", "null", "86400.0", true}});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* catalog;
    const char* revision;
    const char* mode;
    const char* conflicts;
    const char* preserved;  // the original kept of this file
  };
  const Case cases[] = {
      {"zero-filled pond",
       {{"custom-fish.pond.v1.json", std::string(4096, '\0')},
        {"custom-fish.catalog-2.v1.json", snapshot(2, koi + "," + carp)},
        {"custom-fish.catalog-3.v1.json", snapshot(3, koi + "," + ray)}},
       R"([{"id":"koi"},{"id":"ray"}])", "4", "rebuilt_adult", R"({"candidates":[{"id":"carp"}],"schema":1})",
       "custom-fish.pond.v1.json.recovery-original-"},
      {"damaged snapshot",
       {{"custom-fish.pond.v1.json", pond3},
        {"custom-fish.catalog-3.v1.json", R"({"list":[{"id":"koi"},)"},
        {"custom-fish.catalog-2.v1.json", snapshot(2, koi + "," + carp)},
        {"custom-fish.catalog.v1.json", snapshot(1, koi + "," + eel)}},
       R"([{"id":"koi"},{"id":"carp"}])", "2", "restored", R"({"candidates":[{"id":"eel"}],"schema":1})",
       "custom-fish.catalog-3.v1.json.recovery-original-"},
      {"snapshot and its .bak missing",
       {{"custom-fish.pond.v1.json", pond3}, {"custom-fish.catalog-2.v1.json", snapshot(2, koi + "," + carp)}},
       R"([{"id":"koi"},{"id":"carp"}])", "2", "restored", "<missing>", "custom-fish.pond.v1.json.recovery-original-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    for (const auto& [name, bytes] : c.files) write_file(data() / name, bytes);

    LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
    start(console);
    const json::Value a = panel(console, R"({"op":"get"})");
    ASSERT_FALSE(member(a, "error").is_string()) << compact(a);
    EXPECT_EQ(compact(member(a, "catalog")), c.catalog);
    EXPECT_EQ(compact(member(a, "catalogRevision")), c.revision);
    EXPECT_EQ(member(a, "recoveryMode"), json::Value(c.mode));
    EXPECT_EQ(member(a, "recoveryNotice"), json::Value(true));
    EXPECT_EQ(read_file(data() / "custom-fish.conflicts.v1.json"), c.conflicts);
    EXPECT_EQ(names_containing(data(), c.preserved).size(), 1u);
    const std::string record = read_file(data() / "custom-fish.recovery.v1.json");
    EXPECT_EQ(record, std::string(R"({"catalogRevision":)") + c.revision + R"(,"fishCount":)" +
                          (std::string(c.name) == "zero-filled pond" ? "2" : "1") + R"(,"growthResetToAdult":)" +
                          (std::string(c.mode) == "rebuilt_adult" ? "true" : "false") + R"(,"schema":1,"status":"recovered"})");
    // The designs set aside are offered back, and the next request answers without another recovery.
    if (std::string(c.conflicts) != "<missing>") {
      EXPECT_EQ(member(a, "recoveryChoices").as_array()->size(), 1u) << compact(a);
    }
    EXPECT_EQ(compact(member(panel(console, R"({"op":"get"})"), "catalogRevision")), c.revision);
    EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
    EXPECT_EQ(console.wait_exit(), 0);
  }
}

}  // namespace
