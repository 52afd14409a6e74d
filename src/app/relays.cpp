#include "app/relays.h"

#include <atomic>
#include <map>
#include <memory>

#include "core/attach_log.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/text.h"
#include "commands/cmd_relay.h"
#include "host/coordinator.h"
#include "host/task_queue.h"

namespace app {

namespace fw = platform::framework;

namespace {

std::atomic<bool (*)()> g_host_active_source{nullptr};
std::atomic<std::uint64_t> g_save_revision{0};

// Key -> the text last relayed for it. Held for a snapshot's whole walk so two snapshots never
// interleave their comparisons. Taken before the host registry, never after.
base::Mutex<std::map<std::string, std::string>>& pushed_store_values() {
  static auto* values = new base::Mutex<std::map<std::string, std::string>>();
  return *values;
}

// Whether the host layer took the task: refusals of the registry and the queue lose it; a failed wake
// leaves it queued for the next one.
bool post_accepted(const base::Result<void>& posted) {
  if (posted) return true;
  const std::string& e = posted.error();
  return e != host::kRegistryUnavailable && e != host::kInstanceStale && e != host::kTaskQueueUnavailable &&
         e != host::kTaskQueueFull;
}

// post_env_sync_to_active_host, with the outcome.
bool post_env_sync_to_main_host(std::string_view script) {
  const std::int64_t hwnd = host::main_host_window();
  if (hwnd == 0) return false;
  std::optional<host::InstanceKey> key;
  {
    auto registry = host::lock_host_registry();
    if (!registry) return false;
    auto it = (**registry).instances.find(hwnd);
    if (it == (**registry).instances.end()) return false;
    key = it->second.key();
  }
  return post_accepted(host::post_host_task(*key, host::EnvSync{std::string(script)}));
}

constexpr std::string_view kSettingsScriptHead =
    "(function send(w){try{w.dispatchEvent(new w.CustomEvent('yib-settings-changed',{detail:";
constexpr std::string_view kSettingsScriptTail =
    "}));}catch(e){}for(var i=0;i<w.frames.length;i++){try{send(w.frames[i]);}catch(e){}}})(window);void 0";

// Shared, not copied: the script carries the whole settings answer.
using SettingsScript = host::SharedScript;

// Built once per change, whatever the number of pages.
SettingsScript settings_changed_script(std::string_view body) {
  auto s = std::make_shared<std::string>();
  s->reserve(kSettingsScriptHead.size() + body.size() + kSettingsScriptTail.size());
  *s += kSettingsScriptHead;
  *s += body;
  *s += kSettingsScriptTail;
  return s;
}

// The settings event last sent to the pages. A page that writes its store with the settings answer it was
// given (its snapshot after a change) hands back what every page already heard: that is an echo, and the
// pages are not told the same answer a second time.
base::Mutex<SettingsScript>& last_settings_script() {
  static auto* script = new base::Mutex<SettingsScript>();
  return *script;
}

// Records `script` as the last settings event; false when it was that already.
bool note_settings_script(const SettingsScript& script) {
  auto last = last_settings_script().lock();  // a poisoned record is used all the same
  if (*last && (*last == script || **last == *script)) return false;
  *last = script;
  return true;
}

}  // namespace

void set_host_active_source(bool (*source)()) { g_host_active_source.store(source); }
bool host_active_source_installed() { return g_host_active_source.load() != nullptr; }

bool relay_host_active() {
  auto source = g_host_active_source.load();
  return source != nullptr && source();
}

namespace {

void send_settings_script(const SettingsScript& script, const std::optional<fw::App>& app) {
  // list_instances copies under the registry lock and answers empty when it is poisoned.
  const std::vector<host::HostInstance> ponds = host::list_instances();
  if (!ponds.empty()) {
    for (const host::HostInstance& pond : ponds) (void)host::post_host_task(pond.key(), host::EnvSync{script});
  } else if (relay_host_active()) {
    host::post_env_sync_to_active_host(script);
  }
  if (app) {
    for (const fw::Window& window : fw::windows(*app)) (void)fw::eval(window, script);
  }
}

}  // namespace

void broadcast_settings_changed(const json::Value& detail, const std::optional<fw::App>& app) {
  broadcast_settings_written(json::write_compact(detail), app);
}

void broadcast_settings_written(std::string_view detail_json, const std::optional<fw::App>& app) {
  const SettingsScript script = settings_changed_script(detail_json);
  (void)note_settings_script(script);
  send_settings_script(script, app);
}

void broadcast_settings_shared(const std::shared_ptr<const std::string>& detail_json,
                               const std::optional<fw::App>& app) {
  // The detail last broadcast, with the script made for it.
  static base::NoDestructor<base::Mutex<std::pair<std::shared_ptr<const std::string>, SettingsScript>>> last;
  SettingsScript script;
  {
    auto made = last->lock();  // a poisoned record is used all the same
    if (!made->second || made->first != detail_json) *made = {detail_json, settings_changed_script(*detail_json)};
    script = made->second;
  }
  (void)note_settings_script(script);
  send_settings_script(script, app);
}

void push_settings_snapshot(bool from_pond, std::string_view payload, const fw::App& app) {
  auto parsed = json::parse(payload);
  if (!parsed || !parsed->is_object()) return;
  if (const json::Value* snapshot = parsed->find("settingsSnapshot")) {
    const SettingsScript script = settings_changed_script(json::write_compact(*snapshot));
    if (note_settings_script(script)) send_settings_script(script, app);  // else an echo
    return;
  }
  const json::Value* keys = parsed->find("keys");
  if (keys == nullptr || !keys->is_object()) return;

  auto pushed = pushed_store_values().lock();  // a poisoned map is used all the same
  const bool active = relay_host_active();
  for (const auto& [key, value] : *keys->as_object()) {  // the map walks in byte order of the keys
    // The settings travel as their event, and panel game commands only through the command relay, which
    // stamps each one once: a copy of "yib.cmd.v1" carried here would reach the pond a second time, and the
    // pond's stamped copy would come back to the panels as a new command and be relayed over and over.
    if (key == "yib.settings.v1" || key == commands::kCmdRelayKey) continue;
    std::string text = value.is_string() ? *value.as_string() : json::write_compact(value);
    auto known = pushed->find(key);
    if (known != pushed->end() && known->second == text) continue;
    if (!active) {
      // No page to write into: remembered as the current value.
      (*pushed)[key] = std::move(text);
      continue;
    }
    const std::string script = local_storage_set_script(key, text, false);
    bool delivered = false;
    if (from_pond) {
      for (std::string_view label : relay_window_labels) {
        if (auto window = fw::get_window(app, label)) delivered = fw::eval(*window, script).has_value() || delivered;
      }
    } else {
      delivered = post_env_sync_to_main_host(script);
    }
    // A value no page took is not an echo when it comes back: leave the record as it was.
    if (delivered) (*pushed)[key] = std::move(text);
  }
}

std::string save_notice_text(std::int64_t unix_ms, std::uint64_t n) {
  const std::uint64_t at = unix_ms < 0 ? 0 : static_cast<std::uint64_t>(unix_ms);
  return "{\"at\":" + std::to_string(at) + ",\"n\":" + std::to_string(n) + "}";
}

void notify_save_revision(const fw::App& app) {
  const std::uint64_t n = g_save_revision.fetch_add(1) + 1;
  const std::string script = local_storage_set_script(kSaveRevisionKey, save_notice_text(base::clock::unix_ms(), n), true);
  for (std::string_view label : relay_window_labels) {
    auto window = fw::get_window(app, label);
    if (!window) continue;
    if (auto r = fw::eval(*window, script); !r) {
      attach_log("error save_notify label=" + std::string(label) + " err=" + r.error());
    }
  }
}

std::string local_storage_set_script(std::string_view key, std::string_view value, bool force) {
  std::string s = "(function(){try{var k=";
  s += base::text::js_string_literal(key);
  s += ",v=";
  s += base::text::js_string_literal(value);
  s += ";";
  if (!force) s += "if(localStorage.getItem(k)===v)return 0;";
  s += "localStorage.setItem(k,v);window.dispatchEvent(new StorageEvent('storage',{key:k,newValue:v,storageArea:"
       "localStorage}));return 1}catch(e){return -1}})()";
  return s;
}

void eval_in_wallpaper(const fw::App& app, std::string_view script) {
  if (relay_host_active()) {
    host::post_script_to_active_host(script);
    return;
  }
  if (auto window = fw::get_window(app, "main")) (void)fw::eval(*window, script);
}

void eval_in_panels(const fw::App& app, std::string_view script) {
  for (std::string_view label : {std::string_view("settings"), std::string_view("editor")}) {
    if (auto window = fw::get_window(app, label)) (void)fw::eval(*window, script);
  }
}

std::optional<platform::Hwnd> wallpaper_hwnd(const fw::App& app) {
  if (relay_host_active()) {
    // While the host is the wallpaper, "main" is only its hidden placeholder: never the wallpaper.
    const std::int64_t hwnd = host::main_host_window();
    if (hwnd == 0) return std::nullopt;
    return platform::Hwnd{static_cast<std::uintptr_t>(hwnd)};
  }
  auto window = fw::get_window(app, "main");
  if (!window) return std::nullopt;
  auto handle = fw::native_handle(*window);
  if (!handle || !*handle) return std::nullopt;
  return *handle;
}

void reset_relays_for_testing() {
  pushed_store_values().lock()->clear();
  pushed_store_values().clear_poison();
  last_settings_script().lock()->reset();
  last_settings_script().clear_poison();
  g_save_revision.store(0);
  g_host_active_source.store(nullptr);
}

}  // namespace app
