// Through the simulation console with the program's default wiring: a document damaged on disk while its
// backup still holds the last good copy. A write that then fails or is killed before it replaces the damaged
// file must leave that good copy in the backup, for the running program and after a restart; damage in place
// after a killed write never reaches the backup; a settings recovery that replaces the user's newer
// (unusable) settings file keeps that file aside in the data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

// A command of the main pond page (the page bridge), and one of the settings panel (the command channel).
json::Value pond(LiveConsole& console, std::string_view cmd, std::string_view args = "{}") {
  return console.ask(R"({"op":"page_invoke","page":"host","cmd":")" + std::string(cmd) + R"(","args":)" +
                     std::string(args) + "}");
}
json::Value panel(LiveConsole& console, std::string_view cmd, std::string_view args = "{}") {
  return console.ask(R"({"op":"invoke","label":"settings","cmd":")" + std::string(cmd) + R"(","args":)" +
                     std::string(args) + "}");
}

class DamagedDocuments : public console_session::ConsoleFolderTest {
 protected:
  DamagedDocuments()
      : ConsoleFolderTest(std::string("yib-damaged-docs-") +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

  // Starts the program until the main pond is ready and takes the game lease for the pond's save writes.
  void start(LiveConsole& console) {
    ASSERT_TRUE(console_session::start_until_pond_ready(console)) << "the pond page never reported ready";
    const json::Value lease = pond(console, "yib_game_lease_acquire");
    ASSERT_TRUE(ok(lease)) << compact(lease);
    epoch_ = compact(member(member(lease, "result"), "writerEpoch"));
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

  std::string epoch_;
};

// The game save, the store mirror and the settings, each through its page command.
struct Document {
  const char* file;
  // The command that stores the value `n`, as its page sends it.
  std::string (*write)(LiveConsole&, const std::string& epoch, int n);
  // What the page reads back: the stored value's JSON text, or the whole answer when it holds none.
  std::string (*read)(LiveConsole&);
  // The document as a write cut short leaves it: half of what the program wrote (none for the settings).
  const char* damaged;
  // The first value as read back, and as its file holds it.
  const char* first_read;
  const char* first_in_file;
};

json::Value answered_document(const json::Value& answer) {
  const json::Value& result = member(answer, "result");
  return result.is_string() ? json::parse(*result.as_string()).value_or(json::Value()) : json::Value();
}

const Document kSave{
    "save.json",
    [](LiveConsole& console, const std::string& epoch, int n) {
      return compact(pond(
          console, "save_write",
          R"({"writerEpoch":)" + epoch + R"(,"json":)" +
              compact(json::Value(R"({"data":{"coins":)" + std::to_string(n) + "}}")) + "}"));
    },
    [](LiveConsole& console) {
      const json::Value answer = pond(console, "save_read");
      const json::Value doc = answered_document(answer);
      const json::Value* data = doc.find("data");
      const json::Value* coins = data ? data->find("coins") : nullptr;
      return coins ? compact(*coins) : compact(answer);
    },
    R"({"data":{"coins":2},"sigs":{"coi)",
    "1",
    R"("coins":1)",
};

const Document kStore{
    "store.json",
    [](LiveConsole& console, const std::string&, int n) {
      return compact(panel(
          console, "store_write",
          R"({"json":)" + compact(json::Value(R"({"keys":{"k":")" + std::to_string(n) + R"("},"v":1})")) + "}"));
    },
    [](LiveConsole& console) {
      const json::Value answer = panel(console, "store_read");
      const json::Value doc = answered_document(answer);
      const json::Value* keys = doc.find("keys");
      const json::Value* k = keys ? keys->find("k") : nullptr;
      return k ? compact(*k) : compact(answer);
    },
    R"({"keys":{"k":"2"},"pag)",
    R"("1")",
    R"("k":"1")",
};

// The settings through the panel: the value `n` of one setting, patched on the revision read just before.
const Document kSettings{
    "settings.v2.json",
    [](LiveConsole& console, const std::string&, int n) {
      return compact(console_session::patch_settings(console, R"({"clockX":)" + std::to_string(n) + "}"));
    },
    [](LiveConsole& console) {
      const json::Value answer = panel(console, "yib_settings_get");
      const json::Value* values = member(answer, "result").find("values");
      const json::Value* clock = values ? values->find("clockX") : nullptr;
      return clock ? compact(*clock) : compact(answer);
    },
    nullptr,
    "1",
    R"("clockX":1)",
};

// The last good copy is in the backup and the document damaged; the next write fails at its rename, or the
// process is killed there. The page still reads the last good copy, and so does the next start.
TEST_F(DamagedDocuments, AFailedWriteOverADamagedDocumentKeepsTheLastGoodCopy) {
  struct Case {
    const Document* doc;
    bool kill;
  };
  for (const Case& c : {Case{&kSave, false}, Case{&kStore, false}, Case{&kSave, true}, Case{&kStore, true}}) {
    SCOPED_TRACE(std::string(c.doc->file) + (c.kill ? " killed" : " failed"));
    fs::remove_all(data(""));
    const std::string good = c.doc->first_read;
    {
      LiveConsole console(environment(dir_), {"--virtual-time"});
      start(console);
      for (int n : {1, 2}) {
        const std::string written = c.doc->write(console, epoch_, n);
        ASSERT_NE(written.find(R"("ok":true)"), std::string::npos) << written;
      }
      const std::string backup = read_file(data(std::string(c.doc->file) + ".bak"));
      ASSERT_NE(backup.find(c.doc->first_in_file), std::string::npos) << backup;
      write_file(data(c.doc->file), c.doc->damaged);
      EXPECT_EQ(c.doc->read(console), good) << "the reader turns to the backup";

      ASSERT_TRUE(ok(console.ask(R"({"op":"cut_write","step":"rename","file":")" + std::string(c.doc->file) + "\"" +
                                 (c.kill ? R"(,"kill":true)" : "") + "}")));
      const std::string refused = c.doc->write(console, epoch_, 3);
      if (c.kill) {
        EXPECT_EQ(refused, "null") << "the program ended inside the write";
        (void)console.kill_hard();
      } else {
        EXPECT_NE(refused.find(R"("ok":false)"), std::string::npos) << refused;
        EXPECT_EQ(c.doc->read(console), good);
        EXPECT_TRUE(ok(console.ask(R"({"op":"quit"})")));
      }
    }
    EXPECT_EQ(read_file(data(c.doc->file)), c.doc->damaged) << "the cut write replaced nothing";
    LiveConsole again(environment(dir_), {"--virtual-time"});
    start(again);
    EXPECT_EQ(c.doc->read(again), good) << "after a restart";
    EXPECT_TRUE(ok(again.ask(R"({"op":"quit"})")));
  }
}

// A write killed at its backup step or at its rename, then the document damaged in place while the program
// is down (cut to half its length, as a disk error or an editor writing into the file leaves it): the damage
// never reaches the backup. Killed before its backup step the document is whole and the backup holds the
// version before it, as between any two writes; killed at the rename, the next start reads the last
// acknowledged version, and its document and backup are files of their own again.
TEST_F(DamagedDocuments, DamageInPlaceAfterAKilledWriteNeverReachesTheBackup) {
  struct Case {
    const char* step;
    int kept;  // the version read after the restart
  };
  for (const Document* doc : {&kSave, &kStore, &kSettings}) {
    for (const Case& c : {Case{"backup", 1}, Case{"rename", 2}}) {
      SCOPED_TRACE(std::string(doc->file) + " killed at " + c.step);
      fs::remove_all(data(""));
      const fs::path file = data(doc->file);
      {
        LiveConsole console(environment(dir_), {"--virtual-time"});
        start(console);
        for (int n : {1, 2}) {
          const std::string written = doc->write(console, epoch_, n);
          ASSERT_NE(written.find(R"("ok":true)"), std::string::npos) << written;
        }
        ASSERT_TRUE(ok(console.ask(R"({"op":"cut_write","kill":true,"step":")" + std::string(c.step) +
                                   R"(","file":")" + doc->file + R"("})")));
        EXPECT_EQ(doc->write(console, epoch_, 3), "null") << "the program ended inside the write";
        (void)console.kill_hard();
      }
      if (fs::exists(file)) fs::resize_file(file, fs::file_size(file) / 2);

      LiveConsole again(environment(dir_), {"--virtual-time"});
      start(again);
      const std::string kept = std::to_string(c.kept);
      EXPECT_EQ(doc->read(again), doc == &kStore ? "\"" + kept + "\"" : kept) << "after a restart";
      if (c.kept == 2) {
        const std::string backup = read_file(data(std::string(doc->file) + ".bak"));
        ASSERT_TRUE(fs::exists(file)) << "the document is back under its name";
        fs::resize_file(file, 1);
        EXPECT_EQ(read_file(data(std::string(doc->file) + ".bak")), backup) << "one file under two names";
      }
      EXPECT_TRUE(ok(again.ask(R"({"op":"quit"})")));
    }
  }
}

// The settings file is unusable while its backup holds an older document: a hand edit with a trailing
// comma, a document over the reader's 1 MiB, a field stamped above the revision. The load recovers from the
// backup as before, and the file it replaces, the user's newest settings, stays in the data folder under a
// name the recovery's log line gives.
TEST_F(DamagedDocuments, ASettingsRecoveryKeepsTheFileItReplaces) {
  LiveConsole console(environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(console_session::start_until_pond_ready(console)) << "the pond page never reported ready";
  for (int n : {1, 2}) ASSERT_TRUE(ok(console_session::patch_settings(console, R"({"clockX":)" + std::to_string(n) + "}")));
  const auto document = [](int revision, std::string_view fields, std::string_view values) {
    return R"({"fields":)" + std::string(fields) + R"(,"migrationSource":"native","resetRevision":0,"revision":)" +
           std::to_string(revision) + R"(,"schema":2,"values":)" + std::string(values) + "}";
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"trailing comma", document(90, "{}", R"({"clockX":7,})")},
      {"over 1 MiB", document(90, "{}", R"({"clockX":7,"note":")" + std::string(1 << 20, 'n') + R"("})")},
      {"field above the revision", document(90, R"({"clockX":91})", R"({"clockX":7})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)log(console);
    write_file(data("settings.v2.json"), c.bytes);

    const json::Value after = panel(console, "yib_settings_get");
    ASSERT_TRUE(ok(after)) << compact(after);
    EXPECT_EQ(text(member(member(after, "result"), "migrationSource")), "recovered") << compact(after);

    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(data(""))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("settings.v2.json.damaged-") && read_file(e.path()) == c.bytes) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u) << "the replaced file, kept whole under its own name";
    const std::string lines = log(console);
    EXPECT_NE(lines.find("warn settings backup_recovered revision="), std::string::npos) << lines;
    EXPECT_NE(lines.find(" kept=" + aside[0] + "\n"), std::string::npos) << lines;
  }
  EXPECT_TRUE(ok(console.ask(R"({"op":"quit"})")));
}

}  // namespace
