#include "commands/cmd_relay.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/cond.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/text.h"
#include "commands/bridge_script.h"
#include "commands/bridge_transport.h"
#include "core/attach_log.h"
#include "core/redact.h"
#include "host/coordinator.h"
#include "host/task_queue.h"
#include "platform/framework_globals.h"
#include "platform/webview.h"
#include "stores/display_layout.h"

namespace commands {
namespace {

namespace fw = platform::framework;

// The windows the poller looks into, in this order.
constexpr std::array<std::string_view, 6> kPolledWindows = {"editor",    "settings",          "notes",
                                                            "organizer", "organizer-desktop", "main"};

constexpr std::array<std::string_view, 8> kGameCommands = {
    "fishing",       "shop.buyRod", "shop.buyBait",    "shop.buyBasketCap",
    "shop.equipRod", "basket.sell", "basket.sellAll", "basket.release",
};

// How much of a relayed value the log line shows.
constexpr std::size_t kLoggedBytes = 80;

base::Mutex<CmdRelayServices>& relay_services_cell() {
  static base::NoDestructor<base::Mutex<CmdRelayServices>> cell;
  return *cell;
}

// The relay's own state. Its lock is held for a whole relay, so that the repeat test, the stamp and the
// queueing happen in one order for concurrent callers. A lock left by a failing holder is used anyway.
struct RelayState {
  std::optional<std::string> last_text;
  std::uint64_t last_n = 0;
};
base::Mutex<RelayState>& relay_state() {
  static base::NoDestructor<base::Mutex<RelayState>> cell;
  return *cell;
}

bool host_active(const CmdRelayServices& s) { return s.host_active && s.host_active(); }

// The first `max` bytes of the text, cut back to the last whole character.
std::string_view head_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void log_game_unavailable(std::string_view why) { app::attach_log("cmd_relay game_unavailable " + std::string(why)); }

// The `name` of a stamped text when it is an object whose `name` is a text.
std::string command_name(std::string_view stored) {
  auto value = json::parse(stored);
  const json::Value* name = value ? value->find("name") : nullptr;
  const std::string* text = name ? name->as_string() : nullptr;
  return text ? *text : std::string();
}

// Queues the script for the pond page that takes the command. False when it was dropped (already logged).
bool deliver(const std::string& script, std::string_view name) {
  if (stores::multidisplay_enabled()) {
    auto registry = host::lock_host_registry();
    if (!registry) {
      log_game_unavailable(registry.error());
      return false;
    }
    if (is_game_command(name)) {
      auto owner = host::current_lease_owner(**registry);
      registry->unlock();
      if (!owner) {
        log_game_unavailable(owner.error());
        return false;
      }
      if (auto posted = host::post_host_task(owner->key, host::GameCommand{script, owner->epoch}); !posted) {
        log_game_unavailable(posted.error());
        return false;
      }
      return true;
    }
  }
  host::post_env_sync_to_active_host(script);
  return true;
}

// ---- waking on the pages' own writes ----
// A page that is watched reports every change of its local storage and every new document as an event,
// so while each page there is watched the poller sleeps until one of them has something to look at. A page
// whose watch cannot be set up (no DevTools protocol, a web view that is gone) keeps the poll.

base::WakeSignal& relay_wake() {
  static base::NoDestructor<base::WakeSignal> signal;
  return *signal;
}

enum class WatchState { Pending, Live, Failed };
struct PageWatch {
  std::string label;
  platform::Hwnd window;  // a window made again under the same label is watched again
  WatchState state = WatchState::Pending;
};
base::Mutex<std::vector<PageWatch>>& page_watches() {
  static base::NoDestructor<base::Mutex<std::vector<PageWatch>>> cell;
  return *cell;
}

void settle_watch(const std::string& label, platform::Hwnd window, WatchState state) {
  {
    auto watches = page_watches().lock();
    for (PageWatch& w : *watches) {
      if (w.label == label && w.window == window) w.state = state;
    }
  }
  relay_wake().wake();
}

void on_storage_event(const std::string& parameters) {
  const auto p = json::parse(parameters);
  const json::Value* key = p ? p->find("key") : nullptr;
  const std::string* text = key ? key->as_string() : nullptr;
  if (text && *text == kCmdRelayKey) relay_wake().wake();
}

// On the main thread: the page's storage events and new documents wake the poller; the watch is live once
// the page's DOMStorage domain answers.
void watch_page(platform::webview::Controller controller, const std::string& label, platform::Hwnd window) {
  namespace wv = platform::webview;
  auto view = wv::core_webview(controller);
  bool ok = view.has_value();
  for (std::string_view event : {"DOMStorage.domStorageItemAdded", "DOMStorage.domStorageItemUpdated"}) {
    ok = ok && wv::add_devtools_protocol_event_received(
                   *view, event, [](const wv::WebView&, const std::string& p) { on_storage_event(p); });
  }
  ok = ok && wv::add_navigation_completed(*view, [](const wv::WebView&, const wv::NavigationCompletedArgs*) {
    relay_wake().wake();
  });
  ok = ok && wv::call_devtools_protocol_method(*view, "DOMStorage.enable", "{}",
                                               [label, window](std::uint32_t hr, const std::string&) {
                                                 settle_watch(label, window,
                                                              hr == wv::kSOk ? WatchState::Live : WatchState::Failed);
                                               });
  if (!ok) settle_watch(label, window, WatchState::Failed);
}

// Whether the poller may sleep until woken: every polled page that exists is watched. Starts the watch of
// a page that has none yet. (Whether the host is active is settled before set-up starts the poller and
// does not change; a round while it is not relays nothing, woken or not.)
bool every_polled_page_watched(const fw::App& app) {
  bool all = true;
  for (std::string_view label : kPolledWindows) {
    auto window = fw::get_window(app, label);
    if (!window) continue;
    auto handle = fw::native_handle(*window);
    if (!handle) return false;
    {
      auto watches = page_watches().lock();
      auto it = std::find_if(watches->begin(), watches->end(), [&](const PageWatch& w) { return w.label == label; });
      if (it != watches->end() && it->window == *handle) {
        all = all && it->state == WatchState::Live;
        continue;
      }
      if (it == watches->end()) {
        watches->push_back(PageWatch{std::string(label), *handle});
      } else {
        *it = PageWatch{std::string(label), *handle};
      }
    }
    all = false;
    auto started = fw::with_webview(*window, [label = std::string(label), handle = *handle](
                                                 platform::webview::Controller c, platform::webview::Environment) {
      watch_page(std::move(c), label, handle);
    });
    if (!started) settle_watch(std::string(label), *handle, WatchState::Failed);
  }
  return all;
}

}  // namespace

void set_cmd_relay_services(CmdRelayServices services) { *relay_services_cell().lock() = std::move(services); }

CmdRelayServices cmd_relay_services() { return *relay_services_cell().lock(); }

bool is_game_command(std::string_view name) {
  return std::find(kGameCommands.begin(), kGameCommands.end(), name) != kGameCommands.end();
}

std::string cmd_relay_poll_script() {
  const std::string key = base::text::js_string_literal(kCmdRelayKey);
  const std::string api = "window." + std::string(platform::framework::kApiGlobal);
  // The first poll of a document takes the value as its baseline, also when the key is empty or missing:
  // a baseline taken only at the first non-empty value would swallow the panel's first command.
  std::string s = "(function(){try{var v=localStorage.getItem(" + key + ");";
  s += "if(v===null)v='';";
  s += "if(typeof window.__yibCmdRelayLast==='undefined'){window.__yibCmdRelayLast=v;return 0}";
  s += "if(window.__yibCmdRelayLast===v)return 0;";
  s += "window.__yibCmdRelayLast=v;";
  s += "if(v==='')return 0;";
  s += "var api=" + api + "&&" + api + ".core;";
  s += "if(!api)return -1;";
  s += "var p=api.invoke('yib_cmd_relay',{json:v});if(p&&typeof p.catch==='function')p.catch(function(){});";
  s += "return 1}catch(e){return -2}})()";
  return s;
}

bool cmd_relay_poll_round(const fw::App& app) {
  if (!host_active(cmd_relay_services())) return false;
  static base::NoDestructor<std::string> script(cmd_relay_poll_script());
  for (std::string_view label : kPolledWindows) {
    if (auto window = fw::get_window(app, label)) (void)fw::eval(*window, *script);
  }
  return true;
}

void cmd_relay_poll_thread(fw::App app) {
  for (;;) {
    const bool quiet = every_polled_page_watched(app);
    (void)relay_wake().wait_until(quiet ? base::clock::kNoDeadline : base::clock::steady_ms() + kCmdRelayPollMs);
    (void)cmd_relay_poll_round(app);
  }
}

std::string stamp_relayed_command(std::string_view json_text, std::uint64_t n) {
  auto value = json::parse(json_text);
  if (!value) return std::string(json_text);
  if (value->is_null()) return json::write_compact(json::Value(json::Object{{"n", json::Value::unsigned_integer(n)}}));
  json::Object* object = value->as_object();
  // Arrays, numbers, strings and booleans cannot carry `n`: they go on as written.
  if (!object) return std::string(json_text);
  (*object)["n"] = json::Value::unsigned_integer(n);
  return json::write_compact(*value);
}

void yib_cmd_relay(std::string_view json_text) {
  const CmdRelayServices services = cmd_relay_services();
  if (!host_active(services) || !services.local_storage_set_script) return;

  auto state = relay_state().lock();
  if (state->last_text && *state->last_text == json_text) return;
  state->last_text = std::string(json_text);

  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, base::clock::unix_ms()));
  const std::uint64_t n = std::max(now, state->last_n + 1);
  state->last_n = n;

  const std::string stored = stamp_relayed_command(json_text, n);
  const std::string script = services.local_storage_set_script(kCmdRelayKey, stored, true);
  if (!deliver(script, command_name(stored))) return;

  // Page text: secrets masked, cut, and kept on one line.
  const std::string shown = app::redact_text(json_text);
  app::attach_log("cmd_relay pushed_to_wallpaper " + log_escape(head_bytes(shown, kLoggedBytes)));
}

void reset_cmd_relay_for_testing() {
  auto state = relay_state().lock();
  *state = RelayState{};
  relay_state().clear_poison();
  page_watches().lock()->clear();
}

}  // namespace commands
