/*
 * Tests the signed save store, where save.json holds a "data" object whose members each carry a
 * signature under the folder's own save.key. Reads check each member, withhold and name the ones
 * that fail, sign unsigned ones, replace a missing or short key, and fall back to save.json.bak
 * when the main file cannot be read. Writes refuse bad input before touching either file. Each
 * SignedSave test starts from a fresh temporary folder whose "data" subfolder does not exist yet.
 * read_ok, edit_save_file and LogCapture let a test see the answer text, change a file behind the
 * store and check the lines it logged.
 */
#include "stores/signed_save.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/attach_log.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "stores/store_mirror.h"

namespace {

namespace fs = base::fs;
using std::filesystem::path;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable buffer and is
  // read back afterwards; without a folder no test can run, hence the abort.
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "yib-save-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A key of 32 bytes whose signatures below were computed independently.
constexpr std::string_view kKnownKey = "0123456789abcdef0123456789abcdef";
// Expected signatures under kKnownKey for members "a" and "b" of the document written in
// FileAndAnswerAreByteExact; any change in how a member is serialised or signed changes these
// strings and fails that test.
constexpr std::string_view kSigOf1 = "c2a56899f8e6dad8951a30d34b5be54bd457ff077c38b92b6eab206138e6dbbf";
constexpr std::string_view kSigOfX = "e90e386b847f61ed2cfa53e46a4806faf2061f57f4bf6bff1935b55648a34636";

std::string slurp(const path& p) {
  // A failed read becomes "<missing>", so a comparison fails with a readable value instead of
  // stopping the test.
  auto bytes = fs::read_file(p);
  return bytes ? *bytes : std::string("<missing>");
}

// ASSERT_TRUE in a void helper returns only from put; the calling test goes on after the recorded
// failure.
void put(const path& p, std::string_view bytes) { ASSERT_TRUE(fs::write_file(p, bytes).has_value()); }

std::string read_ok(const path& folder) {
  auto answer = stores::read_signed_save(folder);
  EXPECT_TRUE(answer.has_value()) << answer.error();
  if (!answer || !*answer) return "<none>";
  return **answer;
}

// Edits the stored save as a person with a text editor would: the JSON changes, the signatures do not.
template <class Edit>
void edit_save_file(const path& folder, Edit edit) {
  // Only the parsed JSON changes; "sigs" is written back untouched, so an edited member no longer
  // matches its stored signature.
  auto doc = json::parse(slurp(folder / "save.json"));
  ASSERT_TRUE(doc.has_value());
  edit(*doc->as_object());
  put(folder / "save.json", json::write_compact(*doc));
}

// The log lines echoed while it lives.
class LogCapture {
 public:
  LogCapture() {
    // Reader threads can log at the same time, hence the mutex. Lines are appended with no
    // separator, so contains() can match across two lines. The sink is process-wide, so only one
    // capture should live at a time.
    app::set_echo_sink_for_testing([this](std::string_view line) {
      auto held = text_.lock();
      held->append(line);
    });
  }
  ~LogCapture() { app::set_echo_sink_for_testing({}); }
  std::string text() { return *text_.lock(); }
  bool contains(std::string_view part) { return text().find(part) != std::string::npos; }

 private:
  base::Mutex<std::string> text_;
};

// tmp is declared before dir, so it is built first and dir can use its path; dir itself is left
// uncreated so each test sees what the store makes.
class SignedSave : public ::testing::Test {
 protected:
  TempFolder tmp;
  path dir = tmp.path() / "data";
};

TEST_F(SignedSave, NoBlankOrForeignSaveText) {
  // No save: none, and no key is made.
  auto none = stores::read_signed_save(dir);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(dir / "save.key"));

  // Text of only white space counts as no save and, like a missing file, makes no key.
  put(dir / "save.json", "  \n ");
  none = stores::read_signed_save(dir);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(dir / "save.key"));

  // Text that is no signed save comes back as it is; the key is made before the text is looked at.
  for (std::string_view foreign : {"not json {", "[1,2]", "{\"v\":2}"}) {
    // Each pass overwrites the same file, and the key check holds from the first pass on.
    put(dir / "save.json", foreign);
    EXPECT_EQ(read_ok(dir), foreign);
    EXPECT_TRUE(fs::is_file(dir / "save.key"));
  }
}

// The stored file has its members sorted by name, no white space, 1.0 kept as written, "v" raised
// from 1 to 2 and one signature per member. The answer drops "sigs" and adds "rekeyed" and
// "tampered".
TEST_F(SignedSave, FileAndAnswerAreByteExact) {
  ASSERT_TRUE(fs::create_dir_all(dir).has_value());
  put(dir / "save.key", kKnownKey);
  ASSERT_TRUE(stores::save_write_json(dir, R"({"v":1, "data": {"b": {"x": [1.0, "t"]}, "a": 1}})").has_value());

  EXPECT_EQ(slurp(dir / "save.json"), std::string(R"({"data":{"a":1,"b":{"x":[1.0,"t"]}},"sigs":{"a":")") +
                                          std::string(kSigOf1) + R"(","b":")" + std::string(kSigOfX) +
                                          R"("},"v":2})");
  EXPECT_EQ(read_ok(dir), R"({"data":{"a":1,"b":{"x":[1.0,"t"]}},"rekeyed":false,"tampered":[],"v":2})");
  EXPECT_EQ(slurp(dir / "save.key"), kKnownKey);
}

TEST_F(SignedSave, TamperedMemberOfRealFileIsWithheldAndNamed) {
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"coins":120,"fish":["koi"],"level":3}})").has_value());
  // coins goes from 120 to 999999 while its signature stays that of 120, so the next read must
  // withhold it.
  edit_save_file(dir, [](json::Object& doc) { doc["data"].as_object()->at("coins") = json::Value::integer(999999); });
  const std::string tampered_file = slurp(dir / "save.json");

  for (int pass = 0; pass < 2; ++pass) {  // reported again on every read until the page saves anew
    EXPECT_EQ(read_ok(dir), R"({"data":{"fish":["koi"],"level":3},"rekeyed":false,"tampered":["coins"],"v":2})");
  }
  // Nothing unsigned and no new key: the file is left alone.
  EXPECT_EQ(slurp(dir / "save.json"), tampered_file);
  // With nothing to sign again and no new key the read writes nothing, so no backup appears
  // either.
  EXPECT_FALSE(fs::exists(dir / "save.json.bak"));
}

// b is edited, so it is withheld; c loses only its signature, so it is accepted as unsigned and
// gets signed on this read.
TEST_F(SignedSave, UnsignedMemberIsAcceptedAndTheSaveResignedWithoutTamperedOnes) {
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":1,"b":2,"c":3}})").has_value());
  const std::string before = slurp(dir / "save.json");
  edit_save_file(dir, [](json::Object& doc) {
    doc["data"].as_object()->at("b") = json::Value::integer(20);
    doc["sigs"].as_object()->erase("c");
  });

  EXPECT_EQ(read_ok(dir), R"({"data":{"a":1,"c":3},"rekeyed":false,"tampered":["b"],"v":2})");
  // Re-signed without "b"; the edited file became the backup.
  auto stored = json::parse(slurp(dir / "save.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(json::write_compact(*stored->find("data")), R"({"a":1,"c":3})");
  EXPECT_EQ(stored->find("sigs")->as_object()->size(), 2u);
  // The rewrite copied the edited file, not the original one, into the backup, hence the
  // difference from before.
  EXPECT_NE(slurp(dir / "save.json.bak"), before);
  // The rewritten file now verifies fully, so the second read names nothing.
  EXPECT_EQ(read_ok(dir), R"({"data":{"a":1,"c":3},"rekeyed":false,"tampered":[],"v":2})");
}

TEST_F(SignedSave, MissingOrShortKeyIsReplacedAndReportedRekeyed) {
  struct Case {
    const char* name;
    std::optional<std::string> key;  // nullopt: the key file is deleted
  };
  // Deleting the key, giving it 31 bytes (one short of kKnownKey's 32) or leaving it empty must
  // each lead to a new key.
  for (const Case& c : {Case{"deleted", std::nullopt}, Case{"31 bytes", std::string(31, 'k')},
                        Case{"empty", std::string()}}) {
    SCOPED_TRACE(c.name);
    // A folder per case, so each case starts from its own first write and its own key.
    TempFolder own;
    const path d = own.path();
    ASSERT_TRUE(stores::save_write_json(d, R"({"data":{"a":1,"b":2}})").has_value());
    const std::string old_key = slurp(d / "save.key");
    // Under a replaced key nothing verifies, so even an edited member is accepted once.
    edit_save_file(d, [](json::Object& doc) { doc["data"].as_object()->at("b") = json::Value::integer(7); });
    if (c.key) {
      put(d / "save.key", *c.key);
    } else {
      ASSERT_TRUE(fs::remove_file(d / "save.key").has_value());
    }

    LogCapture log;
    EXPECT_EQ(read_ok(d), R"({"data":{"a":1,"b":7},"rekeyed":true,"tampered":[],"v":2})");
    // signed_members=2 counts the signatures found in the file, the edited b included.
    EXPECT_TRUE(log.contains("warn save_key_missing path=" + (d / "save.key").string() + " signed_members=2 action=rekey"))
        << log.text();
    const std::string new_key = slurp(d / "save.key");
    EXPECT_EQ(new_key.size(), stores::kSaveKeyBytes);
    EXPECT_NE(new_key, old_key);
    // rekeyed is reported once: the read that made the key also signed the save under it.
    EXPECT_EQ(read_ok(d), R"({"data":{"a":1,"b":7},"rekeyed":false,"tampered":[],"v":2})");
  }
}

mode_t mode_of(const path& p) {
  // Only the permission bits are compared. On a failed stat the EXPECT records the failure and the
  // zeroed st gives mode 0.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(SignedSave, KeyIsOwnerOnlyAndAnUnreadableKeyIsAnError) {
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":1}})").has_value());
  EXPECT_EQ(mode_of(dir / "save.key"), 0600u);

  // A key an earlier version left readable by others is closed when it is next used, and kept.
  const std::string key = slurp(dir / "save.key");
  ASSERT_EQ(::chmod((dir / "save.key").c_str(), 0644), 0);
  EXPECT_EQ(read_ok(dir), R"({"data":{"a":1},"rekeyed":false,"tampered":[],"v":2})");
  EXPECT_EQ(mode_of(dir / "save.key"), 0600u);
  EXPECT_EQ(slurp(dir / "save.key"), key);

  // A key that is there but cannot be read is never replaced: reads and writes fail, nothing changes.
  const std::string save = slurp(dir / "save.json");
  ASSERT_TRUE(fs::remove_file(dir / "save.key").has_value());
  // A folder at the key's path is a key that exists but cannot be read, unlike a missing one that
  // would just be replaced.
  ASSERT_TRUE(fs::create_dir_all(dir / "save.key").has_value());
  auto read = stores::read_signed_save(dir);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().starts_with("读存档密钥失败: ")) << read.error();
  auto write = stores::save_write_json(dir, R"({"data":{"a":2}})");
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(write.error().starts_with("读存档密钥失败: ")) << write.error();
  EXPECT_EQ(slurp(dir / "save.json"), save);
  EXPECT_TRUE(fs::is_dir(dir / "save.key"));
}

TEST_F(SignedSave, LongKeyIsUsedWhole) {
  ASSERT_TRUE(fs::create_dir_all(dir).has_value());
  // 40 bytes, longer than the 32-byte kKnownKey.
  const std::string key40 = std::string(kKnownKey) + "ABCDEFGH";
  put(dir / "save.key", key40);
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":1}})").has_value());
  EXPECT_EQ(read_ok(dir), R"({"data":{"a":1},"rekeyed":false,"tampered":[],"v":2})");
  EXPECT_EQ(slurp(dir / "save.key"), key40);

  // Signed with all 40 bytes: the first 32 alone do not verify.
  put(dir / "save.key", kKnownKey);
  // Under the 32-byte prefix, "a" fails and is withheld, which shows all 40 bytes were used to
  // sign.
  EXPECT_EQ(read_ok(dir), R"({"data":{},"rekeyed":false,"tampered":["a"],"v":2})");
}

TEST_F(SignedSave, WritesWithoutObjectDataAreRefusedAndKeepBothFiles) {
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":1}})").has_value());
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":2}})").has_value());
  const std::string save = slurp(dir / "save.json");
  const std::string backup = slurp(dir / "save.json.bak");
  // Two in a row would otherwise leave the save and its backup both empty.
  for (std::string_view text : {R"({"v":1})", R"([1,2])", R"({"data":null})", R"({"data":[1,{"a":2}]})", R"("x")",
                                R"({"data":"x"})"}) {
    SCOPED_TRACE(text);
    auto refused = stores::save_write_json(dir, text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), stores::kSaveDataInvalid);
    EXPECT_EQ(slurp(dir / "save.json"), save);
    EXPECT_EQ(slurp(dir / "save.json.bak"), backup);
  }
  EXPECT_EQ(read_ok(dir), R"({"data":{"a":2},"rekeyed":false,"tampered":[],"v":2})");
}

TEST_F(SignedSave, StoredSaveWithoutObjectDataReadsEmptyWithoutRewrite) {
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":1}})").has_value());
  // "data":null with empty sigs is stored directly; the read answers an empty object and leaves
  // the bytes as they are.
  put(dir / "save.json", R"({"data":null,"sigs":{},"v":2})");
  EXPECT_EQ(read_ok(dir), R"({"data":{},"rekeyed":false,"tampered":[],"v":2})");
  EXPECT_EQ(slurp(dir / "save.json"), R"({"data":null,"sigs":{},"v":2})");
}

TEST_F(SignedSave, RefusedWritesLeaveNothingBehind) {
  // A document naming protocol version 3 is refused with its own code before any file or key is
  // made.
  auto refused = stores::save_write_json(dir, R"({"protocolVersion":3,"data":{"a":1}})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "OWNER_VALIDATION_REQUIRED");

  auto not_json = stores::save_write_json(dir, "{\"data\":");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().starts_with("存档不是 JSON: ")) << not_json.error();

  EXPECT_FALSE(fs::exists(dir / "save.json"));
  EXPECT_FALSE(fs::exists(dir / "save.key"));
}

TEST_F(SignedSave, EachFolderHasItsOwnKey) {
  const path journal = dir / "display-transfer";
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":1}})").has_value());
  // A nested folder gets a key of its own, and a "v":1 document is stored as version 2 there too.
  ASSERT_TRUE(stores::save_write_json(journal, R"({"v":1,"data":{"transfer":{"schema":1}}})").has_value());
  EXPECT_NE(slurp(dir / "save.key"), slurp(journal / "save.key"));
  EXPECT_EQ(read_ok(journal), R"({"data":{"transfer":{"schema":1}},"rekeyed":false,"tampered":[],"v":2})");

  // The journal's file in the game save's folder: its signature does not verify under that key.
  put(dir / "save.json", slurp(journal / "save.json"));
  // The copied member fails under this folder's key, so it is withheld and named.
  EXPECT_EQ(read_ok(dir), R"({"data":{},"rekeyed":false,"tampered":["transfer"],"v":2})");
}

TEST_F(SignedSave, FailedWriteStepsKeepThePreviousSave) {
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":1}})").has_value());
  const std::string before = slurp(dir / "save.json");
  struct Case {
    fs::WriteStep step;
    const char* prefix;
  };
  for (const Case& c : {Case{fs::WriteStep::CreateTemp, "写临时存档失败: "}, Case{fs::WriteStep::WriteTemp, "写临时存档失败: "},
                        Case{fs::WriteStep::Rename, "替换存档失败: "}}) {
    SCOPED_TRACE(fs::write_step_name(c.step));
    // The step, kind, code and message are injected; the message and the code end up in the error
    // text after the step's prefix.
    fs::fail_next_write_for_testing(c.step, {"PermissionDenied", 5, "Access is denied."});
    auto failed = stores::save_write_json(dir, R"({"data":{"a":2}})");
    // Cleared at once, so an injection whose step the write never reached cannot hit a later
    // write.
    fs::fail_next_write_for_testing(std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), std::string(c.prefix) + "Access is denied. (os error 5)");
    EXPECT_EQ(slurp(dir / "save.json"), before);
  }
}

TEST_F(SignedSave, FailedBackupCopyIsLoggedAndTheWriteGoesOn) {
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":1}})").has_value());
  LogCapture log;
  // A failed copy to the backup is only logged; the new save is still written.
  fs::fail_next_write_for_testing(fs::WriteStep::Backup, {"PermissionDenied", 5, "Access is denied."});
  auto written = stores::save_write_json(dir, R"({"data":{"a":2}})");
  fs::fail_next_write_for_testing(std::nullopt);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(read_ok(dir), R"({"data":{"a":2},"rekeyed":false,"tampered":[],"v":2})");
  EXPECT_TRUE(log.contains("warn save_backup_failed path=" + (dir / "save.json.bak").string() +
                           " err=Access is denied. (os error 5)"))
      << log.text();
}

TEST_F(SignedSave, UnreadableSaveFallsBackToItsBackup) {
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":1}})").has_value());
  // After two writes the main file holds {"a":2} and the backup holds {"a":1}, which the fallback
  // reads should return.
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":2}})").has_value());  // {"a":1} is now the backup
  LogCapture log;
  // Cut-off JSON, and bytes that are not valid text, must both fall back to the backup.
  for (std::string_view broken : {"{\"data\":{\"a\"", "\xff\xfe{}"}) {
    put(dir / "save.json", broken);
    EXPECT_EQ(read_ok(dir), R"({"data":{"a":1},"rekeyed":false,"tampered":[],"v":2})");
  }
  EXPECT_TRUE(log.contains("warn store_fallback missing=" + (dir / "save.json").string())) << log.text();

  // Bytes that are no text and nothing to fall back to: a read error, not garbage in the answer.
  ASSERT_TRUE(fs::remove_file(dir / "save.json.bak").has_value());
  auto failed = stores::read_signed_save(dir);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("读存档失败: ")) << failed.error();
}

TEST_F(SignedSave, SaveOverTheCapIsARefusedReadAndAnOversizedWriteIsRefused) {
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":1}})").has_value());
  const std::string save = slurp(dir / "save.json");
  std::string big = R"({"data":{"a":")";
  // The string value alone is kSaveDocumentCap bytes, so the whole text is over the cap before
  // anything is parsed.
  big.append(stores::kSaveDocumentCap, 'x');
  big += R"("}})";
  auto refused = stores::save_write_json(dir, big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), stores::kSaveTooLarge);
  EXPECT_EQ(slurp(dir / "save.json"), save);

  // One byte over the cap, so the read fails before the file's content matters.
  std::filesystem::resize_file(dir / "save.json", stores::kSaveDocumentCap + 1);  // sparse: cheap
  auto read = stores::read_signed_save(dir);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().starts_with("读存档失败: ")) << read.error();
}

TEST_F(SignedSave, PoisonedLockIsAnswered) {
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":1}})").has_value());
  try {
    // The exception leaves while the guard is held, which poisons the lock for later callers.
    auto held = stores::signed_save_lock().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto write = stores::save_write_json(dir, R"({"data":{"a":2}})");
  auto read = stores::read_signed_save(dir);
  // Cleared before the ASSERTs, whose early return would otherwise leave the lock poisoned for
  // later tests in this process.
  stores::signed_save_lock().clear_poison();
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), stores::kPoisonedLock);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), stores::kPoisonedLock);
}

TEST_F(SignedSave, ConcurrentReadsMakeOneKey) {
  ASSERT_TRUE(stores::save_write_json(dir, R"({"data":{"a":1}})").has_value());
  ASSERT_TRUE(fs::remove_file(dir / "save.key").has_value());
  std::atomic<int> rekeyed{0};
  std::vector<base::JoinHandle> readers;
  // Eight readers race on a folder whose key was deleted; exactly one may make the key and report
  // rekeyed, and the rest must use that key.
  for (int i = 0; i < 8; ++i) {
    auto reader = base::spawn("save-reader", [&] {
      auto answer = stores::read_signed_save(dir);
      if (answer && *answer && (*answer)->find("\"rekeyed\":true") != std::string::npos) ++rekeyed;
    });
    ASSERT_TRUE(reader.has_value());
    readers.push_back(std::move(*reader));
  }
  // join is expected to be true when a reader returned normally.
  for (auto& t : readers) EXPECT_TRUE(t.join());
  EXPECT_EQ(rekeyed.load(), 1);
  // The save keeps its first write's content under the single new key.
  EXPECT_EQ(read_ok(dir), R"({"data":{"a":1},"rekeyed":false,"tampered":[],"v":2})");
}

}  // namespace
