#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/thread.h"
#include "settings_fixture.h"
#include "stores/settings_migration.h"
#include "stores/settings_patch.h"

namespace {

using settings_test::C;
using settings_test::J;
using settings_test::SettingsTest;

class SettingsPatchTest : public SettingsTest {
 protected:
  // Applies `request` (JSON text); the answer as compact text, or the error text.
  std::string patch(std::string_view request) {
    auto r = stores::apply_settings_patch(dir_, J(request));
    return r ? C(*r) : r.error();
  }
  json::Value answer(std::string_view request) {
    auto r = stores::apply_settings_patch(dir_, J(request));
    EXPECT_TRUE(r.has_value()) << request << " -> " << (r ? "" : r.error());
    return r ? *r : json::Value();
  }
  std::string on_disk(std::string_view member) {
    json::Value d = J(peek("settings.v2.json"));
    const json::Value* m = d.find(member);
    return m ? C(*m) : "<absent>";
  }
};

TEST_F(SettingsPatchTest, PatchRaisesTheRevisionAndRecordsTheGroup) {
  put("settings.v2.json", doc(5, R"({"fishSpeed":1})"));
  json::Value a = answer(R"({"baseRevision":5,"patch":{"fishSpeed":3}})");
  EXPECT_EQ(C(a), R"({"fields":{"fishSpeed":6},"migrationSource":"native","resetRevision":0,"revision":6,)"
                  R"("schema":2,"turtleCompatibility":[],"values":{"fishSpeed":3}})");
  EXPECT_EQ(on_disk("revision"), "6");
  EXPECT_EQ(peek("settings.v2.json.bak"), doc(5, R"({"fishSpeed":1})"));
  EXPECT_EQ(on_disk("fishCountUnified"), "<absent>");
  answer(R"({"baseRevision":6,"patch":{"fishCount":2}})");
  EXPECT_EQ(on_disk("fishCountUnified"), "true");
}

TEST_F(SettingsPatchTest, ConcurrentPagesConflictOnlyOnChangedGroups) {
  put("settings.v2.json", doc(6));
  // Page A moves the clock.
  EXPECT_EQ(C(*answer(R"({"baseRevision":6,"patch":{"clockX":100}})").find("fields")), R"({"clockPosition":7})");
  // Page B still at 6: another key of the same group conflicts...
  EXPECT_EQ(patch(R"({"baseRevision":6,"patch":{"clockY":5}})"), "SETTINGS_CONFLICT:clockY");
  // ...the same value A wrote does not, and nothing is written.
  EXPECT_EQ(C(*answer(R"({"baseRevision":6,"patch":{"clockX":100}})").find("revision")), "7");
  EXPECT_EQ(on_disk("revision"), "7");
  // 1 and 1.0 differ: the written form of A's value matters.
  EXPECT_EQ(patch(R"({"baseRevision":6,"patch":{"clockX":100.0}})"), "SETTINGS_CONFLICT:clockX");
  // An untouched group goes through.
  EXPECT_EQ(C(*answer(R"({"baseRevision":6,"patch":{"fishSpeed":2}})").find("revision")), "8");
}

TEST_F(SettingsPatchTest, RequestShapeErrors) {
  put("settings.v2.json", doc(6));
  const std::pair<const char*, const char*> cases[] = {
      {R"({"baseRevision":6.0,"patch":{}})", "SETTINGS_REVISION_INVALID"},
      {R"({"baseRevision":-1,"patch":{}})", "SETTINGS_REVISION_INVALID"},
      {R"({"baseRevision":-0,"patch":{}})", "SETTINGS_REVISION_INVALID"},
      {R"({"baseRevision":7,"patch":{}})", "SETTINGS_REVISION_INVALID"},
      {R"({"baseRevision":"6","patch":{}})", "SETTINGS_REVISION_INVALID"},
      {R"({"patch":{}})", "SETTINGS_REVISION_INVALID"},
      {R"([6])", "SETTINGS_REVISION_INVALID"},
      {R"({"baseRevision":6})", "SETTINGS_PATCH_INVALID"},
      {R"({"baseRevision":6,"patch":[]})", "SETTINGS_PATCH_INVALID"},
      {R"({"baseRevision":6,"reset":"true","patch":null})", "SETTINGS_PATCH_INVALID"},
      // the first failing key in byte order, even with a valid key between
      {R"({"baseRevision":6,"patch":{"zzz":1,"fishCount":1,"Abc":1}})", "SETTINGS_VALUE_INVALID:Abc"},
      {R"({"baseRevision":6,"patch":{"__proto__":{},"fishCount":1}})", "SETTINGS_VALUE_INVALID:__proto__"},
      {R"({"baseRevision":6,"patch":{"constructor":1}})", "SETTINGS_VALUE_INVALID:constructor"},
      {R"({"baseRevision":6,"patch":{"fishCount":-1}})", "SETTINGS_VALUE_INVALID:fishCount"},
  };
  for (const auto& [request, error] : cases) EXPECT_EQ(patch(request), error) << request;
  const std::string long_key = std::string(129, 'k');
  EXPECT_EQ(patch(R"({"baseRevision":6,"patch":{")" + long_key + R"(":1}})"), "SETTINGS_VALUE_INVALID:" + long_key);
  EXPECT_EQ(on_disk("revision"), "6");
  EXPECT_FALSE(base::fs::exists(file("settings.v2.json.bak")));
}

TEST_F(SettingsPatchTest, NotInitialised) {
  EXPECT_EQ(patch(R"({"baseRevision":0,"patch":{}})"), "SETTINGS_NOT_INITIALIZED");
}

TEST_F(SettingsPatchTest, ResetEmptiesValuesAndRefusesOlderBases) {
  put("settings.v2.json", doc(4, R"({"fishSpeed":1})", R"({"fishSpeed":4})"));
  EXPECT_EQ(patch(R"({"baseRevision":3,"reset":true})"), "SETTINGS_CONFLICT:reset");
  json::Value a = answer(R"({"baseRevision":4,"reset":true,"patch":"ignored"})");
  EXPECT_EQ(C(a), R"({"fields":{"fishSpeed":4},"fishCountUnified":true,"migrationSource":"native",)"
                  R"("resetRevision":5,"revision":5,"schema":2,"turtleCompatibility":[],"values":{}})");
  // A reset always writes, even with nothing left to clear.
  EXPECT_EQ(C(*answer(R"({"baseRevision":5,"reset":true})").find("revision")), "6");
  EXPECT_EQ(patch(R"({"baseRevision":5,"patch":{"fishSize":1}})"), "SETTINGS_CONFLICT:reset");
  EXPECT_EQ(patch(R"({"baseRevision":5,"patch":{}})"), "SETTINGS_CONFLICT:reset");
}

TEST_F(SettingsPatchTest, UnchangedPatchesWriteNothing) {
  put("settings.v2.json", doc(3, R"({"fishCount":10,"lang":1})"));
  const std::string before = peek("settings.v2.json");
  EXPECT_EQ(C(*answer(R"({"baseRevision":3,"patch":{}})").find("revision")), "3");
  EXPECT_EQ(C(*answer(R"({"baseRevision":3,"patch":{"lang":1}})").find("revision")), "3");
  EXPECT_EQ(peek("settings.v2.json"), before);
  EXPECT_FALSE(base::fs::exists(file("settings.v2.json.bak")));
  // Repeating fishCount still marks the document unified, which is a change.
  json::Value a = answer(R"({"baseRevision":3,"patch":{"fishCount":10}})");
  EXPECT_EQ(C(*a.find("revision")), "4");
  EXPECT_EQ(on_disk("fishCountUnified"), "true");
  EXPECT_EQ(C(*answer(R"({"baseRevision":4,"patch":{"fishCount":10}})").find("revision")), "4");
}

TEST_F(SettingsPatchTest, TurtleValuesAreStoredAsIntegers) {
  put("settings.v2.json", doc(1));
  EXPECT_EQ(C(*answer(R"({"baseRevision":1,"patch":{"turtleCount":4.0}})").find("values")), R"({"turtleCount":4})");
  EXPECT_EQ(on_disk("values"), R"({"turtleCount":4})");
  // An older base that repeats 4 meets the stored 4 and does not conflict.
  EXPECT_EQ(C(*answer(R"({"baseRevision":1,"patch":{"turtleCount":4}})").find("revision")), "2");
}

TEST_F(SettingsPatchTest, RevisionExhausted) {
  put("settings.v2.json", doc(9007199254740991, R"({"lang":1})"));
  EXPECT_EQ(patch(R"({"baseRevision":9007199254740991,"patch":{"lang":2}})"), "SETTINGS_REVISION_EXHAUSTED");
  EXPECT_EQ(patch(R"({"baseRevision":9007199254740991,"reset":true})"), "SETTINGS_REVISION_EXHAUSTED");
  EXPECT_EQ(C(*answer(R"({"baseRevision":9007199254740991,"patch":{"lang":1}})").find("revision")),
            "9007199254740991");
}

TEST_F(SettingsPatchTest, FailedWriteLeavesTheDocument) {
  put("settings.v2.json", doc(2));
  base::fs::fail_next_write_for_testing(base::fs::WriteStep::Rename);
  EXPECT_EQ(patch(R"({"baseRevision":2,"patch":{"lang":1}})"), "SETTINGS_IO:injected failure (os error 5)");
  EXPECT_EQ(peek("settings.v2.json"), doc(2));
  EXPECT_EQ(C(*answer(R"({"baseRevision":2,"patch":{"lang":1}})").find("revision")), "3");
}

TEST_F(SettingsPatchTest, ConcurrentRequestsSerialise) {
  put("settings.v2.json", doc(1));
  const char* keys[] = {"fishSize", "fishSpeed", "clockFont", "clockTone"};
  std::vector<base::JoinHandle> threads;
  std::atomic<int> ok{0};
  for (const char* key : keys) {
    auto t = base::spawn("settings-patcher", [this, key, &ok] {
      for (int i = 1; i <= 5; ++i) {
        auto r = stores::apply_settings_patch(
            dir_, J(R"({"baseRevision":1,"patch":{")" + std::string(key) + "\":" + std::to_string(i) + "}}"));
        // Each key's group changes only by its own thread, but every write after the first by that thread is
        // based on revision 1 and changes the value again: only the first write per key can succeed.
        if (r) ok++;
      }
    });
    ASSERT_TRUE(t.has_value());
    threads.push_back(std::move(*t));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(on_disk("revision"), "5");
  EXPECT_EQ(on_disk("values"), R"({"clockFont":1,"clockTone":1,"fishSize":1,"fishSpeed":1})");
}

}  // namespace

namespace {

// Settings that vanished after this run saw them, with a damaged backup left: only the user's reset gets
// out, above every revision seen, and the damaged backup is kept aside.
TEST_F(SettingsPatchTest, AResetStartsAnewAboveTheSeenRevisionWhenTheSettingsAreUnusable) {
  put("settings.v2.json", doc(7, R"({"fishSpeed":1})"));
  answer(R"({"baseRevision":7,"patch":{"fishSpeed":2}})");
  std::filesystem::remove(file("settings.v2.json"));
  put("settings.v2.json.bak", "{\"schema\":2,");
  EXPECT_EQ(patch(R"({"baseRevision":8,"patch":{"fishSpeed":3}})"), stores::kSettingsRecoveryRequired);
  EXPECT_EQ(patch(R"({"reset":true})"), stores::kSettingsRecoveryRequired) << "a reset still names a base revision";

  json::Value fresh = answer(R"({"baseRevision":0,"reset":true})");
  EXPECT_EQ(C(fresh), R"({"fields":{},"fishCountUnified":true,"migrationSource":"native","resetRevision":9,"revision":9,)"
                      R"("schema":2,"turtleCompatibility":[],"values":{}})");
  EXPECT_FALSE(std::filesystem::exists(file("settings.v2.json.bak")));
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("settings.v2.json.bak.damaged-")) {
      ++kept;
      EXPECT_EQ(peek(name), "{\"schema\":2,");
    }
  }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(on_disk("revision"), "9");
}

}  // namespace

// The pages' reads and patches are answered written, from the kept document and its file text. One user's
// session is run twice in lockstep, in two folders: answered as values there, written here. Every written
// answer must be the value answer's compact text, and both folders must hold the same file, which is always
// the document's own compact text.
TEST_F(SettingsPatchTest, WrittenAnswersAreTheValueAnswersWritten) {
  const std::filesystem::path other = dir_.parent_path() / "as-values";
  std::filesystem::create_directories(other);
  const auto put_both = [&](const std::string& bytes) {
    put("settings.v2.json", bytes);
    ASSERT_TRUE(base::fs::write_file(other / "settings.v2.json", bytes).has_value());
  };
  const std::string first = doc(1, R"({"clockZone":{"a":[1,2,{"b":null}]},"lang":"en","na\"me":"q)" "\xC3\xA9"
                                    R"(","turtleCount":3.6,"turtleSpecies":"x"})");
  put_both(first);

  const std::string edited = "{ \"schema\": 2, \"revision\": 9, \"values\": {\"b\": 1, \"a\": \"x\"},\n"
                             "  \"fields\": {}, \"resetRevision\": 0, \"migrationSource\": \"disk\" }";
  // "get", "get:<page copy>", "patch:<request>", "file:<bytes>" (a hand edit), or "fail-flush" (the next
  // patch's write fails at its flush).
  const std::vector<std::string> steps = {
      "get",
      R"(patch:{"baseRevision":1,"patch":{"fishSpeed":3}})",
      R"(patch:{"baseRevision":2,"patch":{"clockBlue":1}})",  // before every member
      // after every member, and one inside
      R"(patch:{"baseRevision":3,"patch":{"workbenchPosition":{"x":0.5,"y":1},"lang":7}})",
      R"(patch:{"baseRevision":4,"patch":{"workbenchPosition":{"x":0.5,"y":1}}})",  // changes nothing
      R"(patch:{"baseRevision":4,"patch":{"fishCount":4}})",
      R"(patch:{"baseRevision":5,"patch":{"turtleCount":2}})",
      R"(patch:{"baseRevision":1,"patch":{"fishSpeed":4}})",  // a conflict: nothing written
      "get",
      "file:" + edited,
      "get",
      R"(patch:{"baseRevision":9,"patch":{"clockRed":7}})",
      R"(patch:{"baseRevision":10,"reset":true})",
      R"(patch:{"baseRevision":11,"patch":{"fishSpeed":1}})",
      "fail-flush",  // the next patch's write fails: the document and its answer stay as they were
      R"(patch:{"baseRevision":12,"patch":{"fishSpeed":5}})",
      "get",
      R"(patch:{"baseRevision":12,"patch":{"fishSpeed":6}})",
      R"(get:{"fishSpeed":2})",  // a page copy that differs is recorded, the document answered as it is
      "get",
  };
  bool fail_flush = false;
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    std::string as_value, as_written;
    if (step == "fail-flush") {
      fail_flush = true;
      continue;
    }
    if (step.starts_with("file:")) {
      put_both(step.substr(5));
      continue;
    }
    if (step.starts_with("get")) {
      const std::optional<std::string_view> legacy =
          step.size() > 4 ? std::optional<std::string_view>(std::string_view(step).substr(4)) : std::nullopt;
      auto v = stores::init_settings(other, legacy, "panel");
      auto w = stores::init_settings_written(dir_, legacy, "panel");
      as_value = v ? C(*v) : v.error();
      as_written = w ? *w->text : w.error();
      if (v && w) {
        const json::Value* lang = v->find("values")->find("lang");
        EXPECT_EQ(w->lang ? C(*w->lang) : "<none>", lang ? C(*lang) : "<none>");
      }
    } else {
      const json::Value request = J(std::string_view(step).substr(6));
      const auto arm = [&] {
        if (fail_flush) base::fs::fail_next_write_for_testing(base::fs::WriteStep::FlushTemp);
      };
      arm();
      auto v = stores::apply_settings_patch(other, request);
      arm();
      auto w = stores::apply_settings_patch_written(dir_, request);
      as_value = v ? C(*v) : v.error();
      as_written = w ? *w->text : w.error();
      if (std::exchange(fail_flush, false)) {
        EXPECT_TRUE(as_written.starts_with("SETTINGS_IO:")) << as_written;
      }
    }
    EXPECT_EQ(as_written, as_value);
    const std::string on_file = peek("settings.v2.json");
    EXPECT_EQ(on_file, base::fs::read_file(other / "settings.v2.json").value_or("<missing>"));
    if (!on_file.starts_with("{ ")) {
      EXPECT_EQ(on_file, C(J(on_file)));
    }
  }
  EXPECT_NE(peek(stores::kMigrationEvidenceFileName), "<missing>");
}
