/*
 * Runs info_dialog against simulated message boxes. A held box blocks the calling thread until it
 * is answered. The box has no owner and carries the information, foreground and topmost flags, and
 * "dialog shown" is logged before it opens. A box the system refuses returns at once.
 */
#include "core/info_dialog.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.h"
#include "base/thread.h"
#include "core_fixture.h"
#include "platform/dialog.h"
#include "platform/sim/control.h"

namespace app_test {
namespace {

namespace sim = platform::sim;

// The attach log is opened so the dialog's log line can be read from log_file.
class InfoDialogTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    sim::reset();
    ASSERT_TRUE(app::open_attach_log(data()));
  }
  void TearDown() override {
    sim::reset();
    CoreTest::TearDown();
  }
};

TEST_F(InfoDialogTest, ShowsAnInformationBoxAndWaitsUntilItIsClosed) {
  // Held boxes stay open until answered. run_until_idle lets the caller thread reach the box and
  // block there.
  sim::hold_message_boxes(true);
  std::atomic<bool> returned{false};
  auto t = base::spawn("dialog-caller", [&] {
    app::info_dialog("Quillmere · Remount Wallpaper", "第一行\n\nsecond line");
    returned = true;
  });
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(base::clock::run_until_idle());

  const auto boxes = sim::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].open);
  EXPECT_EQ(boxes[0].owner.raw, 0u);
  EXPECT_EQ(boxes[0].caption, "Quillmere · Remount Wallpaper");
  EXPECT_EQ(boxes[0].text, "第一行\n\nsecond line");
  EXPECT_EQ(boxes[0].flags, platform::kMbIconInformation | platform::kMbSetForeground | platform::kMbTopmost);
  // The line is written before the box opens, so it is there while the user still reads the box.
  EXPECT_NE(read_all(log_file()).find("] dialog shown\n"), std::string::npos);
  EXPECT_FALSE(returned.load());

  ASSERT_TRUE(sim::answer_message_box(boxes[0].id, platform::kIdOk));
  t->join();
  EXPECT_TRUE(returned.load());
}

TEST_F(InfoDialogTest, ABoxTheSystemRefusesReturnsAtOnce) {
  // Even when the simulated MessageBoxW call fails, the dialog line is still logged and the call
  // returns without waiting.
  sim::fail_call("MessageBoxW", 1400);
  app::info_dialog("Quillmere · x", "y");
  EXPECT_NE(read_all(log_file()).find("] dialog shown\n"), std::string::npos);
}

}  // namespace
}  // namespace app_test
