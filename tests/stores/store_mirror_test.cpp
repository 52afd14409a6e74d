#include "stores/store_mirror.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/attach_log.h"
#include "base/fs.h"
#include "base/mutex.h"

namespace {

namespace fs = base::fs;
using std::filesystem::path;

// Makes a unique folder under the system temp directory and removes it with its contents on
// destruction; mkdtemp fills in the trailing XXXXXX in place, which is why the pattern is a
// mutable string, and a failure aborts the whole test binary.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "yib-mirror-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    // The error_code overload reports a failed removal in ec instead of throwing it out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sends every echoed log line into a mutex-guarded string while the object lives, then detaches by
// installing an empty sink; the lambda captures this, so the object must outlive any logging it
// receives.
class LogCapture {
 public:
  LogCapture() {
    app::set_echo_sink_for_testing([this](std::string_view line) { text_.lock()->append(line); });
  }
  ~LogCapture() { app::set_echo_sink_for_testing({}); }
  std::string text() { return *text_.lock(); }
  // Counts overlapping matches as well, since each search restarts one character after the last
  // hit: "aa" in "aaa" is found at 0 and 1, so the count is 2.
  std::size_t count(std::string_view part) {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

 private:
  base::Mutex<std::string> text_;
};

// A valid settings document at revision 1 with the given values.
std::string settings_doc(std::string_view values, bool fish_count_unified = false) {
  // The fishCountUnified member is inserted only when asked for, and its position keeps the
  // members in alphabetical order either way.
  return std::string("{\"fields\":{},") + (fish_count_unified ? "\"fishCountUnified\":true," : "") +
         "\"migrationSource\":\"disk\",\"resetRevision\":0,\"revision\":1,\"schema\":2,\"values\":" +
         std::string(values) + "}";
}

class StoreMirror : public ::testing::Test {
 protected:
  // Each test starts from cleared mirror state, and a write failure a test left armed is disarmed
  // so it cannot hit the next test.
  void SetUp() override { stores::reset_store_mirror_for_testing(); }
  void TearDown() override { fs::fail_next_write_for_testing(std::nullopt); }

  // Writes raw bytes into the test folder without going through the mirror; a failed write ends
  // the current test function.
  void put(std::string_view name, std::string_view bytes) {
    ASSERT_TRUE(fs::write_file(dir / std::string(name), bytes).has_value());
  }
  // Answers the raw bytes, or the marker <missing> when the read fails, so expectations can also
  // check that a file is absent.
  std::string peek(std::string_view name) {
    auto bytes = fs::read_file(dir / std::string(name));
    return bytes ? *bytes : std::string("<missing>");
  }
  // The stored mirror without the writers' key lists.
  std::string peek_pages_data() {
    // Text that does not parse to an object shows as <not a mirror>; otherwise pageKeys is dropped
    // so expectations compare only what pages see.
    auto mirror = json::parse(peek("store.json"));
    if (!mirror || !mirror->is_object()) return "<not a mirror>";
    mirror->as_object()->erase("pageKeys");
    return json::write_compact(*mirror);
  }
  std::string read_ok() {
    auto answer = stores::read_store_mirror(dir);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    if (!answer || !*answer) return "<none>";
    return **answer;
  }

  // dir is initialised from tmp, so tmp must stay declared first: members are constructed in
  // declaration order.
  TempFolder tmp;
  path dir = tmp.path();
};

TEST_F(StoreMirror, ReadProjectsTheSettingsDocument) {
  EXPECT_EQ(read_ok(), "<none>");  // no mirror, no settings

  // The projected legacy entry is not a verbatim copy of the values: it gains __fishCountUnified,
  // and turtleCount 20 comes back as 15.
  put("settings.v2.json", settings_doc(R"({"fishCount":30,"turtleCount":20})", true));
  EXPECT_EQ(read_ok(),
            R"({"keys":{"yib.settings.v1":"{\"__fishCountUnified\":true,\"fishCount\":30,\"turtleCount\":15}"},"v":1})");
  EXPECT_FALSE(fs::exists(dir / "store.json"));  // a read writes nothing

  // A stored mirror: other keys kept, the stored legacy entry replaced, written compact in name order.
  put("store.json", R"({ "v": 1, "keys": {"z": "1", "yib.settings.v1": "{\"fishCount\":5}", "a": "x"} })");
  // The stored legacy value with fishCount 5 is replaced by the projection, and the answer is
  // re-serialised compactly with sorted keys, so z moves after a.
  EXPECT_EQ(read_ok(),
            R"({"keys":{"a":"x","yib.settings.v1":"{\"__fishCountUnified\":true,\"fishCount\":30,\"turtleCount\":15}","z":"1"},"v":1})");
}

TEST_F(StoreMirror, StoredTextThatIsNoMirror) {
  // Answered unchanged by reads; writes refuse to build on it.
  for (std::string_view stored : {"[1,2]", R"({"v":1,"keys":[]})"}) {
    SCOPED_TRACE(stored);
    put("store.json", stored);
    EXPECT_EQ(read_ok(), stored);
    auto write = stores::store_write_guarded(dir, R"({"v":1,"keys":{"a":"1"}})", "panel");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error(), "STORE_INVALID");
    EXPECT_EQ(peek("store.json"), stored);
  }
}

// The mirror is truncated JSON, so the read answers store.json.bak and logs one warning naming
// both paths and the backup's size, 24 being the length of {"keys":{"a":"1"},"v":1}.
TEST_F(StoreMirror, BrokenMirrorFallsBackToItsBackup) {
  put("store.json", "{\"keys\":");
  put("store.json.bak", R"({"keys":{"a":"1"},"v":1})");
  LogCapture log;
  EXPECT_EQ(read_ok(), R"({"keys":{"a":"1"},"v":1})");
  EXPECT_EQ(log.count("warn store_fallback missing=" + (dir / "store.json").string() + " used=" +
                     (dir / "store.json.bak").string() + " bytes=24"),
            1u)
      << log.text();
}

// A mirror over the cap is a read error (its backup is not read in its place: the file is not broken,
// only too large), and an oversized backup is not used either.
TEST_F(StoreMirror, MirrorOverTheCapIsNotReadWhole) {
  // The empty file is extended to one byte over the cap; the read then fails with the read-failure
  // prefix instead of answering the valid backup.
  put("store.json", "");
  std::filesystem::resize_file(dir / "store.json", stores::kStoreMirrorCap + 1);  // sparse: cheap
  put("store.json.bak", R"({"keys":{"a":"1"},"v":1})");
  auto answer = stores::read_store_mirror(dir);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("读持久镜像失败: ")) << answer.error();

  // Now the mirror is broken and the backup oversized, so the backup is passed over and the broken
  // text itself is answered.
  put("store.json", "{");
  std::filesystem::resize_file(dir / "store.json.bak", stores::kStoreMirrorCap + 1);
  EXPECT_EQ(read_ok(), "{");
}

// The first write finds no earlier mirror and leaves no backup; the second leaves the previous
// mirror, pageKeys included, in store.json.bak. Keys are stored sorted, and pageKeys lists the
// writing page's keys.
TEST_F(StoreMirror, WriteStoresTheMirrorCompactWithABackup) {
  ASSERT_TRUE(stores::store_write_guarded(dir, R"({"v":1,"keys":{"b":"2","a":"1"}})", "panel").has_value());
  EXPECT_EQ(peek("store.json"), R"({"keys":{"a":"1","b":"2"},"pageKeys":{"panel":["a","b"]},"v":1})");
  EXPECT_FALSE(fs::exists(dir / "store.json.bak"));
  ASSERT_TRUE(stores::store_write_guarded(dir, R"({"v":1,"keys":{"a":"3"}})", "panel").has_value());
  EXPECT_EQ(peek("store.json"), R"({"keys":{"a":"3"},"pageKeys":{"panel":["a"]},"v":1})");
  EXPECT_EQ(peek("store.json.bak"), R"({"keys":{"a":"1","b":"2"},"pageKeys":{"panel":["a","b"]},"v":1})");
  // store_read answers the pages' data only.
  EXPECT_EQ(stores::read_store_mirror(dir).value(), std::optional<std::string>(R"({"keys":{"a":"3"},"v":1})"));
}

// Each page's storage holds its own keys: a write removes only what that page alone stored.
TEST_F(StoreMirror, APageWriteKeepsTheKeysOtherPagesStored) {
  // A mirror from before the writers were recorded: its keys have no known writer and stay.
  put("store.json", R"({"keys":{"old":"0"},"v":1})");
  // old has no recorded writer, so neither page's writes remove it; shared is recorded for both
  // pages and holds the wallpaper's later value.
  ASSERT_TRUE(stores::store_write_guarded(dir, R"({"v":1,"keys":{"yib.notes.v1":"n","shared":"p"}})", "panel"));
  ASSERT_TRUE(stores::store_write_guarded(dir, R"({"v":1,"keys":{"pond":"1","shared":"w"}})", "wallpaper"));
  // Reads keys straight from the stored file and dereferences without checks, so it relies on the
  // file parsing and having keys.
  auto keys = [&] { return json::write_compact(*json::parse(peek("store.json"))->find("keys")); };
  EXPECT_EQ(keys(), R"({"old":"0","pond":"1","shared":"w","yib.notes.v1":"n"})");

  // The pond drops its own key; the panel drops the note and a key the pond still holds.
  ASSERT_TRUE(stores::store_write_guarded(dir, R"({"v":1,"keys":{"shared":"w"}})", "wallpaper"));
  ASSERT_TRUE(stores::store_write_guarded(dir, R"({"v":1,"keys":{}})", "panel"));
  EXPECT_EQ(keys(), R"({"old":"0","shared":"w"})");
  // Once no page holds it any more, the last one's removal takes it away; a page's own record is not
  // something it can send.
  ASSERT_TRUE(stores::store_write_guarded(dir, R"({"v":1,"keys":{},"pageKeys":{"wallpaper":[]}})", "wallpaper"));
  EXPECT_EQ(keys(), R"({"old":"0"})");
}

// Once settings.v2.json or only its backup exists, a page's yib.settings.v1 value is not stored:
// the stored entry is kept, or none is added; before any settings document the page's value is
// written as sent.
TEST_F(StoreMirror, PagesCannotReplaceTheLegacySettingsOnceTheDocumentExists) {
  const std::string page = R"({"v":1,"keys":{"k":"new","yib.settings.v1":"{\"fishCount\":99}"}})";
  struct Case {
    const char* name;
    const char* settings_file;  // nullptr: no settings document
    const char* stored;         // nullptr: no store.json
    const char* expected;
  };
  const Case cases[] = {
      {"no settings yet", nullptr, R"({"keys":{"yib.settings.v1":"old"},"v":1})",
       R"({"keys":{"k":"new","yib.settings.v1":"{\"fishCount\":99}"},"v":1})"},
      {"document, stored entry kept", "settings.v2.json", R"({"keys":{"yib.settings.v1":"old"},"v":1})",
       R"({"keys":{"k":"new","yib.settings.v1":"old"},"v":1})"},
      {"document, no stored entry", "settings.v2.json", nullptr, R"({"keys":{"k":"new"},"v":1})"},
      {"only the backup", "settings.v2.json.bak", R"({"keys":{"yib.settings.v1":"old"},"v":1})",
       R"({"keys":{"k":"new","yib.settings.v1":"old"},"v":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder so its files cannot leak into the next; dir is repointed, and
    // the folder is removed at the end of the iteration.
    TempFolder own;
    dir = own.path();
    if (c.settings_file) put(c.settings_file, settings_doc("{}"));
    if (c.stored) put("store.json", c.stored);
    ASSERT_TRUE(stores::store_write_guarded(dir, page, "panel").has_value());
    EXPECT_EQ(peek_pages_data(), c.expected);
  }

  // Without a legacy entry from the page, the stored one stays.
  TempFolder own;
  dir = own.path();
  put("store.json", R"({"keys":{"yib.settings.v1":"old"},"v":1})");
  ASSERT_TRUE(stores::store_write_guarded(dir, R"({"v":1,"keys":{"k":"x"}})", "panel").has_value());
  EXPECT_EQ(peek_pages_data(), R"({"keys":{"k":"x","yib.settings.v1":"old"},"v":1})");
}

// Every refused text (an array, an object without keys, keys of the wrong type, truncated JSON)
// leaves store.json as it was and creates no backup.
TEST_F(StoreMirror, RefusedWritesLeaveTheMirrorAlone) {
  put("store.json", R"({"keys":{"a":"1"},"v":1})");
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{"[1]", "STORE_INVALID"}, Case{R"({"v":1})", "STORE_INVALID"},
                        Case{R"({"keys":"x"})", "STORE_INVALID"}, Case{"{\"keys\":", "STORE_INVALID"}}) {
    SCOPED_TRACE(c.text);
    auto write = stores::store_write_guarded(dir, c.text, "panel");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error(), c.error);
  }
  EXPECT_EQ(peek("store.json"), R"({"keys":{"a":"1"},"v":1})");
  EXPECT_FALSE(fs::exists(dir / "store.json.bak"));

  // A stored mirror carrying protocolVersion refuses the page write with LEGACY_WRITE_REJECTED,
  // although the request itself is valid.
  put("store.json", R"({"keys":{},"protocolVersion":2,"v":1})");
  auto rejected = stores::store_write_guarded(dir, R"({"v":1,"keys":{"a":"2"}})", "panel");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error(), "LEGACY_WRITE_REJECTED");
}

// A good mirror is laid down first, then one failure is injected per write step; temp-file
// creation and writing share one message prefix and a failed rename has another, each followed by
// the OS message and code.
TEST_F(StoreMirror, FailedWriteStepsAndBackupCopy) {
  ASSERT_TRUE(stores::store_write_guarded(dir, R"({"v":1,"keys":{"a":"1"}})", "panel").has_value());
  struct Case {
    fs::WriteStep step;
    const char* prefix;
  };
  for (const Case& c : {Case{fs::WriteStep::CreateTemp, "写持久镜像临时文件失败: "},
                        Case{fs::WriteStep::WriteTemp, "写持久镜像临时文件失败: "}, Case{fs::WriteStep::Rename, "替换持久镜像失败: "}}) {
    SCOPED_TRACE(fs::write_step_name(c.step));
    fs::fail_next_write_for_testing(c.step, {"PermissionDenied", 5, "Access is denied."});
    auto write = stores::store_write_guarded(dir, R"({"v":1,"keys":{"a":"2"}})", "panel");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error(), std::string(c.prefix) + "Access is denied. (os error 5)");
    // After every failed step the pages' data is still the earlier mirror with a=1.
    EXPECT_EQ(peek_pages_data(), R"({"keys":{"a":"1"},"v":1})");
  }

  // A failed copy to the backup does not fail the write, but is not silent either.
  LogCapture log;
  // A failure at the Backup step still commits the new mirror, with exactly one warning naming the
  // backup path and the OS error.
  fs::fail_next_write_for_testing(fs::WriteStep::Backup, {"PermissionDenied", 5, "Access is denied."});
  ASSERT_TRUE(stores::store_write_guarded(dir, R"({"v":1,"keys":{"a":"3"}})", "panel").has_value());
  EXPECT_EQ(peek_pages_data(), R"({"keys":{"a":"3"},"v":1})");
  EXPECT_EQ(log.count("warn store_backup_failed path=" + (dir / "store.json.bak").string() +
                      " err=Access is denied. (os error 5)"),
            1u)
      << log.text();
}

// A folder at the settings path makes each projection load fail; reads then answer the mirror
// unprojected, and two reads log the failure once. A later successful load re-arms the warning, so
// the next failure logs again, for 2 in all.
TEST_F(StoreMirror, FailedProjectionIsLoggedOnceUntilALoadWorks) {
  put("store.json", R"({"keys":{"a":"1"},"v":1})");
  const path settings = dir / "settings.v2.json";
  ASSERT_TRUE(fs::create_dir_all(settings).has_value());  // a folder in the document's place: loads fail
  LogCapture log;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read_ok(), R"({"keys":{"a":"1"},"v":1})");
  EXPECT_EQ(log.count("warn settings mirror_projection "), 1u) << log.text();

  std::filesystem::remove_all(settings);
  put("settings.v2.json", settings_doc(R"({"fishCount":7})"));
  EXPECT_EQ(read_ok(), R"({"keys":{"a":"1","yib.settings.v1":"{\"fishCount\":7}"},"v":1})");

  std::filesystem::remove(settings);
  ASSERT_TRUE(fs::create_dir_all(settings).has_value());
  // The settings backup is removed as well, so this load fails too.
  std::filesystem::remove(dir / "settings.v2.json.bak");
  EXPECT_EQ(read_ok(), R"({"keys":{"a":"1"},"v":1})");
  EXPECT_EQ(log.count("warn settings mirror_projection "), 2u) << log.text();

  // With no mirror file the failed projection answers none.
  std::filesystem::remove(dir / "store.json");
  EXPECT_EQ(read_ok(), "<none>");
}

// An exception thrown while the mirror lock is held leaves it poisoned, and the next write answers
// kPoisonedLock. The poison is cleared before the assertions so a failing check cannot leave it
// set for later tests.
TEST_F(StoreMirror, PoisonedLockIsAnswered) {
  try {
    auto held = stores::store_mirror_lock().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto write = stores::store_write_guarded(dir, R"({"v":1,"keys":{}})", "panel");
  stores::store_mirror_lock().clear_poison();
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), stores::kPoisonedLock);
  EXPECT_EQ(read_ok(), "<none>");  // reads take no lock
}

}  // namespace
