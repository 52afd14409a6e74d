// The troubleshooting export through the simulation console with the program's default wiring: the custom-fish
// files of the data folder get their status words, and the file explorer selects the written file even when
// the Desktop path holds a comma; the retired note opens whole from such a folder too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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

class ExportConsoleTest : public console_session::ConsoleFolderTest {
 protected:
  // The profile, and so the Desktop, lies under a folder whose name holds a comma.
  ExportConsoleTest() : ConsoleFolderTest("yib-export,comma") {}

  static void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // The custom-fish check's JSON out of the export's text.
  static json::Value custom_fish_check(const std::string& body) {
    const std::string heading = "==== 自定义鱼档案检查（不含外观与存档内容）====\n";
    const std::size_t at = body.find(heading);
    if (at == std::string::npos) return {};
    const std::size_t start = at + heading.size();
    const std::size_t end = body.find("\n}\n", start);
    if (end == std::string::npos) return {};
    return json::parse(body.substr(start, end + 2 - start)).value_or(json::Value());
  }
};

TEST_F(ExportConsoleTest, CustomFishFilesGetTheirStatusAndExplorerSelectsTheFileInACommaFolder) {
  const fs::path desktop = dir_ / "profile" / "Desktop";
  fs::create_directories(desktop);
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));

  struct File {
    const char* name;
    const char* bytes;
    const char* status;
  };
  const File files[] = {
      {"custom-fish.pond.v7.json", R"({"schema":1,"fish":[{"id":"a","progress":5}]})", "valid"},
      {"custom-fish.pond.v8.json", R"({"schema":2,"fish":[]})", "CUSTOM_SCHEMA_UNSUPPORTED"},
      {"custom-fish.catalog.v7.json", R"({"schema":1,"list":[{"id":"a"}]})", "valid"},
      {"custom-fish.catalog.v8.json", "{\"schema\":1,", "CUSTOM_DATA_CORRUPT"},
      {"custom-fish.notes.json", "[]", "json_valid"},
      {"custom-fish.recovery-original.v7.json", "not json", "original_preserved"},
  };
  for (const File& f : files) write_file(data(f.name), f.bytes);

  const json::Value exported = console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_export_diagnostics"})");
  ASSERT_TRUE(ok(exported)) << compact(exported);
  const std::string path = text(member(exported, "result"));
  EXPECT_EQ(fs::path(path).parent_path(), desktop);
  const std::string body = read_file(path);
  const json::Value check = custom_fish_check(body);
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const json::Value* entry = find_by(member(check, "files"), "file", f.name);
    ASSERT_NE(entry, nullptr) << body;
    EXPECT_EQ(text(member(*entry, "status")), f.status);
  }

  // Explorer opened the Desktop with the export selected, not the part of the path before the comma.
  const json::Value launches = console.ask(R"({"op":"shell_launches"})");
  const json::Value* explorer = find_by(member(launches, "launches"), "exe", "explorer.exe");
  ASSERT_NE(explorer, nullptr) << compact(launches);
  EXPECT_EQ(text(member(*explorer, "selected")), path) << compact(*explorer);
  EXPECT_EQ(text(member(*explorer, "opened")), desktop.string()) << compact(*explorer);

  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

TEST_F(ExportConsoleTest, TheRetiredNoteOpensWholeFromAFolderWithAComma) {
  fs::create_directories(data(""));
  write_file(data("store.json"), R"({"keys":{"yib.notes.v1":"{\"text\":\"hello\"}"},"v":1})");
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  ASSERT_TRUE(ok(console.ask(R"({"op":"advance","ms":3000})")));
  const json::Value answer = console.ask(R"({"op":"invoke","label":"settings","cmd":"show_notes"})");
  ASSERT_TRUE(ok(answer)) << compact(answer);

  const json::Value launches = console.ask(R"({"op":"shell_launches"})");
  const json::Value* explorer = find_by(member(launches, "launches"), "exe", "explorer.exe");
  ASSERT_NE(explorer, nullptr) << compact(launches);
  const fs::path opened = text(member(*explorer, "opened"));
  EXPECT_EQ(opened.parent_path(), data("retired-notes")) << compact(*explorer);
  EXPECT_EQ(read_file(opened), "hello") << compact(*explorer);
  EXPECT_EQ(member(console.ask(R"({"op":"quit"})"), "code"), json::Value::integer(0));
}

}  // namespace
