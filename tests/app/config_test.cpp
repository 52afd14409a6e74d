#include <gtest/gtest.h>

#include <set>

#include "app/config.h"
#include "base/crypto.h"

namespace {

namespace fw = platform::framework;

TEST(GeneratedContext, IdentityAndWindows) {
  const fw::Context ctx = app::generated_context();
  EXPECT_EQ(ctx.identity.product_name, "Quillmere");
  EXPECT_EQ(ctx.identity.version, "0.1.80");
  EXPECT_EQ(ctx.identity.identifier, "com.tarnwick.wallpaper");
  EXPECT_EQ(ctx.identity.package.package_name, "yib-wallpaper");
  EXPECT_EQ(ctx.identity.package.description, "Interactive yib pond live wallpaper");
  EXPECT_TRUE(ctx.identity.package.authors.empty());

  ASSERT_EQ(ctx.windows.size(), 3u);
  const auto& main = ctx.windows[0];
  const auto& editor = ctx.windows[1];
  const auto& settings = ctx.windows[2];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(editor.label, "editor");
  EXPECT_EQ(settings.label, "settings");
  EXPECT_EQ(main.url, fw::custom_scheme_origin("yib") + "/index.html");
  EXPECT_EQ(editor.url, fw::custom_scheme_origin("yib") + "/editor.html");
  EXPECT_EQ(settings.url, fw::custom_scheme_origin("yib") + "/settings.html");
  EXPECT_EQ(main.title, "Yib Wallpaper");
  EXPECT_EQ(editor.title, "Quillmere \u00b7 控制面板");
  EXPECT_EQ(settings.title, "Quillmere \u00b7 设置");
  EXPECT_EQ(std::make_pair(main.inner_width, main.inner_height), std::make_pair(1280.0, 800.0));
  EXPECT_EQ(std::make_pair(editor.inner_width, editor.inner_height), std::make_pair(1080.0, 720.0));
  EXPECT_EQ(std::make_pair(settings.inner_width, settings.inner_height), std::make_pair(520.0, 630.0));
  EXPECT_EQ(editor.min_inner_width, 880.0);
  EXPECT_EQ(editor.min_inner_height, 600.0);
  EXPECT_FALSE(main.min_inner_width.has_value());
  EXPECT_FALSE(settings.min_inner_width.has_value());

  // main: no taskbar button, no focus at creation, never transparent or resizable.
  EXPECT_TRUE(main.skip_taskbar);
  EXPECT_FALSE(main.focus);
  EXPECT_FALSE(main.center);
  EXPECT_FALSE(main.transparent);
  EXPECT_FALSE(main.resizable);
  EXPECT_TRUE(editor.resizable);
  EXPECT_FALSE(settings.resizable);
  for (const auto* w : {&editor, &settings}) {
    EXPECT_TRUE(w->transparent);
    EXPECT_TRUE(w->focus);
    EXPECT_TRUE(w->center);
    EXPECT_FALSE(w->skip_taskbar);
  }
  for (const auto& w : ctx.windows) {
    SCOPED_TRACE(w.label);
    EXPECT_TRUE(w.create_at_start);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.shadow);
    EXPECT_TRUE(w.focusable);
    EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
    EXPECT_FALSE(w.always_on_top || w.always_on_bottom || w.fullscreen || w.maximized);
    EXPECT_TRUE(w.drag_drop);
    EXPECT_FALSE(w.use_https_scheme);
    EXPECT_EQ(w.additional_browser_args, "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection");
    EXPECT_TRUE(w.data_directory.empty());
  }
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 1024u);
}

TEST(GeneratedContext, UpdaterSettings) {
  const fw::Context ctx = app::generated_context();
  const json::Value* updater = ctx.plugin_config.count("updater") ? &ctx.plugin_config.at("updater") : nullptr;
  ASSERT_NE(updater, nullptr);
  const json::Object& o = *updater->as_object();
  EXPECT_EQ(o.size(), 3u);
  // The simulated platform has no update endpoint of its own; "--update-url=" is its only one.
  EXPECT_TRUE(o.at("endpoints").as_array()->empty());
  const std::string& pubkey = *o.at("pubkey").as_string();
  EXPECT_EQ(pubkey.size(), 152u);
  auto file = base::crypto::base64_decode(pubkey);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->starts_with("untrusted comment: "));
  EXPECT_EQ(std::count(file->begin(), file->end(), '\n'), 2);
  EXPECT_EQ(o.at("windows"), json::Value(json::Object{{"installMode", "quiet"}}));
}

TEST(GeneratedContext, GrantCoversTheCoreDefaultsAndSixWindowOperationsOnly) {
  const fw::Context ctx = app::generated_context();
  EXPECT_EQ(ctx.grant.size(), 98u);
  std::map<std::string, int> per_plugin;
  std::set<std::string> seen;
  const std::vector<std::string> labels = {"editor", "main", "notes", "organizer", "organizer-desktop", "settings",
                                           "upgrade-notes"};
  for (const auto& e : ctx.grant) {
    ++per_plugin[e.plugin];
    EXPECT_TRUE(seen.insert(e.plugin + "|" + e.command).second) << "duplicate " << e.command;
    EXPECT_EQ(e.windows, labels);
    EXPECT_TRUE(e.local_only);
  }
  const std::map<std::string, int> expected = {{"app", 8},  {"event", 4}, {"image", 5},   {"menu", 22},
                                               {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4},
                                               {"window", 34}};
  EXPECT_EQ(per_plugin, expected);
  for (const char* op : {"close", "hide", "minimize", "set_focus", "show", "start_dragging"}) {
    EXPECT_TRUE(seen.count(std::string("window|") + op)) << op;
  }
  for (const char* refused : {"window|set_size", "window|set_position", "updater|check", "updater|download",
                              "updater|install", "updater|download_and_install"}) {
    EXPECT_FALSE(seen.count(refused)) << refused;
  }
}

}  // namespace

#include "app_fixture.h"

namespace {

using apptest::AppTest;

TEST_F(AppTest, GrantDecidesBuiltInCommandsByLabelAndOrigin) {
  fw::Builder b;
  b.updater_plugin = true;
  start(std::move(b));
  struct Case {
    const char* label;
    const char* command;
    const char* origin;  // nullptr: the page's own (local) origin
    bool allowed;
  };
  const Case cases[] = {
      {"settings", "plugin:window|start_dragging", nullptr, true},
      {"settings", "plugin:window|minimize", nullptr, true},
      {"editor", "plugin:window|hide", nullptr, true},
      {"main", "plugin:app|version", nullptr, true},
      {"settings", "plugin:window|set_size", nullptr, false},
      {"settings", "plugin:window|set_position", nullptr, false},
      {"editor", "plugin:updater|check", nullptr, false},
      {"main", "plugin:updater|download_and_install", nullptr, false},
      {"settings", "plugin:window|start_dragging", "https://example.com", false},
      {"editor", "plugin:app|version", "https://example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.command);
    auto r = call(c.label, c.command, {}, c.origin ? std::optional<std::string>(c.origin) : std::nullopt);
    EXPECT_EQ(r.has_value(), c.allowed) << (r ? "" : r.error());
  }
}

}  // namespace
