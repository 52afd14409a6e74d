#include "app/relays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/attach_log.h"
#include "app_fixture.h"
#include "host/coordinator.h"
#include "host/task_queue.h"

namespace app {
namespace {

using apptest::AppTest;
namespace fw = platform::framework;
namespace simfw = platform::sim::framework;
namespace simwv = platform::sim::webview;

bool active_on() { return true; }

// The host scripts queued for an instance, front first.
std::vector<std::string> queued_scripts(host::InstanceKey key) {
  std::vector<std::string> out;
  auto queues = host::host_task_queues().lock();
  auto it = queues->find(key);
  if (it == queues->end()) return out;
  for (const host::HostTask& t : it->second.tasks) {
    if (auto* e = std::get_if<host::EnvSync>(&t)) out.push_back("env:" + *e->script);
    if (auto* p = std::get_if<host::HostToPage>(&t)) out.push_back("page:" + p->script);
  }
  return out;
}

host::InstanceKey register_pond(std::int64_t handle, std::uint8_t role = host::kRolePond) {
  auto registry = host::lock_host_registry();
  auto gen = host::register_instance(**registry, "pond-" + std::to_string(handle), handle, role);
  EXPECT_TRUE(gen.has_value());
  return {handle, gen.value_or(0)};
}

class RelaysTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    reset_relays_for_testing();
    host::reset_host_registry_for_testing();
    host::reset_host_task_queues_for_testing();
    reset_attach_log_for_testing();
    set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mu_);
      echoed_.emplace_back(line);
    });
    start({});
  }
  void TearDown() override {
    set_echo_sink_for_testing({});
    reset_relays_for_testing();
    host::reset_host_task_queues_for_testing();
    host::reset_host_registry_for_testing();
    AppTest::TearDown();
  }
  // The scripts the page of the window ran so far (after the queued evaluations reached it).
  std::vector<std::string> scripts(std::string_view label) {
    settle();
    std::vector<std::string> out;
    auto id = simfw::webview_of(label);
    if (!id) return out;
    for (const auto& s : simwv::page_scripts(*id)) {
      if (!s.at_document_creation) out.push_back(s.text);
    }
    return out;
  }
  // The main host: registered, its window known and the host active.
  host::InstanceKey make_main_host(std::int64_t handle = 0x5000) {
    auto key = register_pond(handle, host::kRoleOwner);
    host::set_main_host_window(handle);
    set_host_active_source(&active_on);
    return key;
  }
  std::vector<std::string> echoed() {
    std::lock_guard lock(mu_);
    return echoed_;
  }
  std::mutex mu_;
  std::vector<std::string> echoed_;
};

TEST(RelayScripts, LocalStorageScriptIsExactAndQuotesPageTexts) {
  EXPECT_EQ(local_storage_set_script("a", "1", false),
            "(function(){try{var k=\"a\",v=\"1\";if(localStorage.getItem(k)===v)return 0;localStorage.setItem(k,v);"
            "window.dispatchEvent(new StorageEvent('storage',{key:k,newValue:v,storageArea:localStorage}));return 1}"
            "catch(e){return -1}})()");
  EXPECT_EQ(local_storage_set_script("a", "1", true),
            "(function(){try{var k=\"a\",v=\"1\";localStorage.setItem(k,v);"
            "window.dispatchEvent(new StorageEvent('storage',{key:k,newValue:v,storageArea:localStorage}));return 1}"
            "catch(e){return -1}})()");
  struct Case {
    std::string text, literal;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\pond", R"("C:\\pond")"},
      {"a\nb", R"("a\nb")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"\");alert(1);(\"", R"("\");alert(1);(\"")"},
  };
  for (const Case& c : cases) {
    const std::string s = local_storage_set_script(c.text, c.text, true);
    EXPECT_NE(s.find("var k=" + c.literal + ",v=" + c.literal + ";"), std::string::npos) << s;
  }
}

TEST(RelayScripts, SaveNoticeText) {
  EXPECT_EQ(save_notice_text(1'700'000'000'123, 1), "{\"at\":1700000000123,\"n\":1}");
  EXPECT_EQ(save_notice_text(-5, 2), "{\"at\":0,\"n\":2}");
}

TEST_F(RelaysTest, SettingsChangedReachesEveryPondAndEveryWindow) {
  const auto a = register_pond(0x100), b = register_pond(0x200);
  broadcast_settings_changed(*json::parse(R"({"values": {"fishCount": 12}})"), app_);

  const std::string script =
      "(function send(w){try{w.dispatchEvent(new w.CustomEvent('yib-settings-changed',{detail:"
      "{\"values\":{\"fishCount\":12}}}));}catch(e){}for(var i=0;i<w.frames.length;i++){try{send(w.frames[i]);}"
      "catch(e){}}})(window);void 0";
  EXPECT_EQ(queued_scripts(a), std::vector<std::string>{"env:" + script});
  EXPECT_EQ(queued_scripts(b), std::vector<std::string>{"env:" + script});
  for (const char* label : {"main", "editor", "settings"}) {
    EXPECT_EQ(scripts(label), std::vector<std::string>{script}) << label;
  }
}

// An answer already written makes the same event, and every pond's task holds the one script, not a copy.
TEST_F(RelaysTest, AWrittenAnswerIsOneScriptSharedByEveryPond) {
  const auto a = register_pond(0x100), b = register_pond(0x200);
  broadcast_settings_written(R"({"values":{"fishCount":12}})", app_);
  const auto script_of = [](host::InstanceKey key) -> host::SharedScript {
    auto queues = host::host_task_queues().lock();
    auto it = queues->find(key);
    if (it == queues->end() || it->second.tasks.size() != 1) return nullptr;
    const auto* e = std::get_if<host::EnvSync>(&it->second.tasks.front());
    return e ? e->script : nullptr;
  };
  const host::SharedScript in_a = script_of(a), in_b = script_of(b);
  ASSERT_TRUE(in_a && in_b);
  EXPECT_EQ(in_a, in_b);
  EXPECT_NE(in_a->find("{detail:{\"values\":{\"fishCount\":12}}}"), std::string::npos);
  for (const char* label : {"main", "editor", "settings"}) {
    EXPECT_EQ(scripts(label), std::vector<std::string>{*in_a}) << label;
    // Every window's page received that very text.
    const auto id = simfw::webview_of(label).value();
    const auto texts = simwv::page_script_texts(id);
    EXPECT_NE(std::find(texts.begin(), texts.end(), in_a), texts.end()) << label;
  }
}

// The answer of an unchanged document, broadcast again (a read broadcasts), is the same event every time;
// a new answer of the same text too, and another answer another event.
TEST_F(RelaysTest, ASharedAnswerBroadcastAgainIsTheSameEvent) {
  const auto a = register_pond(0x100);
  const auto twelve = std::make_shared<const std::string>(R"({"values":{"fishCount":12}})");
  broadcast_settings_shared(twelve, app_);
  broadcast_settings_shared(twelve, app_);
  broadcast_settings_shared(std::make_shared<const std::string>(*twelve), app_);
  broadcast_settings_shared(std::make_shared<const std::string>(R"({"values":{"fishCount":13}})"), app_);
  const auto queued = queued_scripts(a);
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0], queued[1]);
  EXPECT_EQ(queued[0], queued[2]);
  EXPECT_NE(queued[3].find("{detail:{\"values\":{\"fishCount\":13}}}"), std::string::npos);
  EXPECT_EQ(scripts("settings").size(), 4u);
}

TEST_F(RelaysTest, SettingsChangedWithoutPondsOrApp) {
  // Nobody registered, host not active, no application: nobody.
  broadcast_settings_changed(*json::parse("1"), std::nullopt);
  EXPECT_TRUE(scripts("main").empty());

  // The main host's window is known but not registered: the post is dropped; once registered it gets it.
  host::set_main_host_window(0x5000);
  set_host_active_source(&active_on);
  broadcast_settings_changed(*json::parse("2"), std::nullopt);
  const auto key = register_pond(0x5000, host::kRoleOwner);
  EXPECT_TRUE(queued_scripts(key).empty());
  broadcast_settings_changed(*json::parse("3"), std::nullopt);
  ASSERT_EQ(queued_scripts(key).size(), 1u);
  EXPECT_NE(queued_scripts(key)[0].find("{detail:3}"), std::string::npos);
  EXPECT_TRUE(scripts("editor").empty());
}

TEST_F(RelaysTest, StoreEntriesFromThePondReachThePanelsOnceAndInKeyOrder) {
  const auto host_key = make_main_host();
  push_settings_snapshot(true, R"({"keys":{"z":"last","yib.settings.v1":"{}","a":5,"m":{"x":[1]}}})", app_);

  const std::vector<std::string> expected = {local_storage_set_script("a", "5", false),
                                             local_storage_set_script("m", R"({"x":[1]})", false),
                                             local_storage_set_script("z", "last", false)};
  for (const char* label : {"editor", "settings", "main"}) EXPECT_EQ(scripts(label), expected) << label;

  // The same entries again, and a panel handing one back: no echo anywhere.
  push_settings_snapshot(true, R"({"keys":{"z":"last","a":5}})", app_);
  push_settings_snapshot(false, R"({"keys":{"z":"last"}})", app_);
  EXPECT_EQ(scripts("editor"), expected);
  EXPECT_TRUE(queued_scripts(host_key).empty());

  // A changed value from a panel goes to the pond page.
  push_settings_snapshot(false, R"({"keys":{"z":"new"}})", app_);
  EXPECT_EQ(queued_scripts(host_key), std::vector<std::string>{"env:" + local_storage_set_script("z", "new", false)});
}

TEST_F(RelaysTest, SnapshotRulesAndIgnoredPayloads) {
  make_main_host();
  for (const char* payload : {"not json", "[1]", "{}", R"({"keys":3})", R"({"keys":{"yib.settings.v1":"{}"}})"}) {
    push_settings_snapshot(true, payload, app_);
  }
  EXPECT_TRUE(scripts("editor").empty());

  // "settingsSnapshot" wins over "keys".
  push_settings_snapshot(true, R"({"settingsSnapshot":{"v":1},"keys":{"k":"v"}})", app_);
  auto got = scripts("editor");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("'yib-settings-changed',{detail:{\"v\":1}}"), std::string::npos);
  // "k" was never relayed, so it goes now.
  push_settings_snapshot(true, R"({"keys":{"k":"v"}})", app_);
  EXPECT_EQ(scripts("editor").back(), local_storage_set_script("k", "v", false));
}

// A page that writes its store with the settings answer it was told hands back an echo: nobody hears it
// again. A different answer, or the first one again after it, is told.
TEST_F(RelaysTest, ASnapshotOfTheAnswerJustToldIsNotToldAgain) {
  const auto pond_key = make_main_host();
  broadcast_settings_changed(*json::parse(R"({"revision":2})"), app_);
  ASSERT_EQ(queued_scripts(pond_key).size(), 1u);
  ASSERT_EQ(scripts("editor").size(), 1u);
  for (bool from_pond : {false, true}) {
    push_settings_snapshot(from_pond, R"({"keys":{},"settingsSnapshot":{"revision":2},"v":1})", app_);
  }
  EXPECT_EQ(queued_scripts(pond_key).size(), 1u);
  EXPECT_EQ(scripts("editor").size(), 1u);

  push_settings_snapshot(false, R"({"settingsSnapshot":{"revision":3}})", app_);
  push_settings_snapshot(false, R"({"settingsSnapshot":{"revision":2}})", app_);
  const std::vector<std::string> editor = scripts("editor");
  ASSERT_EQ(editor.size(), 3u);
  EXPECT_NE(editor[1].find("{detail:{\"revision\":3}}"), std::string::npos) << editor[1];
  EXPECT_NE(editor[2].find("{detail:{\"revision\":2}}"), std::string::npos) << editor[2];
  EXPECT_EQ(queued_scripts(pond_key).size(), 3u);
}

TEST_F(RelaysTest, WithoutTheHostEntriesAreRecordedButNotWritten) {
  push_settings_snapshot(true, R"({"keys":{"k":"v"}})", app_);
  EXPECT_TRUE(scripts("editor").empty());
  notify_save_revision(app_);
  EXPECT_EQ(scripts("editor").size(), 1u);  // save notices do not depend on the host
}

TEST_F(RelaysTest, AnEntryNoPageTookIsSentAgainLater) {
  const auto host_key = make_main_host();
  // From the pond: every evaluation refused.
  simfw::fail_call("eval", "window gone", 3);  // editor, settings, main
  push_settings_snapshot(true, R"({"keys":{"k":"v"}})", app_);
  push_settings_snapshot(true, R"({"keys":{"k":"v"}})", app_);
  EXPECT_EQ(scripts("editor"), std::vector<std::string>{local_storage_set_script("k", "v", false)});

  // From a panel while the host's instance is gone: the post is refused, so the value is not taken for an
  // echo once the host is back.
  {
    auto registry = host::lock_host_registry();
    host::unregister_instance(**registry, host_key);
  }
  push_settings_snapshot(false, R"({"keys":{"p":"1"}})", app_);
  const auto again = register_pond(0x5000, host::kRoleOwner);
  push_settings_snapshot(false, R"({"keys":{"p":"1"}})", app_);
  EXPECT_EQ(queued_scripts(again), std::vector<std::string>{"env:" + local_storage_set_script("p", "1", false)});
}

TEST_F(RelaysTest, SaveNoticesCountUpAndLogRefusedWindows) {
  notify_save_revision(app_);
  notify_save_revision(app_);
  auto got = scripts("settings");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(R"(var k="yib.saverev.v1",v="{\"at\":)"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(R"(,\"n\":1}";localStorage.setItem)"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(R"(,\"n\":2}")"), std::string::npos);
  EXPECT_EQ(scripts("main").size(), 2u);

  simfw::fail_call("eval", "boom", 1);
  notify_save_revision(app_);
  const auto lines = echoed();
  bool logged = false;
  for (const auto& l : lines) logged = logged || l.find("error save_notify label=editor err=boom") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(scripts("settings").size(), 3u);  // the next label still got it
}

TEST_F(RelaysTest, EvaluationTargetsAndTheWallpaperWindow) {
  eval_in_wallpaper(app_, "w1");
  EXPECT_EQ(scripts("main"), std::vector<std::string>{"w1"});

  auto settings = fw::get_window(app_, "settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(fw::close(*settings).has_value());
  settle();
  eval_in_panels(app_, "p1");
  EXPECT_EQ(scripts("editor"), std::vector<std::string>{"p1"});

  const auto main_handle = simfw::window("main")->hwnd;
  EXPECT_EQ(wallpaper_hwnd(app_), main_handle);
  set_host_active_source(&active_on);
  EXPECT_EQ(wallpaper_hwnd(app_), std::nullopt);  // active, no host window: the placeholder is no wallpaper
  const auto key = make_main_host(0x7000);
  EXPECT_EQ(wallpaper_hwnd(app_), platform::Hwnd{0x7000});
  eval_in_wallpaper(app_, "w2");
  EXPECT_EQ(queued_scripts(key), std::vector<std::string>{"page:w2"});
  EXPECT_EQ(scripts("main"), std::vector<std::string>{"w1"});
}

}  // namespace
}  // namespace app
