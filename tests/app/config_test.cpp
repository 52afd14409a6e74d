/*
 * Checks the generated framework context against fixed expectations: identity, the three start
 * windows, the updater settings, the resolved command grant, the permission catalogue and the one
 * embedded page. When the page's source changes, the embedded-page test prints the new compressed
 * bytes through brotli_array for pasting into the program. The last test starts a simulated app
 * through AppTest and has the grant decide built-in commands by window label and caller origin.
 */
#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "app/config.h"
#include "base/crypto.h"

namespace {

namespace fw = platform::framework;

// `text` compressed as the program stores its built-in pages, written as C++ array elements.
std::string brotli_array(const std::string& text) {
  // The maximum compressed size bounds the buffer so the encoder cannot run out of room; `size`
  // starts as that capacity and the encoder overwrites it with the bytes it wrote.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  // Quality 11 is brotli's highest; 22 is the window size in bits.
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data())) {
    // On failure this text lands in the failing test's message instead of an array.
    return "(cannot compress)";
  }
  std::string array;
  char byte[8];
  for (std::size_t i = 0; i < size; ++i) {
    // Each byte becomes "0xNN," plus a space, or a newline after every 16th byte (i % 16 == 15),
    // so rows hold 16 bytes; the longest piece, "0xNN,\n", takes 6 characters and the terminator,
    // inside `byte`'s 8.
    std::snprintf(byte, sizeof byte, "0x%02x,%c", out[i], i % 16 == 15 ? '\n' : ' ');
    array += byte;
  }
  // For the page below, 613 bytes compressing to 424, the text ends "(613 bytes, 424 compressed)".
  return array + "\n(" + std::to_string(text.size()) + " bytes, " + std::to_string(size) + " compressed)";
}

TEST(GeneratedContext, IdentityAndWindows) {
  const fw::Context ctx = app::generated_context();
  EXPECT_EQ(ctx.identity.product_name, "Quillmere");
  EXPECT_EQ(ctx.identity.version, "0.1.80");
  EXPECT_EQ(ctx.identity.identifier, "com.tarnwick.wallpaper");
  EXPECT_EQ(ctx.identity.package.package_name, "yib-wallpaper");
  EXPECT_EQ(ctx.identity.package.description, "Interactive yib pond live wallpaper");
  EXPECT_TRUE(ctx.identity.package.authors.empty());

  // The windows come in a fixed order: main, editor, settings.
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
  // Width and height are compared as a pair, so a failure shows both.
  EXPECT_EQ(std::make_pair(main.inner_width, main.inner_height), std::make_pair(1280.0, 800.0));
  EXPECT_EQ(std::make_pair(editor.inner_width, editor.inner_height), std::make_pair(1080.0, 720.0));
  EXPECT_EQ(std::make_pair(settings.inner_width, settings.inner_height), std::make_pair(520.0, 630.0));
  EXPECT_EQ(editor.min_inner_width, 880.0);
  EXPECT_EQ(editor.min_inner_height, 600.0);
  // Only the editor has a minimum size.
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
  // The two tool windows share these flags; main differs on each of them.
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
  // 1024 bytes of RGBA at 4 bytes a pixel is 256 pixels.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 1024u);
}

TEST(GeneratedContext, UpdaterSettings) {
  const fw::Context ctx = app::generated_context();
  // Testing with count first turns a missing key into a failed ASSERT instead of an exception from
  // at().
  const json::Value* updater = ctx.plugin_config.count("updater") ? &ctx.plugin_config.at("updater") : nullptr;
  ASSERT_NE(updater, nullptr);
  const json::Object& o = *updater->as_object();
  // Three keys in all: the endpoints, pubkey and windows read below, and no other.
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

// The resolved grant, plugin by plugin: every command a page of the seven windows may call.
const std::map<std::string, std::set<std::string>>& expected_grant() {
  // Built once on first use and returned by reference to every caller.
  static const std::map<std::string, std::set<std::string>> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "framework_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title", "close", "hide",
        "minimize", "set_focus", "show", "start_dragging"}},
  };
  return table;
}

TEST(GeneratedContext, GrantIsTheCoreDefaultsAndSixWindowOperationsForTheSevenLabels) {
  const fw::Context ctx = app::generated_context();
  // 98 is the sum of the table's sets: app 8, event 4, image 5, menu 22, path 8, resources 1, tray
  // 12, webview 4, window 34; window's 34 are the 28 core:window defaults plus close, hide,
  // minimize, set_focus, show and start_dragging.
  EXPECT_EQ(ctx.grant.size(), 98u);
  std::map<std::string, std::set<std::string>> granted;
  const std::vector<std::string> labels = {"editor", "main", "notes", "organizer", "organizer-desktop", "settings",
                                           "upgrade-notes"};
  for (const auto& e : ctx.grant) {
    // A false from insert marks a repeated plugin|command pair, so repeats cannot make up the 98.
    EXPECT_TRUE(granted[e.plugin].insert(e.command).second) << "duplicate " << e.plugin << "|" << e.command;
    // Vector equality depends on order, so each entry must list the seven labels exactly in this
    // sorted order.
    EXPECT_EQ(e.windows, labels);
    EXPECT_TRUE(e.local_only);
  }
  EXPECT_EQ(granted, expected_grant());
}

// The framework's permission catalogue: the manifests of the registered plugins, each command with an allow
// and a deny permission, and the default sets the grant is made of.
TEST(GeneratedContext, CarriesTheWholePermissionCatalogue) {
  struct Row {
    std::string key;
    std::size_t commands;
    std::size_t defaults;
  };
  // Permissions count twice the commands: 2 × (0+15+4+5+22+8+1+12+18+78+4) = 2 × 167 = 334, the
  // total checked after the loop.
  const std::vector<Row> rows = {{"core", 0, 9},          {"core:app", 15, 8},  {"core:event", 4, 4},
                                 {"core:image", 5, 5},    {"core:menu", 22, 22}, {"core:path", 8, 8},
                                 {"core:resources", 1, 1}, {"core:tray", 12, 12}, {"core:webview", 18, 4},
                                 {"core:window", 78, 28}, {"updater", 4, 4}};
  const fw::Context ctx = app::generated_context();
  // Manifests are found by key, so their order matters only for core, which must come first.
  ASSERT_EQ(ctx.permission_catalogue.size(), rows.size());
  std::size_t permissions = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const auto m = std::find_if(ctx.permission_catalogue.begin(), ctx.permission_catalogue.end(),
                                [&](const fw::PermissionManifest& x) { return x.key == row.key; });
    ASSERT_NE(m, ctx.permission_catalogue.end());
    ASSERT_TRUE(m->default_set.has_value());
    EXPECT_EQ(m->default_set->identifier, "default");
    EXPECT_EQ(m->default_set->permissions.size(), row.defaults);
    EXPECT_EQ(m->permissions.size(), 2 * row.commands);
    permissions += m->permissions.size();
    // Each permission names exactly one command; each command has one allow and one deny permission.
    std::map<std::string, std::pair<int, int>> per_command;
    std::set<std::string> ids;
    for (const fw::Permission& p : m->permissions) {
      EXPECT_TRUE(ids.insert(p.identifier).second) << p.identifier;
      // Each permission names exactly one command, on either the allow or the deny side.
      ASSERT_EQ(p.allow.size() + p.deny.size(), 1u) << p.identifier;
      const bool allow = !p.allow.empty();
      const std::string& command = allow ? p.allow[0] : p.deny[0];
      std::string dashed = command;
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      // For example, an allow of "set_focus" must be named "allow-set-focus".
      EXPECT_EQ(p.identifier, (allow ? "allow-" : "deny-") + dashed);
      ++(allow ? per_command[command].first : per_command[command].second);
    }
    EXPECT_EQ(per_command.size(), row.commands);
    // Exactly one allow and one deny per command; a command lacking either side shows a 0 here.
    for (const auto& [command, counts] : per_command) EXPECT_EQ(counts, std::make_pair(1, 1)) << command;
    // A plugin's default set allows commands of its own manifest.
    if (row.key != "core") {
      for (const std::string& entry : m->default_set->permissions) EXPECT_TRUE(ids.contains(entry)) << entry;
    }
  }
  EXPECT_EQ(permissions, 334u);

  const fw::PermissionManifest& core = ctx.permission_catalogue.front();
  EXPECT_EQ(core.key, "core");
  const std::vector<std::string> bundled = {"core:path:default",      "core:event:default", "core:window:default",
                                            "core:webview:default",   "core:app:default",   "core:image:default",
                                            "core:resources:default", "core:menu:default",  "core:tray:default"};
  // Vector equality: the bundled defaults must also appear in this order.
  EXPECT_EQ(core.default_set->permissions, bundled);
  const auto updater = std::find_if(ctx.permission_catalogue.begin(), ctx.permission_catalogue.end(),
                                    [](const fw::PermissionManifest& x) { return x.key == "updater"; });
  ASSERT_NE(updater, ctx.permission_catalogue.end());
  EXPECT_EQ(updater->default_set->permissions,
            (std::vector<std::string>{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
}

TEST(GeneratedContext, BundleIconAndThePlaceholderPage) {
  const fw::Context ctx = app::generated_context();
  EXPECT_EQ(ctx.bundle_icons, std::vector<std::string>{"icons/icon.ico"});
  EXPECT_EQ(ctx.assets.folder, "embed-stub");
  ASSERT_EQ(ctx.assets.files.size(), 1u);
  const fw::EmbeddedAsset& page = ctx.assets.files[0];
  EXPECT_EQ(page.key, "/index.html");
  // The declared size is the page's uncompressed length; its brotli form is 424 bytes.
  EXPECT_EQ(page.size, 613u);
  EXPECT_EQ(page.brotli.size(), 424u);

  // The built-in bytes are the page folder's page as it stands.
  std::ifstream in(std::string(YIB_SOURCE_DIR) + "/embed-stub/index.html", std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(source.empty());
  // The buffer holds exactly the declared size; a decoded page larger than that makes
  // decompression fail instead of growing it.
  std::string decoded(page.size, '\0');
  std::size_t decoded_size = decoded.size();
  ASSERT_EQ(BrotliDecoderDecompress(page.brotli.size(), page.brotli.data(), &decoded_size,
                                    reinterpret_cast<std::uint8_t*>(decoded.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  decoded.resize(decoded_size);
  // On a mismatch the message carries the current page's compressed bytes, ready to replace the
  // stored array.
  EXPECT_EQ(decoded, source) << "embed-stub/index.html changed; its bytes for the program:\n" << brotli_array(source);
}

}  // namespace

#include "app_fixture.h"

namespace {

using apptest::AppTest;

TEST_F(AppTest, GrantDecidesBuiltInCommandsByLabelAndOrigin) {
  fw::Builder b;
  // The updater plugin is registered, yet its commands stay refused below because no grant entry
  // covers the updater.
  b.updater_plugin = true;
  start(std::move(b));
  struct Case {
    const char* label;
    const char* command;
    const char* origin;  // nullptr: the page's own (local) origin
    bool allowed;
  };
  // set_size and set_position are not among the six granted window operations, and a foreign
  // origin fails because every grant entry is local only.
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
    // A null origin becomes nullopt, which lets the simulated framework use the page's own local
    // origin.
    auto r = call(c.label, c.command, {}, c.origin ? std::optional<std::string>(c.origin) : std::nullopt);
    // When a call is refused, its error text is printed with the failure.
    EXPECT_EQ(r.has_value(), c.allowed) << (r ? "" : r.error());
  }
}

}  // namespace
