// Contract tests of the shell: its desktop window, the user's notification state, opening a target, and the
// file operation object (one move with a new name, the progress sink asked before it). The same cases run
// on the simulation and on the real Windows backend.
#include <filesystem>
#include <fstream>
#include <string>

#include "contract.h"
#include "platform/shell.h"
#include "platform/com.h"
#include "platform/window.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;

class ContractShell : public contract::ContractTest {
 protected:
  void SetUp() override {
    ContractTest::SetUp();
    dir_ = fs::temp_directory_path() / contract::unique_name("quillmere-fileop");
    fs::create_directories(dir_ / "from");
    fs::create_directories(dir_ / "to");
    std::ofstream(dir_ / "from" / "a.txt") << "x";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ContractTest::TearDown();
  }
  fs::path dir_;
};

TEST_F(ContractShell, FileOperationMovesUnderANewNameAfterAskingTheSink) {
  CONTRACT_SKIP_ON_WINE(contract::WineGap::FileOperation);
  ASSERT_EQ(co_initialize_ex(Apartment::SingleThreaded), kHrSOk);
  int sink_calls = 0;
  auto moved = shell_move_item(dir_ / "from" / "a.txt", dir_ / "to", "b.txt", kFofNoErrorUi, [&] {
    ++sink_calls;
    return 0u;
  });
  co_uninitialize();
  ASSERT_TRUE(moved.has_value()) << moved.error().full_text();
  EXPECT_FALSE(*moved) << "no operation was aborted";
  EXPECT_EQ(sink_calls, 1);
  EXPECT_FALSE(fs::exists(dir_ / "from" / "a.txt"));
  std::ifstream in(dir_ / "to" / "b.txt");
  std::string bytes;
  std::getline(in, bytes);
  EXPECT_EQ(bytes, "x");
}

TEST_F(ContractShell, ShellWindowNotificationStateAndOpeningAMissingFile) {
  // No shell may run (Wine has none): then there is no shell window; otherwise it is the top-level Progman.
  if (const Hwnd shell = get_shell_window()) {
    EXPECT_TRUE(is_window(shell));
    EXPECT_EQ(get_class_name(shell).value(), "Progman");
    EXPECT_EQ(get_ancestor(shell, kGaParent), get_desktop_window());
  }

  auto quns = query_user_notification_state();
  ASSERT_TRUE(quns.has_value()) << quns.error().full_text();
  EXPECT_GE(*quns, kQunsNotPresent);
  EXPECT_LE(*quns, kQunsApp);

  // A file that is not there (of a type nothing opens): the call fails with SE_ERR_FNF and opens nothing.
  const fs::path missing = dir_ / "no such file.quillmere-none";
  EXPECT_EQ(shell_execute_open(Hwnd{}, missing.string()), 2);
}

}  // namespace
