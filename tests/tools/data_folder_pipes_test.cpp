// A named pipe that a user (or another program) left in the data folder in place of a document, met by the
// program as it runs with its default wiring: the document answers an error of its own, and nothing waits for
// a writer or a reader that never comes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::environment;
using console_session::LiveConsole;
using console_session::ok;

struct PipeCase {
  const char* name;
  const char* file;
  const char* request;  // a command that reads the document
  const char* error;    // the start of its error
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

class DataFolderPipeTest : public console_session::ConsoleFolderTest, public ::testing::WithParamInterface<PipeCase> {
 protected:
  DataFolderPipeTest() : ConsoleFolderTest("yib-data-folder-pipe") {}
};

TEST_P(DataFolderPipeTest, TheProgramStartsAndTheDocumentAnswersAnError) {
  const PipeCase& c = GetParam();
  fs::create_directories(data(""));
  ASSERT_EQ(::mkfifo(data(c.file).c_str(), 0600), 0);
  LiveConsole console(environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(console_session::start_until_pond_ready(console)) << "the pond page never reported ready";
  const json::Value answer = console.ask(c.request);
  EXPECT_TRUE(console_session::text(console_session::member(answer, "error")).starts_with(c.error))
      << json::write_compact(answer);
  EXPECT_TRUE(ok(console.ask(R"({"op":"quit"})")));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DataFolderPipeTest,
    ::testing::Values(
        PipeCase{"Settings", "settings.v2.json", R"({"op":"invoke","label":"settings","cmd":"yib_settings_get"})",
                 "SETTINGS_IO:"},
        PipeCase{"StoreMirror", "store.json", R"({"op":"invoke","label":"settings","cmd":"store_read"})",
                 "读持久镜像失败: "},
        PipeCase{"Layout", "display-layout.v2.json",
                 R"({"op":"invoke","label":"settings","cmd":"yib_display_layout_get"})", "Invalid argument"},
        // The log moves to its fallback file; the program goes on.
        PipeCase{"AttachLog", "attach.log", R"({"op":"invoke","label":"settings","cmd":"store_read"})", ""}),
    [](const ::testing::TestParamInfo<PipeCase>& info) { return std::string(info.param.name); });

}  // namespace
