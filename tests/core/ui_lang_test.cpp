#include <gtest/gtest.h>

#include "core/ui_lang.h"
#include "core_fixture.h"

namespace app_test {
namespace {

class UiLangTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    app::reset_ui_lang_for_testing();
    app::set_user_default_ui_language_for_testing(0x0409);  // English (US)
  }
  void TearDown() override {
    app::set_user_default_ui_language_for_testing(std::nullopt);
    app::set_lang_setting_provider({});
    app::reset_ui_lang_for_testing();
    CoreTest::TearDown();
  }
  static app::LangSettingLookup found(std::optional<json::Value> lang) {
    return {app::LangSettingLookup::Status::Found, std::move(lang)};
  }
  static json::Value number(const char* text) { return json::Value(json::Number{text}); }
};

TEST_F(UiLangTest, YibLangWinsOverTheSettingWhenItNamesALanguage) {
  struct Case {
    const char* value;
    bool zh;
  };
  app::load_ui_lang(data(), found(number("1")));  // the setting says English
  const Case over_english[] = {
      {"  ZH-Hans \t", true}, {"zh", true}, {"zh-CN", true}, {"zh-sg", true},
      {"zh-tw", false},       {"zh_CN", false}, {"chinese", false}, {"EN-GB", false}, {"", false},
  };
  for (const Case& c : over_english) {
    platform::env::set("YIB_LANG", c.value);
    EXPECT_EQ(app::ui_lang_is_zh(), c.zh) << '"' << c.value << '"';
  }
  app::load_ui_lang(data(), found(number("0")));  // the setting says Chinese
  for (const char* english : {"en", " En-US "}) {
    platform::env::set("YIB_LANG", english);
    EXPECT_FALSE(app::ui_lang_is_zh()) << english;
  }
  platform::env::set("YIB_LANG", "zh-tw");
  EXPECT_TRUE(app::ui_lang_is_zh());
}

TEST_F(UiLangTest, OnlyTheIntegersZeroAndOneChooseALanguage) {
  struct Case {
    std::optional<json::Value> lang;
    app::UiLang choice;
  };
  const Case cases[] = {
      {number("0"), app::UiLang::Chinese},       {number("1"), app::UiLang::English},
      {number("1.0"), app::UiLang::FollowSystem}, {number("1e0"), app::UiLang::FollowSystem},
      {number("-0"), app::UiLang::FollowSystem},  {number("2"), app::UiLang::FollowSystem},
      {json::Value("1"), app::UiLang::FollowSystem}, {json::Value(true), app::UiLang::FollowSystem},
      {json::Value(), app::UiLang::FollowSystem},    {std::nullopt, app::UiLang::FollowSystem},
  };
  for (const Case& c : cases) {
    app::load_ui_lang(data(), found(number("0")));
    app::load_ui_lang(data(), found(c.lang));
    EXPECT_EQ(app::ui_lang(), c.choice) << (c.lang ? json::write_compact(*c.lang) : "absent");
  }
}

TEST_F(UiLangTest, StoreMirrorCountsOnlyWithoutASettingsDocument) {
  fs::create_directories(data());
  write_all(data() / "store.json", R"({"keys":{"yib.settings.v1":"{\"lang\":1}"}})");
  app::set_lang_setting_provider([](const fs::path&) {
    return app::LangSettingLookup{app::LangSettingLookup::Status::NoDocument, std::nullopt};
  });
  app::load_ui_lang(data());
  EXPECT_EQ(app::ui_lang(), app::UiLang::English);

  app::load_ui_lang(data(), found(std::nullopt));  // a document without lang follows the system
  EXPECT_EQ(app::ui_lang(), app::UiLang::FollowSystem);

  const char* broken_mirrors[] = {
      R"({"keys":{"yib.settings.v1":{"lang":1}}})",  // an object, not a string
      R"({"keys":{"yib.settings.v1":"[1]"}})",
      R"({"keys":{}})",
      "not json",
  };
  for (const char* mirror : broken_mirrors) {
    app::load_ui_lang(data(), found(number("0")));
    write_all(data() / "store.json", mirror);
    app::load_ui_lang(data());
    EXPECT_EQ(app::ui_lang(), app::UiLang::FollowSystem) << mirror;
  }
}

TEST_F(UiLangTest, UnavailableSettingsKeepTheEarlierLanguage) {
  app::load_ui_lang(data(), found(number("0")));
  app::load_ui_lang(data(), app::LangSettingLookup{});
  EXPECT_EQ(app::ui_lang(), app::UiLang::Chinese);
  app::load_ui_lang(data());  // no provider registered
  EXPECT_EQ(app::ui_lang(), app::UiLang::Chinese);
}

TEST_F(UiLangTest, SystemDefaultIsChineseForEveryChineseSublanguage) {
  struct Case {
    std::uint16_t langid;
    bool zh;
  };
  const Case cases[] = {{0x0804, true}, {0x0404, true}, {0x0C04, true}, {0x1404, true},
                        {0x0411, false}, {0x0409, false}, {0x0004, true}};
  for (const Case& c : cases) {
    app::reset_ui_lang_for_testing();
    app::set_user_default_ui_language_for_testing(c.langid);
    EXPECT_EQ(app::ui_lang_is_zh(), c.zh) << std::hex << c.langid;
  }
  // Kept for the process once computed.
  app::set_user_default_ui_language_for_testing(0x0409);
  EXPECT_TRUE(app::ui_lang_is_zh());
}

TEST_F(UiLangTest, EnvFlagTable) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> flag;
  };
  const Case cases[] = {
      {" TRUE\t", true}, {"1", true},      {"true", true},  {"yes", false}, {"0", false},
      {"on", false},     {"", false},      {"1 1", false},  {std::nullopt, std::nullopt},
      {std::string("\xff"), std::nullopt},  // not valid text
  };
  for (const Case& c : cases) {
    if (c.value) {
      platform::env::set("YIB_TEST_FLAG", *c.value);
    } else {
      platform::env::remove("YIB_TEST_FLAG");
    }
    EXPECT_EQ(app::env_flag_value("YIB_TEST_FLAG"), c.flag) << c.value.value_or("<unset>");
    EXPECT_EQ(app::env_flag("YIB_TEST_FLAG"), c.flag.value_or(false));
  }
  platform::env::remove("YIB_TEST_FLAG");
}

}  // namespace
}  // namespace app_test
