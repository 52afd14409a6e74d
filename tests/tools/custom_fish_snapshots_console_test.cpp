// Custom fish through the program as a user meets it, after the pond file and its backup were lost: the
// panel starts again from an empty catalog, and its edits never delete the older snapshot that still holds
// the user's designs. And while a write is refused again and again (a held file, a full disk), each edit
// and each recovery is answered as a failure, leaves no copy per attempt, and keeps each original once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::compact;
using console_session::ConsoleFolderTest;
using console_session::environment;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::read_file;
using console_session::text;
using console_session::write_file;

TEST(CustomFishSnapshotsConsole, CatalogEditsKeepTheSnapshotOfTheLostPond) {
  const fs::path dir = fs::temp_directory_path() / ("yib-fish-snapshots-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path data = dir / "profile" / ".quillmere";
  fs::create_directories(dir / "run");
  const std::string designs = R"({"list":[{"id":"koi","name":"Koi"}],"revision":17,"schema":1})";
  write_file(data / "custom-fish.catalog-17.v1.json", designs);

  LiveConsole console(console_session::environment(dir), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  const auto panel = [&](const std::string& request) {
    const json::Value a = console.ask(R"({"op":"invoke","label":"editor","cmd":"yib_custom_fish","args":{"request":)" +
                                      request + "}}");
    EXPECT_TRUE(ok(a)) << compact(a);
    return member(a, "result");
  };
  EXPECT_EQ(compact(member(panel(R"({"op":"get"})"), "catalogRevision")), "1");
  // Three edits of the catalog, each at the revision the panel last read.
  for (int revision = 1; revision <= 3; ++revision) {
    const json::Value a = panel(R"({"op":"catalog","catalogRevision":)" + std::to_string(revision) +
                                R"(,"list":[{"id":"fish-)" + std::to_string(revision) + R"("}]})");
    EXPECT_EQ(compact(member(a, "catalogRevision")), std::to_string(revision + 1)) << compact(a);
  }
  EXPECT_EQ(read_file(data / "custom-fish.catalog-17.v1.json"), designs);
  // Older snapshots of the new line go as before: only the new and the previous revision stay.
  EXPECT_FALSE(fs::exists(data / "custom-fish.catalog-2.v1.json"));
  EXPECT_TRUE(fs::exists(data / "custom-fish.catalog-3.v1.json"));
  EXPECT_TRUE(fs::exists(data / "custom-fish.catalog-4.v1.json"));
  EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console.wait_exit(), 0);
  fs::remove_all(dir);
}

class RefusedFishWrites : public ConsoleFolderTest {
 protected:
  RefusedFishWrites() : ConsoleFolderTest("yib-fish-refused") {}

  // The panel's request: its `result`, or {"error": text} when it failed.
  static json::Value panel(LiveConsole& console, const std::string& request) {
    const json::Value a = console.ask(R"({"op":"invoke","label":"editor","cmd":"yib_custom_fish","args":{"request":)" +
                                      request + "}}");
    if (ok(a)) return member(a, "result");
    return json::Value(json::Object{{"error", member(a, "error")}});
  }

  // The next write of a file whose name starts with `file` is refused at its rename; the request is sent,
  // and the cut must have been reached by it.
  static json::Value refused(LiveConsole& console, const std::string& file, const std::string& request) {
    EXPECT_TRUE(ok(console.ask(R"({"op":"cut_write","step":"rename","file":")" + file + R"("})")));
    const json::Value a = panel(console, request);
    EXPECT_EQ(member(console.ask(R"({"op":"cut_write"})"), "pending"), json::Value(false)) << "the write was not reached";
    return a;
  }

  // The names in the data folder starting with `prefix`, sorted.
  std::vector<std::string> names(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data(""))) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(prefix)) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> kept_originals() const {
    std::vector<std::string> out;
    for (const std::string& n : names("")) {
      if (n.find(".recovery-original-") != std::string::npos) out.push_back(n);
    }
    return out;
  }
};

std::string catalog_doc(int revision, const std::string& list) {
  return R"({"list":[)" + list + R"(],"revision":)" + std::to_string(revision) + R"(,"schema":1})";
}

std::string catalog_edit(int revision, const std::string& id) {
  return R"({"op":"catalog","catalogRevision":)" + std::to_string(revision) + R"(,"list":[{"id":")" + id + R"("}]})";
}

// Edits whose pond write is refused, then one that lands. The snapshot each refused edit wrote goes with
// it, so the next edit of that revision finds nothing of it to keep; the snapshot of an earlier catalog
// that held the revision is kept once, with its own bytes.
TEST_F(RefusedFishWrites, CatalogEditsRefusedAtThePondWriteLeaveNoCopy) {
  const std::string earlier = catalog_doc(3, R"({"id":"koi","name":"Koi"})");
  write_file(data("custom-fish.catalog-3.v1.json"), earlier);
  LiveConsole console(environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
  ASSERT_EQ(compact(member(panel(console, R"({"op":"get"})"), "catalogRevision")), "1");
  ASSERT_EQ(compact(member(panel(console, catalog_edit(1, "a")), "catalogRevision")), "2");

  for (int attempt = 0; attempt < 8; ++attempt) {
    const json::Value a = refused(console, "custom-fish.pond", catalog_edit(2, "b" + std::to_string(attempt)));
    EXPECT_NE(text(member(a, "error")).find("injected failure"), std::string::npos) << compact(a);
  }
  EXPECT_EQ(compact(member(panel(console, R"({"op":"get"})"), "catalog")), R"([{"id":"a"}])");
  EXPECT_EQ(read_file(data("custom-fish.catalog-3.v1.json")), earlier) << "back under its name";
  EXPECT_EQ(kept_originals(), std::vector<std::string>{});

  const json::Value landed = panel(console, catalog_edit(2, "c"));
  EXPECT_EQ(compact(member(landed, "catalogRevision")), "3") << compact(landed);
  EXPECT_EQ(compact(member(panel(console, R"({"op":"get"})"), "catalog")), R"([{"id":"c"}])");
  EXPECT_EQ(read_file(data("custom-fish.catalog-3.v1.json")), catalog_doc(3, R"({"id":"c"})"));
  EXPECT_TRUE(read_file(data("custom-fish.pond.v1.json")).starts_with(R"({"schema":1,"catalogRevision":3,"fish":[{"id":"c",)"));
  const std::vector<std::string> kept = kept_originals();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("custom-fish.catalog-3.v1.json.recovery-original-")) << kept[0];
  EXPECT_EQ(read_file(data(kept[0])), earlier);
  EXPECT_EQ(names("custom-fish.catalog-"),
            (std::vector<std::string>{"custom-fish.catalog-2.v1.json", "custom-fish.catalog-3.v1.json", kept[0]}));
  EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
}

// A damaged folder whose recovery's write is refused: every request loads and recovers again, and is
// answered with the failure, until one lands. The damaged files are kept once each, whatever the number of
// attempts, and the recovered designs are in force.
TEST_F(RefusedFishWrites, RecoveriesRefusedAtTheirWriteKeepEachOriginalOnce) {
  const std::string pond3 = R"({"schema":1,"catalogRevision":3,"fish":[{"id":"koi","displayId":null,"slot":null,)"
                            R"("progress":86400.0,"runtime":0.0,"feedBonus":0.0,"windowRuntime":0.0,"windowBonus":0.0,)"
                            R"("initialized":true}]})";
  const std::string koi = R"({"id":"koi"})", carp = R"({"id":"carp"})", ray = R"({"id":"ray"})", eel = R"({"id":"eel"})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* refused_file;
    std::string catalog;
    const char* revision;
    std::vector<std::string> kept;  // the files whose original is kept, once each
    std::vector<std::string> snapshots;
  };
  const Case cases[] = {
      {"torn pond with a whole backup",
       {{"custom-fish.pond.v1.json", pond3.substr(0, 60)},
        {"custom-fish.pond.v1.json.bak", pond3},
        {"custom-fish.catalog-3.v1.json", catalog_doc(3, koi)}},
       "custom-fish.pond.v1.json",
       "[" + koi + "]",
       "3",
       {"custom-fish.catalog-3.v1.json", "custom-fish.pond.v1.json"},
       {"custom-fish.catalog-3.v1.json", "custom-fish.catalog-3.v1.json.bak"}},
      {"damaged conflicts file",
       {{"custom-fish.pond.v1.json", pond3},
        {"custom-fish.catalog-3.v1.json", R"({"list":[{"id":"koi"},)"},
        {"custom-fish.catalog-2.v1.json", catalog_doc(2, koi + "," + carp)},
        {"custom-fish.catalog.v1.json", catalog_doc(1, koi + "," + eel)},
        {"custom-fish.conflicts.v1.json", R"({"candidates":[{"id":)"}},
       "custom-fish.conflicts.v1.json",
       "[" + koi + "," + carp + "]",
       "2",
       {"custom-fish.catalog-3.v1.json", "custom-fish.conflicts.v1.json", "custom-fish.pond.v1.json"},
       {"custom-fish.catalog-2.v1.json", "custom-fish.catalog-2.v1.json.bak", "custom-fish.catalog-3.v1.json"}},
      {"zero-filled pond",
       {{"custom-fish.pond.v1.json", std::string(4096, '\0')},
        {"custom-fish.catalog-2.v1.json", catalog_doc(2, koi + "," + carp)},
        {"custom-fish.catalog-3.v1.json", catalog_doc(3, koi + "," + ray)}},
       "custom-fish.pond.v1.json",
       "[" + koi + "," + ray + "]",
       "4",
       {"custom-fish.pond.v1.json"},
       {"custom-fish.catalog-2.v1.json", "custom-fish.catalog-3.v1.json", "custom-fish.catalog-4.v1.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data(""));
    for (const auto& [name, bytes] : c.files) write_file(data(name), bytes);
    LiveConsole console(environment(dir_), {"--virtual-time"});
    ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
    ASSERT_TRUE(ok(console.ask(R"({"op":"idle"})")));
    for (int attempt = 0; attempt < 5; ++attempt) {
      const json::Value a = refused(console, c.refused_file, R"({"op":"get"})");
      EXPECT_NE(text(member(a, "error")).find("injected failure"), std::string::npos) << compact(a);
    }
    const json::Value a = panel(console, R"({"op":"get"})");
    EXPECT_EQ(compact(member(a, "catalog")), c.catalog) << compact(a);
    EXPECT_EQ(compact(member(a, "catalogRevision")), c.revision);
    EXPECT_EQ(member(a, "recoveryNotice"), json::Value(true));
    EXPECT_TRUE(read_file(data("custom-fish.pond.v1.json"))
                    .starts_with(std::string(R"({"schema":1,"catalogRevision":)") + c.revision + ","));

    const std::vector<std::string> kept = kept_originals();
    EXPECT_EQ(kept.size(), c.kept.size()) << ::testing::PrintToString(kept);
    for (std::size_t i = 0; i < kept.size() && kept.size() == c.kept.size(); ++i) {
      EXPECT_TRUE(kept[i].starts_with(c.kept[i] + ".recovery-original-")) << kept[i];
      const auto original = std::find_if(c.files.begin(), c.files.end(), [&](const auto& f) { return f.first == c.kept[i]; });
      if (original != c.files.end()) {
        EXPECT_EQ(read_file(data(kept[i])), original->second) << kept[i];
      }
    }
    std::vector<std::string> snapshots;
    for (const std::string& n : names("custom-fish.catalog-")) {
      if (n.find(".recovery-original-") == std::string::npos) snapshots.push_back(n);
    }
    EXPECT_EQ(snapshots, c.snapshots);
    if (std::string_view(c.refused_file) == "custom-fish.conflicts.v1.json") {
      EXPECT_EQ(read_file(data("custom-fish.conflicts.v1.json")), R"({"candidates":[{"id":"eel"}],"schema":1})");
    }
    EXPECT_TRUE(ok(console.ask(R"({"op":"tray","id":"quit"})")));
  }
}

}  // namespace
