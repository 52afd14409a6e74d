// What the native side carries between the pages: the settings-changed event for every pond page and
// framework window, the local-storage mirror between the pond page and the panels, the save-revision
// notice, and script evaluation in the wallpaper page and the panels. Every operation may run on any
// thread, only queues work (framework evaluation requests, host tasks) and reports nothing to its caller.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/framework.h"
#include "platform/types.h"

namespace app {

// The framework windows the snapshot relay and the save notice write into, in this order; a label
// without a window is skipped. "notes", "organizer" and "organizer-desktop" are still addressed for pages
// that may open them.
inline constexpr std::array<std::string_view, 6> relay_window_labels = {"editor", "settings", "notes",
                                                                        "organizer", "organizer-desktop", "main"};

// The page event and the local-storage key of the save notice.
inline constexpr std::string_view kSettingsChangedEvent = "yib-settings-changed";
inline constexpr std::string_view kSaveRevisionKey = "yib.saverev.v1";

// Where the relays learn whether the self-hosted wallpaper host is the wallpaper (host_active of the
// process entry). Until one is installed the answer is false (the framework window "main" is the
// wallpaper). Any thread.
void set_host_active_source(bool (*source)());
// Whether a source is installed.
bool host_active_source_installed();
bool relay_host_active();

// Dispatches "yib-settings-changed" with `detail` in every registered pond page (or, with none registered
// and the host active, the main host's page) and, when `app` is given, in every framework window.
void broadcast_settings_changed(const json::Value& detail, const std::optional<platform::framework::App>& app);
// The same with `detail` already written as compact JSON (the text the command answers with): the event
// script is built from it without writing the document again, and one copy of it goes to every page.
void broadcast_settings_written(std::string_view detail_json, const std::optional<platform::framework::App>& app);
// The same with the written detail shared: the detail last broadcast again (the same text object, as the
// answers of an unchanged document are) sends the event script built for it before, neither built nor
// compared again.
void broadcast_settings_shared(const std::shared_ptr<const std::string>& detail_json,
                               const std::optional<platform::framework::App>& app);

// Relays a settings snapshot ({"settingsSnapshot": v} becomes the settings-changed event) or store entries
// ({"keys": {...}}) from a pond page (`from_pond`) to the framework windows, or from a framework window to
// the main host's pond page; "yib.settings.v1" and the command relay's "yib.cmd.v1" are never carried. An
// entry whose text was last relayed unchanged is skipped (no echo); an entry is recorded as relayed only once
// a page accepted it. Payloads that are not JSON objects are ignored.
void push_settings_snapshot(bool from_pond, std::string_view payload, const platform::framework::App& app);

// Writes a new save revision {"at": <unix ms>, "n": <1, 2, ...>} into "yib.saverev.v1" of every framework
// window of relay_window_labels; a refused evaluation is logged "error save_notify label=.. err=..".
void notify_save_revision(const platform::framework::App& app);

// The script that writes localStorage[key] = value and dispatches a 'storage' event on the page's own
// window. Without `force` it does nothing when the entry already holds the value. Key and value enter the
// script only as string literals.
std::string local_storage_set_script(std::string_view key, std::string_view value, bool force);

// Runs the script in the wallpaper page: the main host's pond page while the host is active, else the
// framework window "main" when it exists. Does not wait.
void eval_in_wallpaper(const platform::framework::App& app, std::string_view script);
// Runs the script in "settings", then "editor", each that exists.
void eval_in_panels(const platform::framework::App& app, std::string_view script);

// The wallpaper window: the main host's window while the host is active (nullopt while it has none: "main"
// is then only the hidden placeholder), else the native handle of the framework window "main"; nullopt when
// neither is known.
std::optional<platform::Hwnd> wallpaper_hwnd(const platform::framework::App& app);

// The save notice text for a clock reading and a counter value: {"at":<ms, 0 before 1970>,"n":<n>}.
std::string save_notice_text(std::int64_t unix_ms, std::uint64_t n);

// Forgets the relayed entries and the save counter. Tests only.
void reset_relays_for_testing();

}  // namespace app
