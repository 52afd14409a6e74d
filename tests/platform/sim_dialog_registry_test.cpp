// Simulated message boxes (scripted, held, modal loop) and the file-backed registry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "platform/dialog.h"
#include "platform/registry.h"
#include "sim_fixture.h"

namespace {

using namespace platform;
using simtest::SimTest;
using simtest::UiThread;

TEST_F(SimTest, MessageBoxesAreRecordedAndAnsweredByScriptOrDefault) {
  const Hwnd owner = make("owner");
  // Scripted answers are used first; once they run out, a box takes its default button, so the
  // second yes/no box with kMbDefButton2 gets kIdNo.
  sim::script_message_box_answers({kIdYes});
  EXPECT_EQ(message_box(owner, "Update now?", "Quillmere", kMbYesNo | kMbDefButton2).value(), kIdYes);
  EXPECT_EQ(message_box({}, "Again?", "Quillmere", kMbYesNo | kMbDefButton2).value(), kIdNo);  // default button
  EXPECT_EQ(message_box({}, "Done", "Quillmere", kMbOk | kMbIconInformation | kMbTopmost).value(), kIdOk);
  sim::fail_call("MessageBoxW", kErrorNotEnoughMemory);
  // The injected failure returns that error, and the failed box is not recorded: the list holds
  // only three.
  EXPECT_EQ(message_box({}, "x", "y", kMbOk).error().code, kErrorNotEnoughMemory);

  const auto boxes = sim::message_boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].owner, owner);
  EXPECT_EQ(boxes[0].text, "Update now?");
  EXPECT_EQ(boxes[0].caption, "Quillmere");
  EXPECT_EQ(boxes[0].flags, kMbYesNo | kMbDefButton2);
  EXPECT_EQ(boxes[0].thread_id, current_thread_id());
  // A box that was answered at once is already closed.
  EXPECT_FALSE(boxes[0].open);
  EXPECT_EQ(boxes[1].answer, kIdNo);
  EXPECT_EQ(boxes[2].flags, kMbOk | kMbIconInformation | kMbTopmost);
}

TEST_F(SimTest, HeldMessageBoxRunsTheThreadsQueueUntilTheTestAnswers) {
  std::atomic<int> answer{0};
  // The hook runs inside the UI thread's window procedure, so the box opened on kWmApp + 9 blocks
  // that thread and not the test.
  simtest::g_hook = [&answer](Hwnd h, std::uint32_t m, Wparam, Lparam) -> std::optional<Lresult> {
    if (m == kWmApp + 9) answer = message_box(h, "Install?", "Quillmere", kMbYesNo).value_or(-1);
    return std::nullopt;
  };
  // Held boxes stay open until answer_message_box is called.
  sim::hold_message_boxes(true);
  UiThread ui([] { return make("ui"); });
  ASSERT_TRUE(post_message(ui.hwnd, kWmApp + 9).has_value());
  // Returns true here although the box is still open, as the UI thread sits in its modal loop.
  ASSERT_TRUE(base::clock::run_until_idle());
  auto boxes = sim::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].open);
  EXPECT_EQ(boxes[0].thread_id, ui.tid);

  // Messages posted while the box is open are dispatched by its modal loop, re-entering the procedure.
  ASSERT_TRUE(post_message(ui.hwnd, kWmApp + 1, 5).has_value());
  ASSERT_TRUE(base::clock::run_until_idle());
  ASSERT_EQ(simtest::seen(kWmApp + 1).size(), 1u);
  // The answer is still 0, so message_box has not yet returned inside the hook.
  EXPECT_EQ(answer.load(), 0);

  // Only the open box's own id is accepted; an unknown id, or a box already answered as at the
  // end, gives false.
  EXPECT_FALSE(sim::answer_message_box(boxes[0].id + 1, kIdYes));
  EXPECT_TRUE(sim::answer_message_box(boxes[0].id, kIdYes));
  ASSERT_TRUE(base::clock::run_until_idle());
  EXPECT_EQ(answer.load(), kIdYes);
  EXPECT_FALSE(sim::message_boxes()[0].open);
  EXPECT_FALSE(sim::answer_message_box(boxes[0].id, kIdNo));
}

class SimRegistryTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The pid in the name keeps test processes apart, and leftovers are removed so each test
    // starts with no hive.
    folder_ = std::filesystem::temp_directory_path() / ("simcore-registry-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override {
    sim::reset();
    std::filesystem::remove_all(folder_);
    SimTest::TearDown();
  }
  std::filesystem::path folder_;
};

constexpr auto kLm = registry::Root::LocalMachine;
constexpr auto kCu = registry::Root::CurrentUser;
constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST_F(SimRegistryTest, DefaultMachineValuesAndReadErrors) {
  // With no simulation folder set, reads come from the simulation's default machine values.
  EXPECT_EQ(registry::get_string(kLm, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuild", 1024).value(),
            "22631");
  const auto guid = registry::get_string(kLm, "software\\microsoft\\cryptography", "machineguid", 256);
  ASSERT_TRUE(guid.has_value());  // paths and names ignore case
  EXPECT_EQ(guid->size(), 36u);
  EXPECT_FALSE(
      registry::get_string(kLm, "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                           "pv", 1024)
          ->empty());

  struct Case {
    const char* what;
    registry::Root root;
    std::string_view key;
    std::string_view name;
    std::size_t buffer;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"missing key", kLm, "SOFTWARE\\Nowhere", "x", 1024, kErrorFileNotFound},
      {"missing value", kCu, kRun, "Quillmere", 1024, kErrorFileNotFound},
      // 36 characters and a NUL need 74 bytes.
      {"too small", kLm, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", 72, kErrorMoreData},
  };
  for (const auto& c : cases) {
    // Every read failure names RegGetValueW as its call, whatever the cause.
    auto r = registry::get_string(c.root, c.key, c.name, c.buffer);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    EXPECT_EQ(r.error().call, "RegGetValueW") << c.what;
  }
  // Following the 74-byte count above: 72 bytes is two short, 74 is the exact fit.
  EXPECT_TRUE(registry::get_string(kLm, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", 74).has_value());

  sim::fail_call("RegGetValueW", kErrorAccessDenied);
  EXPECT_EQ(registry::get_string(kLm, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", 256).error().code,
            kErrorAccessDenied);
}

TEST_F(SimRegistryTest, WritesPersistInTheSimulationFolder) {
  sim::set_sim_folder(folder_);
  const std::string data = "\"/opt/quillmere/quillmere.exe\" --autostart";
  // Writes go to registry.hive in the folder set just above.
  ASSERT_TRUE(registry::set_string(kCu, kRun, "Quillmere", data).has_value());
  ASSERT_TRUE(registry::set_dword(kCu, "Software\\Quillmere\\Test", "Count", 7).has_value());
  // Read back through a lower-case value name.
  EXPECT_EQ(registry::get_string(kCu, kRun, "quillmere", 1024).value(), data);
  EXPECT_EQ(registry::get_dword(kCu, "Software\\Quillmere\\Test", "Count").value(), 7u);
  // A value keeps its type: reading a string as a DWORD, or a DWORD as a string, fails with
  // unsupported type.
  EXPECT_EQ(registry::get_dword(kCu, kRun, "Quillmere").error().code, kErrorUnsupportedType);
  EXPECT_EQ(registry::get_string(kCu, "Software\\Quillmere\\Test", "Count", 64).error().code, kErrorUnsupportedType);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "registry.hive"));

  // Another folder is another machine; coming back finds the values written before.
  sim::set_sim_folder(folder_ / "other");
  EXPECT_FALSE(registry::get_string(kCu, kRun, "Quillmere", 1024).has_value());
  sim::set_sim_folder(folder_);
  EXPECT_EQ(registry::get_string(kCu, kRun, "Quillmere", 1024).value(), data);

  ASSERT_TRUE(registry::delete_value(kCu, kRun, "Quillmere").has_value());
  EXPECT_EQ(registry::delete_value(kCu, kRun, "Quillmere").error().code, kErrorFileNotFound);
  // Setting the same folder again and still finding no value shows the delete reached the stored
  // hive.
  sim::set_sim_folder(folder_);
  EXPECT_FALSE(registry::get_string(kCu, kRun, "Quillmere", 1024).has_value());

  sim::fail_call("RegSetKeyValueW", kErrorAccessDenied);
  EXPECT_EQ(registry::set_string(kCu, kRun, "Quillmere", data).error().code, kErrorAccessDenied);
  // A failed write leaves no value behind.
  EXPECT_FALSE(registry::get_string(kCu, kRun, "Quillmere", 1024).has_value());
}

}  // namespace
