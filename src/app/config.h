// The application configuration the web-view framework is built with: the program's identity, the three
// framework windows, the updater's settings and the page permission grant. Fixed at build time.
#pragma once

#include <string>
#include <string_view>

#include "platform/framework.h"

namespace app {

inline constexpr std::string_view kProductName = "Quillmere";
inline constexpr std::string_view kAppVersion = "0.1.80";
inline constexpr std::string_view kIdentifier = "com.tarnwick.wallpaper";
// The version the shell writes into its own log lines and answers to pages.
inline constexpr std::string_view kShellVersion = "0.1.69";

// The release manifest of the Windows build. On the simulated platform the program has no update endpoint
// of its own (a run on Linux must not reach the product's real update host): only "--update-url=" sets one.
#if defined(_WIN32)
inline constexpr std::string_view kUpdateEndpoint = "https://updates.quillmere.app/latest.json";
#else
inline constexpr std::string_view kUpdateEndpoint = "";
#endif

// Every window label the grant names, in the grant's order.
inline constexpr std::string_view kGrantLabels[] = {"editor",   "main",     "notes",        "organizer",
                                                    "organizer-desktop", "settings", "upgrade-notes"};

// The full address of a page of the page folder under the program's URI-scheme origin ("/index.html").
std::string scheme_page_url(std::string_view page_path);

// Builds the framework's context. Pure: the same value on every call. Fails (fatal) only when a built-in
// address or the version does not parse, which a test rules out.
platform::framework::Context generated_context();

// The updater's settings as stored under "updater" in the plugin configuration.
json::Object updater_settings_json();

}  // namespace app
