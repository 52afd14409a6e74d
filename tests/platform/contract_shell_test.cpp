// Contract test of the shell's file operation object: one move with a new name, the progress sink asked
// before it. The same case runs on the simulation and on the real Windows backend.
#include <filesystem>
#include <fstream>
#include <string>

#include "contract.h"
#include "platform/shell.h"
#include "platform/com.h"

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

}  // namespace
