// The settings, store-mirror and signed-save commands through the invoke dispatcher: the documents they
// write, their side steps and their order, and the gates that keep a write from happening.
#include <gtest/gtest.h>

#include <string>

#include "invoke_fixture.h"

namespace {

using invoke_test::C;
using invoke_test::InvokeTest;
using invoke_test::J;
using Events = std::vector<std::string>;

TEST_F(InvokeTest, SettingsReadCreatesTheDocumentAndBroadcastsEveryTime) {
  std::string first = answer_text("yib_settings_get", R"({"legacy":null})");
  json::Value answer = J(first);
  ASSERT_TRUE(answer.find("revision")) << first;
  EXPECT_EQ(C(*answer.find("schema")), "2");
  EXPECT_NE(peek("settings.v2.json"), "<missing>");
  EXPECT_EQ(take_events(), (Events{"tray", "broadcast " + first}));

  // A second read answers the same document and broadcasts again.
  EXPECT_EQ(answer_text("yib_settings_get", "{}", std::string("settings")), first);
  EXPECT_EQ(take_events(), (Events{"tray", "broadcast " + first}));
}

// A caller that takes written answers gets the settings answer as the very text the pages' event carried
// (written once, shared), and no value besides; other commands still answer with their value.
TEST_F(InvokeTest, AWrittenSettingsAnswerIsTheTextThePagesHeard) {
  const std::string expected = answer_text("yib_settings_get");
  take_events();
  for (const std::string name : {"yib_settings_get", "yib_settings_patch"}) {
    SCOPED_TRACE(name);
    const std::string revision = C(*J(expected).find("revision"));
    const std::string args = name == "yib_settings_get"
                                 ? std::string("{}")
                                 : R"({"request":{"baseRevision":)" + revision + R"(,"patch":{"fishSpeed":4}}})";
    std::vector<std::shared_ptr<const std::string>> written;
    const Outcome o = call(name, args, std::string("settings"), invoke_test::kSchemeOrigin,
                           [&written](std::shared_ptr<const std::string> text) { written.push_back(std::move(text)); });
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.answers, 0);  // the value is not answered a second time
    ASSERT_EQ(written.size(), 1u);
    ASSERT_TRUE(written[0]);
    EXPECT_EQ(take_events(), (Events{"tray", "broadcast " + *written[0]}));
    // The same bytes a value answer is written as.
    EXPECT_EQ(C(J(*written[0])), *written[0]);
    EXPECT_EQ(answer_text("yib_settings_get"), name == "yib_settings_get" ? expected : *written[0]);
    take_events();
  }
  std::vector<std::shared_ptr<const std::string>> written;
  const Outcome other = call("yib_version", "{}", std::string("settings"), invoke_test::kSchemeOrigin,
                             [&written](std::shared_ptr<const std::string> text) { written.push_back(std::move(text)); });
  EXPECT_EQ(other.answers, 1);
  EXPECT_TRUE(written.empty());
}

TEST_F(InvokeTest, SettingsReadOffersThePagesLegacyCopyToTheMigration) {
  std::string answer = answer_text("yib_settings_get", R"({"legacy":"{\"fishSpeed\":3}"})");
  EXPECT_EQ(C(*J(answer).find("values")->find("fishSpeed")), "3") << answer;
  EXPECT_NE(peek("settings-migration.v1.json").find("panel"), std::string::npos);
}

TEST_F(InvokeTest, SettingsPatchWritesThenRunsSideStepsOnlyOnSuccess) {
  const std::string got = answer_text("yib_settings_get");
  const std::string revision = C(*J(got).find("revision"));
  take_events();

  std::string patched =
      answer_text("yib_settings_patch", R"({"request":{"baseRevision":)" + revision + R"(,"patch":{"fishSpeed":2}}})");
  EXPECT_EQ(C(*J(patched).find("values")->find("fishSpeed")), "2") << patched;
  EXPECT_EQ(take_events(), (Events{"tray", "broadcast " + patched}));
  EXPECT_NE(peek("settings.v2.json").find("\"fishSpeed\":2"), std::string::npos);

  // The store's codes answer unchanged, and nothing follows a failure.
  EXPECT_EQ(answer_text("yib_settings_patch", R"({"request":{"baseRevision":"x","patch":{}}})"),
            "error: SETTINGS_REVISION_INVALID");
  EXPECT_EQ(answer_text("yib_settings_patch", R"({"request":null})").substr(0, 16), "error: SETTINGS_");
  EXPECT_TRUE(take_events().empty());
}

// The native texts follow `lang` of the document each command just read or wrote.
TEST_F(InvokeTest, SettingsCommandsSetTheUiLanguageFromTheirOwnAnswer) {
  std::string revision = C(*J(answer_text("yib_settings_get")).find("revision"));
  EXPECT_EQ(app::ui_lang(), app::UiLang::FollowSystem);
  for (auto [lang, want] : {std::pair{"0", app::UiLang::Chinese}, std::pair{"1", app::UiLang::English}}) {
    const std::string patched = answer_text(
        "yib_settings_patch", R"({"request":{"baseRevision":)" + revision + R"(,"patch":{"lang":)" + lang + "}}}");
    ASSERT_TRUE(J(patched).find("revision")) << patched;
    revision = C(*J(patched).find("revision"));
    EXPECT_EQ(app::ui_lang(), want) << lang;
  }
  // A read of a document saying Chinese sets Chinese again after another choice was stored.
  answer_text("yib_settings_patch", R"({"request":{"baseRevision":)" + revision + R"(,"patch":{"lang":0}}})");
  app::reset_ui_lang_for_testing();
  answer_text("yib_settings_get");
  EXPECT_EQ(app::ui_lang(), app::UiLang::Chinese);
}

TEST_F(InvokeTest, SettingsWithoutAProfileAnswerTheDataFolderText) {
  platform::env::remove("USERPROFILE");
  std::string answer = answer_text("yib_settings_get");
  EXPECT_TRUE(answer.starts_with("error: 拿不到数据目录: ")) << answer;
  EXPECT_TRUE(take_events().empty());
}

TEST_F(InvokeTest, StoreWriteLogsWritesRelabelsAndPushesInOrder) {
  EXPECT_EQ(answer_text("store_read"), "null");

  const std::string text = R"({"keys":{"yib.cmd.v1":"1"},"v":1})";
  EXPECT_EQ(answer_text("store_write", R"({"json":)" + json::quote(text) + "}"), "null");
  EXPECT_EQ(take_echo(), (Events{"[yib] [framework] store_write bytes=" + std::to_string(text.size()) + "\n"}));
  EXPECT_EQ(take_events(), (Events{"tray", "push " + text}));

  // The read answers the stored mirror as a JSON text for the page to parse.
  std::string read = answer_text("store_read");
  ASSERT_TRUE(J(read).is_string()) << read;
  EXPECT_EQ(C(*J(*J(read).as_string()).find("keys")->find("yib.cmd.v1")), R"("1")");

  // A mirror that belongs to the newer protocol refuses legacy writes: no relabel, no push.
  put("store.json", R"({"keys":{},"protocolVersion":2,"v":1})");
  EXPECT_EQ(answer_text("store_write", R"({"json":)" + json::quote(text) + "}"), "error: LEGACY_WRITE_REJECTED");
  EXPECT_EQ(answer_text("store_write", R"({"json":"[1]"})"), "error: LEGACY_WRITE_REJECTED");
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(peek("store.json"), R"({"keys":{},"protocolVersion":2,"v":1})");

  std::filesystem::remove(file("store.json"));
  EXPECT_EQ(answer_text("store_write", R"({"json":"not a mirror"})"), "error: STORE_INVALID");
  EXPECT_TRUE(take_events().empty());
}

TEST_F(InvokeTest, SaveWriteBelongsToTheLeaseHolderInMultiDisplayMode) {
  // Multi-display mode is on unless the variable is exactly "0": while the host runs, refused before anything
  // is logged or written.
  services_.host_active = [] { return true; };
  for (const char* value : {"", "1", " 0", "false"}) {
    if (*value) platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", value);
    EXPECT_EQ(answer_text("save_write", R"({"json":"{\"data\":{\"coins\":5}}"})"),
              "error: GAME_WRITER_HOST_REQUIRED") << "'" << value << "'";
  }
  EXPECT_TRUE(take_echo().empty());
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(peek("save.json"), "<missing>");

  // Without the host there is no lease holder: the wallpaper window writes its own save.
  services_.host_active = [] { return false; };
  EXPECT_EQ(answer_text("save_write", R"({"json":"{\"data\":{\"coins\":5}}"})"), "null");
  EXPECT_NE(peek("save.json"), "<missing>");
}

TEST_F(InvokeTest, SaveWriteAndReadInSingleDisplayMode) {
  platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", "0");
  EXPECT_EQ(answer_text("save_read"), "null");

  const std::string text = R"({"data":{"coins":5}})";
  EXPECT_EQ(answer_text("save_write", R"({"json":)" + json::quote(text) + "}"), "null");
  EXPECT_EQ(take_echo(), (Events{"[yib] [framework] save_write bytes=" + std::to_string(text.size()) + "\n"}));
  EXPECT_EQ(take_events(), (Events{"save_notify"}));

  std::string read = answer_text("save_read");
  ASSERT_TRUE(J(read).is_string()) << read;
  json::Value save = J(*J(read).as_string());
  EXPECT_EQ(C(*save.find("data")), R"({"coins":5})");
  EXPECT_EQ(C(*save.find("tampered")), "[]");

  // The save's own refusals pass through, and no notice follows them.
  EXPECT_EQ(answer_text("save_write", R"({"json":"{\"protocolVersion\":1,\"data\":{}}"})"),
            "error: OWNER_VALIDATION_REQUIRED");
  std::string not_json = answer_text("save_write", R"({"json":"{oops"})");
  EXPECT_TRUE(not_json.starts_with("error: 存档不是 JSON: ")) << not_json;
  take_echo();
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
