// The bridge dispatcher, called on the test thread dressed as a host thread: its instance key, display,
// window and document epoch are set in the thread's host context, and the registry holds the instances the
// test registers. Documents go to a scratch data folder; the neighbours' operations are recording fakes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ui_lang.h"
#include "base/channel.h"
#include "base/json.h"
#include "base/thread.h"
#include "commands/bridge.h"
#include "host/coordinator.h"
#include "host/host_page_state.h"
#include "host/host_window.h"
#include "platform/env.h"
#include "stores/settings_store.h"
#include "stores/signed_save.h"
#include "stores/store_mirror.h"

namespace {

using commands::host_bridge_dispatch;
using host::InstanceKey;

// On text that does not parse, this records a non-fatal failure and returns a default-constructed
// value. The test goes on, and its later expectations show what went wrong.
json::Value J(std::string_view text) {
  std::optional<json::Value> v = json::parse(text);
  if (!v) ADD_FAILURE() << "not JSON: " << text;
  return v ? *v : json::Value();
}
// The expected texts in this file list object keys in alphabetical order, as this compact writer
// emits them. Any comparison against a literal depends on that order.
std::string C(const json::Value& v) { return json::write_compact(v); }

// "ok <compact answer>" or "error <text>", so one comparison shows both the kind and the content.
std::string outcome(const commands::CommandAnswer& a) { return a ? "ok " + C(*a) : "error " + a.error(); }
// The dispatcher runs on the calling thread. It therefore sees whatever host context become() last
// set on this thread.
std::string call(std::string_view command, std::string_view args = "{}") {
  return outcome(host_bridge_dispatch(command, J(args)));
}

// This text is in English only because SetUp sets YIB_LANG to "en". ChecksComeInTheirOrder
// switches to "zh" later and expects the Chinese text instead.
constexpr std::string_view kRetiredEn = "error Desktop organizer has been retired";

class BridgeDispatch : public ::testing::Test {
 protected:
  // The folder name joins the process id with a per-process counter. Parallel test processes and
  // successive tests therefore never share a data folder.
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("yib-bridge-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    platform::env::set("YIB_LANG", "en");
    // Every test starts in single-display mode. Tests that need multi-display mode switch to it
    // with multi_display().
    single_display();
    host::reset_host_registry_for_testing();
    host::host_window_context() = host::HostWindowContext{};
    host::reset_host_page_state_for_testing();
    stores::reset_settings_store_for_testing();
    stores::reset_store_mirror_for_testing();
    app::reset_ui_lang_for_testing();
    // The services installed here capture this fixture, so every fake sees this test's folder,
    // shell table, selected displays and event list.
    commands::set_bridge_services(services());
  }
  void TearDown() override {
    // The default services go back first. Without that, a later test in the same process could
    // reach lambdas that capture this destroyed fixture.
    commands::set_bridge_services(commands::default_bridge_services());
    host::host_window_context() = host::HostWindowContext{};
    host::reset_host_page_state_for_testing();
    host::reset_host_registry_for_testing();
    platform::env::remove("YIB_LANG");
    platform::env::remove("YIB_MULTIDISPLAY_EXPERIMENTAL");
    std::filesystem::remove_all(dir_);
  }

  // The tests below switch the mode in the middle of a test and expect the very next call to
  // follow the new value.
  void multi_display() { platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", "1"); }
  void single_display() { platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", "0"); }

  // Events are kept in call order. Tests compare the whole list, so both missing calls and extra
  // calls show up.
  void note(std::string e) { events_.push_back(std::move(e)); }

  // This starts from the default services and replaces the neighbours with fakes. shell_ and
  // selected_ are read when the bridge calls the fake, not when the fake is installed, so
  // assigning shell_ later changes what the bridge sees.
  commands::BridgeServices services() {
    commands::BridgeServices s = commands::default_bridge_services();
    s.data_folder = [this]() -> base::Result<std::filesystem::path> { return dir_; };
    s.shell_callbacks = [this] { return shell_; };
    // The fake base report says scopedSettings is true. CapabilitiesTellWhatOnlyAPondKnows still
    // expects false once the snapshot service is removed, so the dispatcher's own judgement
    // overrides these base flags.
    s.host_ops.capabilities_report = [] {
      json::Object base;
      base["scopedSettings"] = true;
      base["multiDisplayV2"] = false;
      return base;
    };
    // The note records the window's handle, or 0 when there is none, together with the label. The
    // fixed instanceId "wallpaper" never reaches the page: the answer names the instance as
    // "host:<handle>:<generation>".
    s.host_ops.instance_context_report = [this](std::optional<platform::Hwnd> w, std::string_view label) {
      note("context " + std::to_string(w ? static_cast<std::int64_t>(w->raw) : 0) + " " + std::string(label));
      return base::Result<json::Object>(json::Object{{"instanceId", json::Value("wallpaper")}});
    };
    // The snapshot echoes the display it was asked for, so an answer shows which display's
    // settings were used. For example, "pondSettings":{"for":"D2"}.
    s.scoped_settings_snapshot = [](std::string_view display) -> base::Result<json::Value> {
      return json::Value(json::Object{{"for", json::Value(display)}});
    };
    s.broadcast_settings_to_ponds = [this](const json::Value& answer) { note("ponds " + C(answer)); };
    // The flags are noted through std::to_string(bool), so they appear as 1 or 0. For example,
    // "strict=1 hidden=0".
    s.pointer_regions = [this](InstanceKey k, const json::Value& rects, bool strict, bool hidden) -> base::Result<void> {
      note("regions " + std::to_string(k.handle) + " " + C(rects) + " strict=" + std::to_string(strict) +
           " hidden=" + std::to_string(hidden));
      return {};
    };
    s.transfer_reply = [this](InstanceKey, std::string_view id, std::uint64_t epoch,
                              commands::TransferOutcome o) -> base::Result<void> {
      note("transfer " + std::string(id) + " epoch=" + std::to_string(epoch) + " " +
           (o.ok ? "ok " + C(o.result) : "fail " + o.error));
      return {};
    };
    s.selected_display_ids = [this] { return selected_; };
    // Pond requests take their candidates from this fixed list. That is why a pond of D3 notes
    // "turtle D3 of D2,D3,".
    s.active_turtle_display_ids = [](const std::filesystem::path&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"D2", "D3"};
    };
    // Each candidate is written with a trailing comma. The fake returns a default value, which
    // reaches the caller as "ok null".
    s.turtle_position_request = [this](const std::filesystem::path&, const json::Value&, std::string_view display,
                                       const std::vector<std::string>& candidates) -> base::Result<json::Value> {
      std::string all;
      for (const auto& c : candidates) all += c + ",";
      note("turtle " + std::string(display) + " of " + all);
      return json::Value();
    };
    return s;
  }

  // A shell table that records what the bridge asked of it.
  app::ShellCallbacks recording_shell() {
    // Only these entries are set. Any other entry, hide_settings for example, stays empty, and the
    // bridge answers it as a callback that is not registered.
    app::ShellCallbacks t;
    t.on_show_editor = [this] { note("show_editor"); return json::Value(); };
    t.on_check_update = [] { return json::Value("checking"); };
    t.on_show_organizer = [] { return json::Value(json::Object{{"error", json::Value("Desktop organizer has been retired")}}); };
    t.on_organizer_edit = [this](std::string payload) { note("organizer_edit " + payload); };
    t.on_settings_snapshot = [this](std::string_view payload) { note("snapshot " + std::string(payload)); };
    t.on_save_notify = [this] { note("save_notify"); };
    return t;
  }

  // Registers an instance (ready unless asked otherwise) and answers its key.
  InstanceKey add_instance(std::string id, std::int64_t handle, std::uint8_t role, bool ready = true) {
    // The registry stays locked for the whole function. The key pairs the handle with the
    // generation that registration hands out.
    auto reg = host::lock_host_registry();
    auto generation = host::register_instance(**reg, id, handle, role);
    EXPECT_TRUE(generation.has_value());
    const InstanceKey key{handle, *generation};
    // Instances added with ready=false let a test reach the OWNER_NOT_READY answers.
    if (ready) {
      EXPECT_TRUE(host::mark_instance_ready(**reg, key).has_value());
    }
    return key;
  }
  // This thread becomes the host thread of `key`, serving `display` (none: the main host).
  void become(std::optional<InstanceKey> key, std::optional<std::string> display) {
    // The window handle is the instance's handle, or 0 without a key. A context without a display
    // is the main host.
    auto& ctx = host::host_window_context();
    ctx.key = key;
    ctx.display_id = std::move(display);
    ctx.hwnd = platform::Hwnd{static_cast<std::uintptr_t>(key ? key->handle : 0)};
  }
  // This answers the writer epoch of a fresh lease. On failure it records a failure and answers 0.
  std::uint64_t lease_for(InstanceKey key) {
    auto reg = host::lock_host_registry();
    auto epoch = host::acquire_game_lease(**reg, key);
    EXPECT_TRUE(epoch.has_value()) << (epoch ? "" : epoch.error());
    return epoch.value_or(0);
  }

  std::filesystem::path dir_;
  std::optional<app::ShellCallbacks> shell_;
  // The main host covers only D1 unless a test selects more.
  std::vector<std::string> selected_ = {"D1"};
  std::vector<std::string> events_;
};

// The checks in front of every command, in their order, for the main host and for display ponds.
TEST_F(BridgeDispatch, ChecksComeInTheirOrder) {
  // Registration answers a generation that the key carries. become() below uses this key for every
  // display-pond case.
  const InstanceKey pond = add_instance("D2", 200, host::kRolePond);
  struct Case {
    bool display_pond;
    std::string command;
    std::string expected;
  };
  // The cases fix the order of the checks. First, a name starting with "yib_organizer_" is retired
  // for every caller. Then ponds are held to their allowed commands. Last, unknown names are
  // refused. "yib_organizer" itself lacks the underscore, so the main host calls it unknown and a
  // pond gets ROLE_FORBIDDEN.
  const std::vector<Case> cases = {
      {false, "yib_organizer_list", std::string(kRetiredEn)},
      {true, "yib_organizer_list", std::string(kRetiredEn)},
      {true, "yib_organizer_", std::string(kRetiredEn)},
      {false, "yib_organizer", "error 自托管宿主不认识这条命令: yib_organizer"},
      {true, "yib_organizer", "error ROLE_FORBIDDEN"},
      {false, "yib_displays", "error 自托管宿主不认识这条命令: yib_displays"},
      {true, "yib_displays", "error ROLE_FORBIDDEN"},
      {false, "", "error 自托管宿主不认识这条命令: "},
      {true, "show_editor", "error ROLE_FORBIDDEN"},
      {true, "store_write", "error ROLE_FORBIDDEN"},
      {true, "yib_weather_publish", "error ROLE_FORBIDDEN"},
      {true, "yib_game_state_get", "error ROLE_FORBIDDEN"},
      {true, "machine_id", "error ROLE_FORBIDDEN"},  // role 2 only
      {true, "display_state", R"(ok {"fullscreen":false,"maximized":false})"},
      {true, "yib_geom", "error COMMAND_UNAVAILABLE:yib_geom"},  // allowed; the report is not in this build
  };
  for (const Case& c : cases) {
    become(c.display_pond ? std::optional(pond) : std::nullopt, c.display_pond ? std::optional<std::string>("D2")
                                                                                 : std::nullopt);
    EXPECT_EQ(call(c.command), c.expected) << c.command << (c.display_pond ? " (display pond)" : " (main)");
  }

  // The very next call already answers in the new language.
  platform::env::set("YIB_LANG", "zh");
  EXPECT_EQ(call("yib_organizer_list"), "error 收纳功能已下线");

  // A display pond without its registration, and with a poisoned registry.
  become(std::nullopt, "D2");
  EXPECT_EQ(call("yib_geom"), "error INSTANCE_MISSING");
  become(pond, "D2");
  // The guard is destroyed while an exception unwinds, and the registry then counts as poisoned.
  // Calls that need the registry answer REGISTRY_UNAVAILABLE from here on.
  try {
    auto held = host::host_registry().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("yib_geom"), "error REGISTRY_UNAVAILABLE");
  EXPECT_EQ(call("yib_organizer_x"), "error 收纳功能已下线");  // answered before the registry is asked

  // The main host without the host context.
  become(std::nullopt, std::nullopt);
  // The default data-folder service reads the host context, which this test never sets. store_read
  // therefore gets the "host not started" text.
  auto s = services();
  s.data_folder = commands::default_bridge_services().data_folder;  // the host context is never set here
  commands::set_bridge_services(s);
  EXPECT_EQ(call("store_read"), "error 自托管宿主还没启动(拿不到数据目录)");
}

// In multi-display mode a document-bound command runs only inside the transport's check of the current
// document; in single-display mode it runs as it is.
TEST_F(BridgeDispatch, DocumentBoundCommandsNeedTheVerifiedDocument) {
  // Handle 100 is the main host, and it has no display.
  const InstanceKey main = add_instance("legacy", 100, host::kRolePond);
  become(main, std::nullopt);
  const std::string regions = R"({"rects":[]})";

  // In single-display mode the command reaches the fake without any document check.
  EXPECT_EQ(call("yib_pointer_regions", regions), "ok null");  // single-display mode
  multi_display();
  EXPECT_EQ(call("yib_pointer_regions", regions), "error DOCUMENT_NOT_VERIFIED");
  // The verified scope must name this epoch for document-bound commands to run.
  host::host_page_state().document_epoch = 7;
  {
    commands::VerifiedDocumentScope verified(7);
    EXPECT_EQ(call("yib_pointer_regions", regions), "ok null");
    {
      // An inner scope overrides the outer one while it lasts. When it ends, the outer marker
      // returns, as the next check shows.
      commands::VerifiedDocumentScope stale(6);  // a navigation came after the check
      EXPECT_EQ(call("yib_pointer_regions", regions), "error DOCUMENT_NOT_VERIFIED");
    }
    EXPECT_EQ(commands::verified_document_marker(), std::optional<std::uint64_t>(7));
  }
  EXPECT_EQ(commands::verified_document_marker(), std::nullopt);
  EXPECT_EQ(call("yib_geom"), "error COMMAND_UNAVAILABLE:yib_geom");  // not document-bound: no check
  // Only the two calls that passed, the single-display one and the one under the matching scope,
  // reached the regions fake. The refused calls never did.
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(BridgeDispatch, CapabilitiesTellWhatOnlyAPondKnows) {
  const InstanceKey main = add_instance("legacy", 100, host::kRolePond);
  become(main, std::nullopt);
  // Features whose commands this build does not serve are not announced.
  commands::BridgeServices without = services();
  // With no scoped-settings service the feature is not announced, even though the fake base report
  // says true.
  without.scoped_settings_snapshot = nullptr;
  commands::set_bridge_services(without);
  EXPECT_EQ(call("yib_capabilities"),
            R"(ok {"customFishGrowth":false,"gameTransferRpc":false,"multiDisplayV2":false,"realWeather":false,)"
            R"("realWeatherLeader":false,"scopedSettings":false})");
  commands::BridgeServices with = services();
  // These three services together turn on customFishGrowth, realWeather and realWeatherLeader.
  with.custom_fish_request = [](const std::filesystem::path&, const json::Value&,
                                std::optional<InstanceKey>) -> base::Result<json::Value> { return json::Value(); };
  with.real_weather_state = [](const std::filesystem::path&) -> base::Result<json::Value> { return json::Value(); };
  with.publish_real_weather = [](const std::filesystem::path&, const json::Value&) -> base::Result<json::Value> {
    return json::Value();
  };
  commands::set_bridge_services(with);
  EXPECT_EQ(call("yib_capabilities"),
            R"(ok {"customFishGrowth":true,"gameTransferRpc":false,"multiDisplayV2":false,"realWeather":true,)"
            R"("realWeatherLeader":true,"scopedSettings":true})");

  multi_display();
  // In multi-display mode a game owner on D2 is told of the lease, transfers and game assembly,
  // while realWeatherLeader turns false. A pond on D3 gets false for the game keys.
  const InstanceKey owner = add_instance("D2", 200, host::kRoleOwner);
  const InstanceKey pond = add_instance("D3", 300, host::kRolePond);
  become(owner, "D2");
  EXPECT_EQ(call("yib_capabilities"),
            R"(ok {"customFishGrowth":true,"gameAssemblyAllowed":true,"gameTransferRpc":true,"gameWriteLease":true,)"
            R"("multiDisplayV2":true,"realWeather":true,"realWeatherLeader":false,"scopedSettings":true})");
  become(pond, "D3");
  // substr(3) drops the "ok " prefix so the rest parses as JSON.
  const json::Value answer = J(call("yib_capabilities").substr(3));
  EXPECT_EQ(C(*answer.find("gameAssemblyAllowed")), "false");
  EXPECT_EQ(C(*answer.find("gameWriteLease")), "false");
}

TEST_F(BridgeDispatch, InstanceContextNamesTheInstanceAndItsDisplay) {
  multi_display();
  const InstanceKey owner = add_instance("D2", 200, host::kRoleOwner);
  become(owner, "D2");
  // The answer replaces the fake's instanceId with "host:200:<generation>". It adds the display,
  // the layout, the role and the pond settings of D2.
  EXPECT_EQ(call("yib_instance_context"),
            "ok {\"displayId\":\"D2\",\"generation\":" + std::to_string(owner.generation) +
                ",\"instanceId\":\"host:200:" + std::to_string(owner.generation) +
                "\",\"layout\":\"independent\",\"multiDisplayV2\":true,\"pondSettings\":{\"for\":\"D2\"},"
                "\"role\":\"game-owner\"}");
  EXPECT_EQ(events_, (std::vector<std::string>{"context 200 wallpaper"}));
  // This calls the context fake a second time, after the events above were already compared.
  EXPECT_EQ(commands::bridge_instance_context(), J(call("yib_instance_context").substr(3)));

  // A key whose registration is gone.
  become(InstanceKey{200, owner.generation + 1}, "D2");
  EXPECT_EQ(call("yib_instance_context"), "error ROLE_FORBIDDEN");
  become(InstanceKey{200, owner.generation + 1}, std::nullopt);
  EXPECT_EQ(call("yib_instance_context"), "error INSTANCE_STALE");
}

TEST_F(BridgeDispatch, SettingsPatchRule) {
  struct Case {
    std::string request;
    bool owner;
    bool local;
  };
  // A patch is local if it holds only page-local keys. clockX, clockY and penglaiZoom are local
  // for anyone. fishingBarX is local only for the owner. fishSpeed and any reset are never local.
  // A missing or non-object patch, and an array request, are not local either.
  const std::vector<Case> cases = {
      {R"({"patch":{}})", false, true},
      {R"({"patch":{"clockX":1,"penglaiZoom":2}})", false, true},
      {R"({"patch":{"clockX":1,"fishingBarX":2}})", false, false},
      {R"({"patch":{"clockX":1,"fishingBarX":2}})", true, true},
      {R"({"patch":{"fishSpeed":2}})", true, false},
      {R"({"reset":true,"patch":{}})", true, false},
      {R"({"reset":false,"patch":{"clockY":3}})", false, true},
      {R"({"patch":null})", false, false},
      {R"({})", false, false},
      {R"([])", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commands::settings_patch_is_local(J(c.request), c.owner), c.local) << c.request << " owner=" << c.owner;
  }
}

// Pond pages patch only their page-local keys; the answer reaches the other pages through the shell, or
// the ponds alone while the shell has not registered.
TEST_F(BridgeDispatch, SettingsCommandsOfPondPages) {
  const InstanceKey pond = add_instance("D2", 200, host::kRolePond);
  const InstanceKey owner = add_instance("D3", 300, host::kRoleOwner);
  become(pond, "D2");
  // The legacy value 7 is not text, so it is ignored. Without a shell table, the answer goes to
  // the ponds alone.
  const std::string got = call("yib_settings_get", R"({"legacy":7})");  // a legacy that is no text: absent
  ASSERT_EQ(got.substr(0, 3), "ok ") << got;
  EXPECT_EQ(events_, (std::vector<std::string>{"ponds " + got.substr(3)}));
  events_.clear();

  // The helper reads the current revision first, so every patch is based on the latest revision.
  // It clears events so that only the patch's own notes remain.
  auto patch = [&](std::string keys) {
    const std::string revision = C(*J(call("yib_settings_get").substr(3)).find("revision"));
    events_.clear();
    return call("yib_settings_patch", R"({"request":{"baseRevision":)" + revision + R"(,"patch":)" + keys + "}}");
  };
  EXPECT_EQ(patch(R"({"clockX":12})").substr(0, 3), "ok ");
  EXPECT_EQ(patch(R"({"clockX":13,"fishingBarX":40})"), "error ROLE_FORBIDDEN");
  // A refused patch notifies no page.
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(call("yib_settings_patch", R"({"request":{"baseRevision":1,"reset":true}})"), "error ROLE_FORBIDDEN");
  // Without a request object the patch is invalid before any role check.
  EXPECT_EQ(call("yib_settings_patch", R"({})"), "error SETTINGS_PATCH_INVALID");

  // From here the shell table is set. The owner's answer goes to the shell as a settings snapshot,
  // and the ponds are not notified.
  shell_ = recording_shell();
  become(owner, "D3");
  const std::string patched = patch(R"({"clockX":13,"fishingBarX":40})");
  ASSERT_EQ(patched.substr(0, 3), "ok ") << patched;
  EXPECT_EQ(C(*J(patched.substr(3)).find("values")->find("fishingBarX")), "40");
  EXPECT_EQ(events_, (std::vector<std::string>{"snapshot {\"settingsSnapshot\":" + patched.substr(3) + "}"}));
}

// In multi-display mode the game save is written only for the lease holder, with its writer epoch, and
// the shell hears of the new save.
TEST_F(BridgeDispatch, SaveWriteUnderTheGameLease) {
  multi_display();
  shell_ = recording_shell();
  const InstanceKey owner = add_instance("D2", 200, host::kRoleOwner);
  const std::uint64_t epoch = lease_for(owner);
  become(owner, "D2");
  // save_write is document-bound, so in multi-display mode it must run inside a scope for the
  // current document epoch.
  commands::VerifiedDocumentScope verified(host::current_document_epoch());
  const std::string save = R"({"v":1,"data":{"coins":5}})";
  auto write = [&](std::string epoch_json) {
    json::Object args{{"json", json::Value(save)}};
    if (!epoch_json.empty()) args["writerEpoch"] = J(epoch_json);
    return outcome(host_bridge_dispatch("save_write", json::Value(std::move(args))));
  };
  // Only a non-negative integer counts as an epoch. 3.0, a string, -1, 1e3, null, and a missing
  // key (the empty text) are all refused alike.
  for (const std::string bad : {"3.0", "\"3\"", "-1", "1e3", "null", ""}) {
    EXPECT_EQ(write(bad), "error WRITER_EPOCH_REQUIRED") << bad;
  }
  // A wrong epoch writes no file and does not notify the shell.
  EXPECT_EQ(write(std::to_string(epoch + 1)), "error LEASE_REJECTED");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "save.json"));
  EXPECT_TRUE(events_.empty());

  EXPECT_EQ(write(std::to_string(epoch)), "ok null");
  EXPECT_EQ(events_, (std::vector<std::string>{"save_notify"}));
  const std::string read = call("save_read");
  EXPECT_NE(read.find("coins"), std::string::npos) << read;

  // The json argument is checked before the lease. This request carries a wrong epoch, yet it gets
  // the missing-argument error.
  EXPECT_EQ(call("save_write", R"({"writerEpoch":1})"), "error save_write 缺参数 json(应为字符串)");
  // A pond that does not hold the lease is refused before anything is read.
  const InstanceKey other = add_instance("D3", 300, host::kRolePond);
  become(other, "D3");
  EXPECT_EQ(write(std::to_string(epoch)), "error ROLE_FORBIDDEN");
}

// While another save is on the disk the lease-checked write waits for it with the registry released, so
// posts to the hosts never wait for the disk; the lease is checked again once the save lock is free.
TEST_F(BridgeDispatch, LeaseCheckedSaveWaitsForTheDiskWithoutTheRegistry) {
  const InstanceKey owner = add_instance("D2", 200, host::kRoleOwner);
  const std::uint64_t epoch = lease_for(owner);
  const std::string save = R"({"data":{"coins":5}})";

  for (const bool lease_moves : {false, true}) {
    SCOPED_TRACE(lease_moves);
    std::filesystem::remove(dir_ / "save.json");
    // Holding the signed-save lock makes the writer's save wait, as if another save were in
    // progress.
    auto disk = std::make_optional(stores::signed_save_lock().lock());  // a save write in progress
    auto [tx, rx] = base::channel<std::string>(1);
    auto writer = base::spawn("bridge-save", [&, tx = std::move(tx)]() mutable {
      auto written = commands::lease_checked_save_write(owner, epoch, dir_, save);
      (void)tx.try_send(written ? "ok" : written.error());
    });
    ASSERT_TRUE(writer.has_value());
    // The writer is waiting; the registry is free for everyone else meanwhile.
    bool registry_free = false;
    // Every attempt to take the registry yields first, so the writer can run. The loop gives up
    // after 100000 attempts, and the registry_free expectation then fails.
    for (int i = 0; i < 100000 && !registry_free; ++i) {
      std::this_thread::yield();
      auto reg = host::host_registry().try_lock();
      registry_free = reg.status == host::HostRegistry::TryStatus::Acquired;
      if (registry_free && lease_moves) {
        // Marking the owner gone while the writer waits releases the lease, so the check made
        // after the disk wait must refuse the save.
        ASSERT_TRUE(host::mark_instance_gone(**reg.guard, owner).has_value());  // releases the lease
      }
    }
    EXPECT_TRUE(registry_free);
    // The writer has not answered yet, so it is still waiting for the save lock.
    EXPECT_FALSE(rx.try_recv().has_value());
    disk.reset();
    auto answer = rx.recv();
    ASSERT_TRUE(answer.has_value());
    // The same lease is answered "ok". A moved lease is answered OWNER_NOT_READY and no file is
    // written.
    EXPECT_EQ(*answer, lease_moves ? "OWNER_NOT_READY" : "ok");
    EXPECT_EQ(std::filesystem::exists(dir_ / "save.json"), !lease_moves);
    EXPECT_TRUE(writer->join());
  }
}

TEST_F(BridgeDispatch, GameLeaseAcquire) {
  const InstanceKey main = add_instance("legacy", 100, host::kRoleOwner);
  become(main, std::nullopt);
  // Single-display mode has no lease at all.
  EXPECT_EQ(call("yib_game_lease_acquire"), "error LEASE_NOT_ENABLED");
  multi_display();
  commands::VerifiedDocumentScope verified(host::current_document_epoch());
  EXPECT_EQ(call("yib_game_lease_acquire"), R"(ok {"writerEpoch":1})");
  // A second acquire by the holder answers the same epoch, 1, and does not start a new one.
  EXPECT_EQ(call("yib_game_lease_acquire"), R"(ok {"writerEpoch":1})");  // the holder keeps its epoch
  const InstanceKey late = add_instance("D2", 200, host::kRoleOwner, /*ready=*/false);
  become(late, std::nullopt);
  EXPECT_EQ(call("yib_game_lease_acquire"), "error OWNER_NOT_READY");
  become(std::nullopt, std::nullopt);
  EXPECT_EQ(call("yib_game_lease_acquire"), "error INSTANCE_MISSING");
}

TEST_F(BridgeDispatch, ShellRelay) {
  const InstanceKey main = add_instance("legacy", 100, host::kRolePond);
  become(main, std::nullopt);
  // Without a shell table, each relay answers with its callback's name. yib_check_update maps to
  // check_update.
  EXPECT_EQ(call("show_notes"), "error show_notes:壳侧回调还没注册");
  EXPECT_EQ(call("yib_check_update"), "error check_update:壳侧回调还没注册");

  shell_ = recording_shell();
  EXPECT_EQ(call("show_editor"), "ok null");
  EXPECT_EQ(call("yib_check_update"), R"(ok "checking")");
  EXPECT_EQ(call("hide_settings"), "error hide_settings:壳侧回调还没注册");  // missing from the table
  // The retired organizer's answer is a result, and its arguments go to the edit notice.
  EXPECT_EQ(call("show_organizer", R"({"action":1,"path":"C:\\x"})"),
            R"(ok {"error":"Desktop organizer has been retired"})");
  EXPECT_EQ(events_, (std::vector<std::string>{"show_editor", R"(organizer_edit {"action":1,"path":"C:\\x"})"}));
  EXPECT_EQ(outcome(commands::relay_to_shell_callback("open_door")), "error 未知的壳侧回调: open_door");
}

// How the dispatcher reads the page's arguments before it hands them on.
TEST_F(BridgeDispatch, ArgumentsAsTheyReachTheOperations) {
  const InstanceKey main = add_instance("legacy", 100, host::kRolePond);
  become(main, std::nullopt);
  host::host_page_state().document_epoch = 4;

  // strict is off only for the integer 0 in desktopClickMode. "0", 2 and 0.0 all leave it on.
  // hidden is set only by the boolean true. Arguments that are no object give empty rects with the
  // defaults.
  for (const auto& [args, expected] : std::vector<std::pair<std::string, std::string>>{
           {R"({"rects":[{"x":1}],"desktopClickMode":0,"pageHidden":true})", R"(regions 100 [{"x":1}] strict=0 hidden=1)"},
           {R"({"desktopClickMode":"0","pageHidden":"yes"})", "regions 100 [] strict=1 hidden=0"},
           {R"({"desktopClickMode":2})", "regions 100 [] strict=1 hidden=0"},
           {R"({"desktopClickMode":0.0})", "regions 100 [] strict=1 hidden=0"},
           {R"([])", "regions 100 [] strict=1 hidden=0"},
       }) {
    events_.clear();
    EXPECT_EQ(call("yib_pointer_regions", args), "ok null") << args;
    EXPECT_EQ(events_, (std::vector<std::string>{expected})) << args;
  }

  // The page's error text is cut to 512 bytes, so this 600-byte error arrives as its first 512.
  const std::string long_error(600, 'e');
  // The epoch comes from the host page state, 4 here. ok must be the boolean true: "true" fails,
  // and so does a non-text error, both as TRANSFER_PAGE_ERROR.
  for (const auto& [args, expected] : std::vector<std::pair<std::string, std::string>>{
           {R"({"requestId":"r1","ok":true,"result":{"a":1}})", R"(transfer r1 epoch=4 ok {"a":1})"},
           {R"({"requestId":"r1","ok":true})", "transfer r1 epoch=4 ok null"},
           {R"({"requestId":"r1","ok":"true","result":1})", "transfer r1 epoch=4 fail TRANSFER_PAGE_ERROR"},
           {R"({"requestId":"r1","ok":false,"error":7})", "transfer r1 epoch=4 fail TRANSFER_PAGE_ERROR"},
           {R"({"requestId":"r1","error":")" + long_error + "\"}", "transfer r1 epoch=4 fail " + long_error.substr(0, 512)},
       }) {
    events_.clear();
    EXPECT_EQ(call("yib_transfer_reply", args), "ok null") << args;
    EXPECT_EQ(events_, (std::vector<std::string>{expected})) << args;
  }
  EXPECT_EQ(call("yib_transfer_reply", R"({"requestId":5})"), "error yib_transfer_reply 缺参数 requestId(应为字符串)");
  EXPECT_EQ(call("yib_diag", R"({"json":{}})"), "error yib_diag 缺参数 json(应为字符串)");
  EXPECT_EQ(call("autostart_set", R"({"enabled":1})"), "error autostart_set 缺参数 enabled(应为布尔)");
  // services() never sets custom_fish_request, so this command is unavailable.
  EXPECT_EQ(call("yib_custom_fish", "{}"), "error COMMAND_UNAVAILABLE:yib_custom_fish");
}

// The display of a turtle-position request: the main host picks among the displays it covers, a pond of
// a further display is its own display.
TEST_F(BridgeDispatch, TurtlePositionDisplay) {
  const InstanceKey main = add_instance("legacy", 100, host::kRolePond);
  const InstanceKey pond = add_instance("D3", 300, host::kRolePond);
  become(main, std::nullopt);
  // The services are installed again after selected_ changes, so the main host picks from D1 and
  // D2.
  selected_ = {"D1", "D2"};
  commands::set_bridge_services(services());
  EXPECT_EQ(call("yib_turtle_position", R"({"request":{"displayId":"D2"}})"), "ok null");
  // A display outside the selection, and a request with no display, both answer
  // DISPLAY_UNAVAILABLE.
  EXPECT_EQ(call("yib_turtle_position", R"({"request":{"displayId":"D9"}})"), "error DISPLAY_UNAVAILABLE");
  EXPECT_EQ(call("yib_turtle_position", R"({"request":{}})"), "error DISPLAY_UNAVAILABLE");
  selected_ = {"D1"};
  commands::set_bridge_services(services());
  // When only D1 is selected, a displayId that is not text is ignored and D1 is used, as the notes
  // show.
  EXPECT_EQ(call("yib_turtle_position", R"({"request":{"displayId":1}})"), "ok null");  // not text: none asked
  become(pond, "D3");
  // A pond ignores the requested D2. It asks for its own display, D3, with the active turtle
  // displays as candidates.
  EXPECT_EQ(call("yib_turtle_position", R"({"request":{"displayId":"D2"}})"), "ok null");
  EXPECT_EQ(events_, (std::vector<std::string>{"turtle D2 of D1,D2,", "turtle D1 of D1,", "turtle D3 of D2,D3,"}));
  become(std::nullopt, std::nullopt);
  EXPECT_EQ(call("yib_turtle_position", R"({"request":{}})"), "error INSTANCE_MISSING");
}

}  // namespace
