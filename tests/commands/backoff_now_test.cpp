// yib_backoff_now through the invoke dispatcher: the full-screen back-off's decision for the wallpaper's
// display, answered to any framework window.

#include "invoke_fixture.h"
#include "platform/sim/control.h"
#include "platform/window.h"

namespace invoke_test {
namespace {

// One monitor, given by two rectangles. The game's visible popup window spans the whole of the
// first one, which the back-off must report as Fullscreen with full coverage.
TEST_F(InvokeTest, BackoffNowReportsTheDecisionForTheWallpapersDisplay) {
  platform::sim::reset();
  platform::sim::set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}});
  platform::sim::ForeignWindow game;
  game.thread_id = platform::sim::main_thread_of(platform::sim::add_process("game.exe"));
  game.class_name = "GameWnd";
  game.title = "Game";
  game.style = platform::kWsVisible | platform::kWsPopup;
  game.rect = {0, 0, 1920, 1080};
  ASSERT_TRUE(platform::sim::create_foreign_window(game));

  // Each label is asked the same command with empty arguments, and each must get the same
  // decision, because the answer follows the wallpaper's display and not the calling window.
  for (const char* label : {"main", "settings"}) {
    const json::Value answer = J(answer_text("yib_backoff_now", "{}", std::string(label)));
    ASSERT_TRUE(answer.is_object()) << label;
    EXPECT_EQ(C(*answer.find("kind")), "\"Fullscreen\"") << label;
    EXPECT_EQ(C(*answer.find("coverage")), R"({"covered_all":true,"fullscreen_all":true,"monitors":1})") << label;
  }
  // Resets again so that later tests do not see this monitor layout or the game process and its
  // window.
  platform::sim::reset();
}

}  // namespace
}  // namespace invoke_test
