/*
 * Serves files from the page folder for the yib scheme. Each request path loses its leading
 * slashes and query string, is split on '/', and each segment is screened and then joined under
 * the folder. The result is checked again after canonical resolution, then read whole into the
 * body, with a content type chosen by extension. Failures answer plain text and are written to the
 * attach log: 500 without a page folder, 400 for a refused path, 404 when the read fails.
 * handle_scheme_request copies that answer into the framework's responder.
 */
#include "app/uri_scheme.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "commands/bridge_transport.h"
#include "core/attach_log.h"
#include "core/ui_lang.h"
#include "app/page_folder.h"
#include "base/fs.h"
#include "base/text.h"

namespace app {
namespace {

namespace stdfs = std::filesystem;

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// Looked up by the full lowercase extension. An extension not listed gets
// application/octet-stream.
constexpr std::array<TypeEntry, 25> kContentTypes{{
    {"html", "text/html; charset=utf-8"},        {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},          {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},  {"txt", "text/plain; charset=utf-8"},
    {"log", "text/plain; charset=utf-8"},        {"md", "text/plain; charset=utf-8"},
    {"png", "image/png"},                        {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},                      {"gif", "image/gif"},
    {"webp", "image/webp"},                      {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},                     {"ttf", "font/ttf"},
    {"woff", "font/woff"},                       {"woff2", "font/woff2"},
    {"mp3", "audio/mpeg"},                       {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},                        {"wasm", "application/wasm"},
    {"", "application/octet-stream"},
}};

// Windows reserves these names in every folder, with any extension; opening one reaches a device.
bool is_device_name(std::string_view segment) {
  // Trace: "Con .txt.bak" keeps "Con ", loses the space and lowercases to "con", which is a
  // device. "com1.js" is also a device; "com0" and "com10" are not.
  std::string stem(segment.substr(0, segment.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  stem = base::text::ascii_lower(stem);
  static constexpr std::array<std::string_view, 4> kPlain{"con", "prn", "aux", "nul"};
  for (auto n : kPlain) {
    if (stem == n) return true;
  }
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9') {
    return true;
  }
  return false;
}

// A segment that would leave the page folder or reach something other than a file in it.
bool is_refused_segment(std::string_view seg) {
  // On Windows a backslash acts as a separator and a colon marks a drive or stream, so either
  // would step past the per-segment check.
  return seg == ".." || seg.find('\\') != std::string_view::npos || seg.find(':') != std::string_view::npos ||
         seg.find('\0') != std::string_view::npos || is_device_name(seg);
}

// Compares the components of both resolved paths. Root C:/app/dist and C:/app/dist/img/../../x
// resolve to C:/app/x, which differs at "dist", so it is refused. A path equal to the root counts
// as inside, and any resolution error counts as outside.
bool is_inside(const stdfs::path& root, const stdfs::path& p) {
  std::error_code ec;
  const stdfs::path croot = stdfs::weakly_canonical(root, ec);
  if (ec) return false;
  const stdfs::path cp = stdfs::weakly_canonical(p, ec);
  if (ec) return false;
  auto r = croot.begin();
  auto q = cp.begin();
  for (; r != croot.end(); ++r, ++q) {
    if (q == cp.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

// The first header whose name matches exactly, case included.
std::string SchemeResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

SchemeResponse plain_text_response(int status, std::string text) {
  return SchemeResponse{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

std::string_view content_type_for(const stdfs::path& file) {
  const std::string name = base::fs::path_utf8(file.filename());
  const auto dot = name.rfind('.');
  std::string ext;
  // A leading dot, as in ".env", leaves the name without an extension; a trailing dot gives an
  // empty one. Both fall through to octet-stream.
  if (dot != std::string::npos && dot != 0) ext = base::text::ascii_lower(std::string_view(name).substr(dot + 1));
  if (!ext.empty()) {
    for (const auto& e : kContentTypes) {
      if (e.ext == ext) return e.type;
    }
  }
  return "application/octet-stream";
}

SchemeResponse serve_scheme_request(std::string_view uri_path) {
  auto dist = find_dist_dir();
  if (!dist) {
    attach_log(fmt::format("error yib:// dist_dir_missing err={} impact=panels", dist.error()));
    return plain_text_response(
        500, ui_lang_is_zh()
                 ? "页面目录不可用:" + dist.error() + "\n请重新安装,或把 dist 目录放回程序旁边。"
                 : "Page directory unavailable: " + dist.error() +
                       "\nPlease reinstall, or put the dist folder back next to the program.");
  }

  // "/css/app.css?v=3" becomes "css/app.css"; "/" or "" becomes index.html.
  std::string_view rest = uri_path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  const std::string request_path = rest.empty() ? std::string("index.html") : std::string(rest);

  stdfs::path file = *dist;
  std::string_view walk = request_path;
  for (;;) {
    const auto slash = walk.find('/');
    const std::string_view seg = walk.substr(0, slash);
    // Empty and "." segments are skipped, so "a//./b" walks to a/b.
    if (!seg.empty() && seg != ".") {
      if (is_refused_segment(seg)) {
        attach_log(fmt::format("error yib:// path_rejected {}", commands::log_escape(request_path)));
        return plain_text_response(400, "bad path");
      }
      file /= std::string(seg);
    }
    if (slash == std::string_view::npos) break;
    walk.remove_prefix(slash + 1);
  }
  // A link inside the page folder must not lead out of it.
  if (!is_inside(*dist, file)) {
    // The same log line and answer as a refused segment, so the two rejections cannot be told
    // apart from outside.
    attach_log(fmt::format("error yib:// path_rejected {}", commands::log_escape(request_path)));
    return plain_text_response(400, "bad path");
  }

  auto bytes = base::fs::read_file(file);
  if (!bytes) {
    attach_log(
        fmt::format("error yib:// 404 {} kind={} dist={}", commands::log_escape(request_path), bytes.error().kind,
                    base::fs::path_utf8(*dist)));
    // The body names the requested path and the read error's text.
    return plain_text_response(404, fmt::format("404 {}: {}", request_path, bytes.error().text()));
  }
  return SchemeResponse{
      200,
      {{"content-type", std::string(content_type_for(file))}, {"cache-control", "no-cache"}},
      std::move(*bytes)};
}

void handle_scheme_request(const platform::framework::App&, const platform::framework::SchemeRequest& request,
                           platform::framework::SchemeResponder responder) {
  SchemeResponse r = serve_scheme_request(request.path);
  // The body's bytes are copied into the byte vector the framework takes.
  responder.respond({r.status, std::move(r.headers), std::vector<std::uint8_t>(r.body.begin(), r.body.end())});
}

}  // namespace app
