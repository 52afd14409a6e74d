// What every framework backend shares: the answer slots behind the invoke and scheme responders, and the
// checks of a configuration, a menu and the updater plugin's settings. Backends only; callers use
// platform/framework.h.
#pragma once

#include <functional>
#include <mutex>

#include "base/result.h"
#include "platform/framework.h"

namespace platform::framework {

struct InvokeSlot {
  std::mutex mu;
  bool answered = false;
  std::function<void(base::Result<json::Value>)> deliver;
  // Takes an answer that comes already written; without it the text is read back into a value for `deliver`.
  std::function<void(std::shared_ptr<const std::string>)> deliver_written;
};

struct SchemeSlot {
  std::mutex mu;
  bool answered = false;
  std::function<void(SchemeResponse)> deliver;
};

// Window labels present and unique, addresses absolute, the version a semantic version.
base::Result<void> check_context(const Context& context);
// Every item but a separator has an id, and no id appears twice.
base::Result<void> check_menu(const Menu& menu);
// Sets the text of the menu item `item_id` (never a separator); an unknown id is an error.
base::Result<void> set_menu_item_text(Menu& menu, std::string_view item_id, std::string_view text);
// A tray's icon is present and holds width x height RGBA pixels, and its menu passes check_menu.
base::Result<void> check_tray(const TrayBuilder& builder);
// The start of every event loop: the builder's set-up (its error is fatal on the main thread), then Ready.
void setup_then_ready(const App& app, const std::function<base::Result<void>(const App&)>& setup,
                      const RunEventHandler& on_run_event);
// The updater plugin's settings from the plugin configuration; `registered` is whether the builder asked
// for the plugin.
base::Result<UpdaterSettings> parse_updater_settings(bool registered, const json::Object& plugin_config);

}  // namespace platform::framework
