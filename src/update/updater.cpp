/*
 * Builds and validates the updater, reads the JSON release manifest, downloads the installer and
 * starts it. updater_from_settings copies the settings, set_endpoint can replace the endpoints
 * with one HTTPS URL, and finish_updater checks the endpoints, the key and the running version.
 * check_for_update yields an UpdateRecord whose url, signature and version feed download_update
 * and then install_update, and both of those verify the release signature. All HTTP goes through
 * updater.http when it is set and through https_get otherwise. Versions are ordered by
 * semantic-version rules through parse_semver and compare_versions.
 */
#include "update/updater.h"

#include <charconv>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/process.h"
#include "update/https_transport.h"
#include "update/release_signature.h"

namespace update {
namespace {

// 1 << 20 is 1 MiB for the manifest; 512 << 20 is 512 MiB for the installer.
constexpr std::size_t kManifestCap = 1 << 20;
constexpr std::size_t kInstallerCap = std::size_t{512} << 20;
// Whole-transfer limits: the manifest is small; the installer may take a slow line a while.
constexpr long kManifestTimeoutS = 120;
constexpr long kDownloadTimeoutS = 3600;
// A server version quoted in an error is cut to 256 bytes.
constexpr std::size_t kQuotedVersionBytes = 256;

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return scheme == "https://";
}

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> number_part(std::string_view s) {
  // "0" passes but "01" fails. parse_decimal also rejects values beyond uint64, so a twenty-digit
  // part is no number.
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return parse_decimal(s);
}

// Empty pieces are kept: "1..2" gives "1", "", "2", and "" gives one empty piece, which the
// callers then reject.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

bool identifier_chars(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// The whole text must be a semantic version, build metadata included: a version that carries anything else
// (quotes, blanks, script) is no version at all, so it never reaches a page, a box or a file name.
std::optional<SemVer> parse_semver(std::string_view text) {
  // Build metadata is checked, then dropped, so it plays no part in ordering. A second '+' lands
  // inside an identifier and fails identifier_chars.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view core = text;
  SemVer v;
  // The first '-' starts the pre-release, and later hyphens are identifier characters. Example:
  // "1.2.3-rc-1.2" gives core "1.2.3" and pre "rc-1", "2".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.pre = split(text.substr(dash + 1), '.');
    for (auto id : v.pre) {
      if (!identifier_chars(id)) return std::nullopt;
      // Only all-digit identifiers are held to no leading zero: "01" fails, while "0a" passes.
      if (numeric(id) && !number_part(id)) return std::nullopt;
    }
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  const auto a = number_part(parts[0]), b = number_part(parts[1]), c = number_part(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

template <typename T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

std::string read_text_field(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.find(name);
  // An absent or non-string field reads as the empty string, which the callers' emptiness and
  // version checks then reject.
  return v && v->is_string() ? *v->as_string() : std::string();
}

}  // namespace

// Trims spaces and tabs at the front, and also CR and LF at the end. from_chars for an unsigned
// type takes no sign, so "+5" and "-5" fail, as does any text left after the digits.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
  const auto a = parse_semver(a_text), b = parse_semver(b_text);
  if (!a || !b) return std::nullopt;
  if (int c = cmp(a->major, b->major)) return c;
  if (int c = cmp(a->minor, b->minor)) return c;
  if (int c = cmp(a->patch, b->patch)) return c;
  // A release ranks above its pre-releases: with 1.0.0 against 1.0.0-rc.1, cmp(true, false) gives
  // 1. Two releases give 0.
  if (a->pre.empty() || b->pre.empty()) return cmp(a->pre.empty(), b->pre.empty());
  for (std::size_t i = 0; i < a->pre.size() && i < b->pre.size(); ++i) {
    const auto x = a->pre[i], y = b->pre[i];
    const bool xn = numeric(x), yn = numeric(y);
    int c = 0;
    if (xn && yn) {
      // Both parse, because parse_semver already accepted every all-digit identifier through
      // number_part.
      c = cmp(*parse_decimal(x), *parse_decimal(y));
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      // Plain byte order, so "alpha" < "beta" and "Z" < "a".
      c = cmp(x, y);
    }
    if (c) return c;
  }
  // When one list is a prefix of the other, the longer ranks higher: 1.0.0-alpha < 1.0.0-alpha.1.
  return cmp(a->pre.size(), b->pre.size());
}

Updater updater_from_settings(const platform::framework::UpdaterSettings& settings, std::string current_version) {
  Updater u;
  u.endpoints = settings.endpoints;
  u.pubkey = settings.pubkey;
  u.install_mode = settings.windows_install_mode;
  u.current_version = std::move(current_version);
  return u;
}

base::Result<void> set_endpoint(Updater& updater, const std::string& url) {
  if (!is_https(url)) return base::err("the endpoint is not HTTPS: " + url);
  // Replaces every configured endpoint with this one URL.
  updater.endpoints = {url};
  return {};
}

base::Result<void> finish_updater(const Updater& updater) {
  // The checks run in order and the first failure is returned.
  if (updater.endpoints.empty()) return base::err(std::string("no update endpoint is configured"));
  for (const auto& e : updater.endpoints) {
    if (!is_https(e)) return base::err("the endpoint is not HTTPS: " + e);
  }
  if (updater.pubkey.empty()) return base::err(std::string("no update public key is configured"));
  if (!parse_semver(updater.current_version)) {
    return base::err("the running version is not a semantic version: " + updater.current_version);
  }
  return {};
}

base::Result<std::optional<UpdateRecord>> check_for_update(const Updater& updater) {
  const HttpGet get = updater.http ? updater.http : HttpGet(&https_get);
  // This message is the result only when the endpoint list is empty.
  std::string last_error = "no update endpoint is configured";
  for (const auto& endpoint : updater.endpoints) {
    std::string body;
    HttpSink sink;
    sink.total_timeout_s = kManifestTimeoutS;
    sink.on_chunk = [&body](std::string_view chunk) {
      // A chunk that would take the body past 1 MiB is refused with false, and nothing of it is
      // kept.
      if (body.size() + chunk.size() > kManifestCap) return false;
      body.append(chunk);
      return true;
    };
    const auto status = get(endpoint, sink);
    if (!status) {
      last_error = status.error();
      continue;
    }
    // A failing endpoint moves on to the next, and only the last error is reported.
    if (*status < 200 || *status > 299) {
      last_error = "the update server answered status " + std::to_string(*status);
      continue;
    }
    const auto manifest = json::parse(body);
    if (!manifest || !manifest->is_object()) {
      last_error = "the release manifest is not a JSON object";
      continue;
    }
    UpdateRecord record;
    record.version = read_text_field(*manifest, "version");
    record.current_version = updater.current_version;
    if (const json::Value* notes = manifest->find("notes"); notes && notes->is_string()) record.body = *notes->as_string();
    const auto order = compare_versions(record.version, updater.current_version);
    if (!order) {
      // The server's text: shown escaped and cut, as every outside text in a log line or a box.
      last_error = "the release manifest's version is not a semantic version: " +
                   base::text::log_escape(record.version, kQuotedVersionBytes);
      continue;
    }
    // A version that is the same or older ends the search at once without error; later endpoints
    // are not asked.
    if (*order <= 0) return std::optional<UpdateRecord>();
    const json::Value* platforms = manifest->find("platforms");
    // The platform entry is looked up under updater.target.
    const json::Value* entry = platforms ? platforms->find(updater.target) : nullptr;
    if (!entry || !entry->is_object()) {
      last_error = "the release manifest has no entry for " + updater.target;
      continue;
    }
    record.download_url = read_text_field(*entry, "url");
    record.signature = read_text_field(*entry, "signature");
    if (record.download_url.empty() || record.signature.empty()) {
      last_error = "the release manifest's entry for " + updater.target + " lacks its url or signature";
      continue;
    }
    // The first endpoint with a newer version and a complete entry wins.
    return std::optional<UpdateRecord>(std::move(record));
  }
  return base::err(last_error);
}

base::Result<std::string> download_update(const Updater& updater, const UpdateRecord& record,
                                          const DownloadProgress& progress) {
  const HttpGet get = updater.http ? updater.http : HttpGet(&https_get);
  std::string bytes;
  std::optional<std::uint64_t> total;
  bool past_announced = false;
  HttpSink sink;
  sink.total_timeout_s = kDownloadTimeoutS;
  // A null length leaves total empty, and then any length up to the installer cap is accepted.
  sink.on_length = [&total](std::optional<std::uint64_t> length) { total = length; };
  sink.on_chunk = [&](std::string_view chunk) {
    if (bytes.size() + chunk.size() > kInstallerCap) return false;
    // The announced length is held to: a body that runs past it is cut off.
    if (total && bytes.size() + chunk.size() > *total) {
      past_announced = true;
      return false;
    }
    bytes.append(chunk);
    if (progress) progress(chunk.size(), total);
    return true;
  };
  const auto status = get(record.download_url, sink);
  // Checked before the status, so this message takes precedence over whatever get answered.
  if (past_announced) return base::err("the download is longer than its announced " + std::to_string(*total) + " bytes");
  if (!status) return base::err(status.error());
  if (*status < 200 || *status > 299) return base::err("the download answered status " + std::to_string(*status));
  // A known total must be met exactly; a short body fails here.
  if (total && bytes.size() != *total) {
    return base::err("the download ended after " + std::to_string(bytes.size()) + " of its announced " +
                     std::to_string(*total) + " bytes");
  }
  if (auto ok = verify_release_signature(bytes, record.signature, updater.pubkey, record.version); !ok) return base::err(ok.error());
  return bytes;
}

base::Result<void> install_update(const Updater& updater, const UpdateRecord& record, std::string_view bytes) {
  // Only bytes that carry the release's valid signature are ever started.
  if (auto ok = verify_release_signature(bytes, record.signature, updater.pubkey, record.version); !ok) return base::err(ok.error());
  std::filesystem::path dir = updater.download_dir;
  if (dir.empty()) {
    std::error_code ec;
    // The error_code form reports failure through ec instead of throwing.
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) return base::err(ec.message());
  }
  // Only the version's safe characters name the file.
  std::string safe;
  // Example: version "1.2.3-rc+b" names the file "Quillmere_1.2.3-rc_b_setup.exe". Path separators
  // become '_', so the file stays in dir.
  for (char c : record.version) {
    safe.push_back((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ? c : '_');
  }
  const auto exe = dir / ("Quillmere_" + safe + "_setup.exe");
  if (auto w = base::fs::write_document(exe, bytes); !w) return base::err(w.error().text());
  std::vector<std::string> args;
  // Any other mode passes no argument.
  if (updater.install_mode == "quiet") {
    args.push_back("/S");
  } else if (updater.install_mode == "passive") {
    args.push_back("/P");
  }
  // The hook replaces the real spawn, and its result is returned as is.
  if (updater.launch) return updater.launch(exe, args);
  // Only success or failure of the spawn is used; the pid itself is not kept.
  const auto pid = platform::process::spawn_detached(exe, args);
  if (!pid) return base::err(pid.error().message);
  return {};
}

}  // namespace update
