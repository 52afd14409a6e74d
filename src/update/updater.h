// The updater: reads the release manifest from the update endpoint, decides whether its release is newer
// than the running version, downloads the installer and checks its signature against the configured public
// key, and starts the verified installer. Network access goes through an HTTP transport (libcurl, HTTPS
// only, by default) that tests replace. Nothing here shows anything or touches the shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/framework.h"

namespace update {

// ---- HTTP ----

// What a transport hands back while a body arrives.
struct HttpSink {
  // Once, before the first chunk: the Content-Length header's value when it parses as a decimal unsigned
  // integer, else nullopt.
  std::function<void(std::optional<std::uint64_t> content_length)> on_length;
  // Once per received chunk. Answering false aborts the transfer (a body over its cap).
  std::function<bool(std::string_view chunk)> on_chunk;
  // The whole transfer's time limit in seconds, 0 for none (the low-speed limit still applies).
  long total_timeout_s = 0;
};

// GET `url` streaming the body into the sink; answers the final status code once the body is complete, or a
// failure text (no connection, a broken body, an aborted transfer). Blocks the calling thread.
using HttpGet = std::function<base::Result<long>(const std::string& url, const HttpSink& sink)>;

// libcurl (WinHTTP on Windows): HTTPS only (redirects included), certificate and host checked, connect
// timeout 30 s, a transfer that stays under 1 byte/s for 60 s is aborted, and so is one that outlasts the
// sink's total limit.
base::Result<long> https_get(const std::string& url, const HttpSink& sink);

// An absolute URL in its normalised form, or the parser's reason.
base::Result<std::string> parse_absolute_url(std::string_view text);

// ---- versions ----

// Semantic-version order (major, minor, patch, then pre-release identifiers, a pre-release below its
// release; build metadata ignored in the order but held to its grammar): negative, 0 or positive. nullopt
// when either text, as a whole, is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// ---- the updater ----

// A release newer than the running version, from the manifest.
struct UpdateRecord {
  std::string version;
  std::string current_version;
  std::optional<std::string> body;  // the manifest's `notes`
  std::string download_url;
  std::string signature;
};

// Starts the installer file with its arguments without waiting; the process id's text or the failure.
using InstallerLauncher =
    std::function<base::Result<void>(const std::filesystem::path& exe, const std::vector<std::string>& args)>;

struct Updater {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;  // "quiet", "passive" or "basicUi"
  std::string current_version;
  std::string target = "windows-x86_64";  // the manifest's platform key
  HttpGet http;                           // empty: https_get
  InstallerLauncher launch;               // empty: platform::process::spawn_detached
  std::filesystem::path download_dir;     // empty: the system's temporary folder
};

// From the update settings; the endpoints must be HTTPS.
Updater updater_from_settings(const platform::framework::UpdaterSettings& settings, std::string current_version);

// Replaces the endpoint list with one address; refused (list unchanged) unless it is HTTPS.
base::Result<void> set_endpoint(Updater& updater, const std::string& url);

// Checks that the updater can work: at least one endpoint, every one HTTPS, a public key, a running version
// that is a semantic version.
base::Result<void> finish_updater(const Updater& updater);

// Fetches the manifest from the endpoints in order (the first that answers 2xx with a usable manifest
// counts). nullopt when its release is not newer than the running version.
base::Result<std::optional<UpdateRecord>> check_for_update(const Updater& updater);

// Called once per received chunk with the chunk's length and the announced total.
using DownloadProgress = std::function<void(std::size_t chunk_len, std::optional<std::uint64_t> total)>;

// Downloads the installer (at most 512 MiB, within an hour) and answers its bytes once their signature
// verifies for the record's version. A status outside 200..299, a broken body, a body longer or shorter than
// its Content-Length and a signature that does not verify (or is for another version) are failures.
base::Result<std::string> download_update(const Updater& updater, const UpdateRecord& record,
                                          const DownloadProgress& progress);

// Writes the verified installer into the download folder and starts it in the configured install mode
// (quiet "/S", passive "/P", basicUi without a switch), not waiting for it.
base::Result<void> install_update(const Updater& updater, const UpdateRecord& record, std::string_view bytes);

}  // namespace update
