// Journeys across the program's life on the simulated desktop with its default wiring: the program restarts
// itself after its browser died until the restart storm guard stops it, with a pond on every display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

using console_session::compact;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

constexpr const char* kTwoMonitors =
    R"({"op":"monitors","list":[{"x":0,"y":0,"w":1920,"h":1080,"interface":"MON-A"},)"
    R"({"x":1920,"y":0,"w":1920,"h":1080,"interface":"MON-B"}]})";
constexpr const char* kLayout =
    R"({"schema":2,"revision":1,"layout":"independent","baseDisplayId":"MON-A","ownerDisplayId":"MON-A",)"
    R"("enabledDisplayIds":["MON-A","MON-B"]})";

class LifeJourneys : public console_session::ConsoleFolderTest {
 protected:
  LifeJourneys() : ConsoleFolderTest("yib-life-journeys") {}

  // The page of the pond of `instance`, once every pond of `count` is ready ("" when they never are).
  static std::string ready_pond(LiveConsole& console, const std::string& instance, std::size_t count) {
    for (int i = 0; i < 40; ++i) {
      const auto ponds = console_session::host_pages(console);
      bool all_ready = ponds.size() == count;
      for (const auto& [id, page] : ponds) all_ready = all_ready && member(page, "ready") == json::Value(true);
      if (all_ready && ponds.contains(instance)) return text(member(ponds.at(instance), "page"));
      if (!ok(console.ask(R"({"op":"advance","ms":250})"))) return "";
    }
    return "";
  }
  static std::vector<std::string> open_dialogs(LiveConsole& console) {
    std::vector<std::string> out;
    const json::Value answer = console.ask(R"({"op":"dialogs"})");
    if (const json::Array* list = member(answer, "dialogs").as_array()) {
      for (const json::Value& d : *list) {
        if (member(d, "open") == json::Value(true)) out.push_back(text(member(d, "caption")));
      }
    }
    return out;
  }
};

// The browser that serves every pond dies again and again: three restarts go through, the fourth is refused
// with the box that explains it and names the support copy. Every pond hears of the same dead browser; the
// box stays until the user closes it, and only then does the program end.
TEST_F(LifeJourneys, TheRestartStormBoxStaysUntilTheUserClosesItWithAPondOnEveryDisplay) {
  console_session::write_file(data("display-layout.v2.json"), kLayout);
  LiveConsole console(console_session::environment(dir_), {"--virtual-time"});
  ASSERT_TRUE(ok(console.ask(kTwoMonitors)));
  ASSERT_TRUE(ok(console.ask(R"({"op":"start"})")));
  for (int crash = 1; crash <= 4; ++crash) {
    SCOPED_TRACE("browser death " + std::to_string(crash));
    const std::string pond = ready_pond(console, "MON-B", 2);
    ASSERT_FALSE(pond.empty());
    ASSERT_TRUE(ok(console.ask(R"({"op":"page_crash","page":")" + pond + R"("})")));
    if (crash == 4) break;
    json::Value answer;
    for (int i = 0; i < 20 && text(member(answer, "op")) != "restart"; ++i) {
      answer = console.ask(R"({"op":"advance","ms":200})");
    }
    ASSERT_EQ(text(member(answer, "op")), "restart") << compact(answer);
  }

  // The refusal: the box is up and stays up, whatever time passes, while the user reads it.
  for (int i = 0; i < 20; ++i) {
    const json::Value answer = console.ask(R"({"op":"advance","ms":250})");
    ASSERT_EQ(text(member(answer, "op")), "advance") << "the program ended under the open box: " << compact(answer);
    const std::vector<std::string> boxes = open_dialogs(console);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Quillmere · Wallpaper kept failing; automatic retries stopped");
  }
  // Closed, the program ends as the box said it would.
  ASSERT_TRUE(ok(console.ask(R"({"op":"answer_dialogs","with":"ok"})")));
  json::Value last;
  for (int i = 0; i < 20 && text(member(last, "op")) != "exit"; ++i) last = console.ask(R"({"op":"advance","ms":250})");
  EXPECT_EQ(text(member(last, "op")), "exit") << compact(last);
  EXPECT_EQ(member(last, "code"), json::Value::integer(0));
}

}  // namespace
