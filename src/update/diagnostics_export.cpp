/*
 * Builds and writes the plain-text troubleshooting export. build_export_text adds a fixed series
 * of sections: header facts, JSON taken from the optional ExportSources callbacks, environment
 * lines read from the registry, data-file sizes, a check of the custom-fish files, a list of the
 * attach-log files, and the redacted tails of the attach and diagnostics logs. Any piece that
 * cannot be read is written as a fallback rather than failing. diagnostics_export then finds the
 * data and desktop folders, redacts the whole text again and writes it under a name that carries
 * the clamped Unix time. It then logs the write and opens the file explorer on the new file.
 */
#include "update/diagnostics_export.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/attach_log.h"
#include "core/data_dir.h"
#include "core/redact.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "desktop/desktop_layer.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "stores/custom_fish_files.h"

namespace update {
namespace {

namespace stdfs = std::filesystem;
namespace reg = platform::registry;

// Limit for the attach-log tail, 512 × 1024 bytes, measured on the text after lossy UTF-8
// conversion rather than on the raw bytes.
constexpr std::size_t kAttachTailBytes = 524'288;
constexpr std::size_t kDiagTailLines = 200;
// Width in characters that padded brings short names up to, so the sizes line up in both the
// data-file and attach-log listings.
constexpr std::size_t kNameColumn = 12;

// The data-folder files listed in this order with their size or an absence marker; only metadata
// is read here, never the contents.
constexpr std::array<std::string_view, 7> kDataFiles = {
    "store.json", "settings.v2.json", "settings.v2.json.bak", "settings-migration.v1.json",
    "save.json",  "save.key",         "diag.log",
};

// An instance name from kAdapterInstances is appended after the trailing backslash to form each
// key that display_adapter reads.
constexpr std::string_view kAdapterClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\";
// Only these four instances are tried, in this order.
constexpr std::array<std::string_view, 4> kAdapterInstances = {"0000", "0001", "0002", "0003"};
// Appended to each root in kEdgeUpdateClients to form the key holding the "pv" value.
constexpr std::string_view kWebView2Client = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Tried in this order, the WOW6432Node view first; the first non-empty "pv" wins.
constexpr std::array<std::string_view, 2> kEdgeUpdateClients = {
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\",
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\",
};
constexpr std::string_view kWindowsVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Written in place of a log tail that cannot be read, and carries its own line break.
constexpr std::string_view kUnreadable = "(读不到)\n";

// A string value under HKEY_LOCAL_MACHINE that fits 1,024 bytes with its terminating zero; anything else
// (missing, another type, longer) is unreadable.
std::optional<std::string> read_hklm(std::string_view sub_key, std::string_view name) {
  auto value = reg::get_string(reg::Root::LocalMachine, sub_key, name, 1024);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A missing value and an empty string both give nullopt, so callers can fall through to the next
// candidate key.
std::optional<std::string> read_hklm_nonempty(std::string_view sub_key, std::string_view name) {
  auto value = read_hklm(sub_key, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The first instance with a non-empty DriverDesc gives "<desc> · 驱动 <version>", with "?" when
// DriverVersion is absent; if none of the four has one, the fallback text is returned.
std::string display_adapter() {
  for (std::string_view instance : kAdapterInstances) {
    const std::string key = std::string(kAdapterClassKey) + std::string(instance);
    if (auto desc = read_hklm_nonempty(key, "DriverDesc")) {
      return *desc + " · 驱动 " + read_hklm(key, "DriverVersion").value_or("?");
    }
  }
  return "(读不到)";
}

std::string webview2_version() {
  for (std::string_view clients : kEdgeUpdateClients) {
    if (auto pv = read_hklm_nonempty(std::string(clients) + std::string(kWebView2Client), "pv")) return *pv;
  }
  return "(取不到)";
}

// The name padded with blanks to 12 characters; a longer name is kept whole.
std::string padded(std::string_view name) {
  // For example, "save.key" has 8 characters, so 4 blanks are appended. Characters are counted
  // rather than bytes, so names with multi-byte characters still line up.
  std::string out(name);
  const std::size_t chars = base::text::count_chars(name);
  if (chars < kNameColumn) out.append(kNameColumn - chars, ' ');
  return out;
}

std::optional<std::uint64_t> size_of_file(const stdfs::path& path) {
  auto meta = base::fs::metadata(path);
  // Directories and other non-files count as absent, and so does a failed metadata read.
  if (!meta || !meta->is_file) return std::nullopt;
  return meta->length;
}

// One line per kDataFiles entry: the padded name, then its byte count or an absence marker.
std::string data_file_lines(const stdfs::path& data_dir) {
  std::string out;
  for (std::string_view name : kDataFiles) {
    if (auto size = size_of_file(data_dir / name)) {
      out += padded(name) + " " + std::to_string(*size) + " 字节\n";
    } else {
      out += padded(name) + " (没有)\n";
    }
  }
  return out;
}

// The status word of one custom-fish file: "original_preserved" (never read), "missing", the reader's or
// the validation's failure text, "valid" for a pond or catalog that validates, else "json_valid".
std::string custom_fish_status(const std::string& name, const stdfs::path& path) {
  // The preserved original is reported by its name alone, so its contents are never parsed.
  if (name.find("recovery-original") != std::string::npos) return "original_preserved";
  auto read = stores::read_custom_json(path);
  // A failed read gives the reader's own text. A successful read with no value is reported as
  // "missing".
  if (!read) return read.error();
  if (!*read) return "missing";
  const json::Value& value = **read;
  // Pond names are checked before catalog names. A file matching neither prefix only has to parse
  // as JSON.
  if (name.starts_with("custom-fish.pond.")) {
    auto pond = stores::deserialize_pond(value);
    return pond ? "valid" : pond.error();
  }
  if (name.starts_with("custom-fish.catalog")) {
    auto catalog = stores::parse_fish_catalog(value, nullptr);
    return catalog ? "valid" : catalog.error();
  }
  return "json_valid";
}

// Builds {"files":[{bytes,file,status},…]} for each regular file whose name starts with
// "custom-fish.". An unreadable folder gives an empty list.
json::Value custom_fish_check(const stdfs::path& data_dir) {
  struct Entry {
    std::string file;
    std::uint64_t bytes = 0;
    std::string status;
  };
  std::vector<Entry> entries;
  if (auto listing = base::fs::list_dir(data_dir)) {
    for (const base::fs::DirEntry& e : *listing) {
      if (!e.name.starts_with("custom-fish.")) continue;
      auto meta = base::fs::metadata(e.path);
      if (!meta || !meta->is_file) continue;
      entries.push_back({e.name, meta->length, custom_fish_status(e.name, e.path)});
    }
  }
  // Sorting by name makes the report order independent of the order the directory listing returns.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.file < b.file; });
  json::Array files;
  // Entries are moved from here; the vector is not used again.
  for (Entry& e : entries) {
    json::Object o;
    o["bytes"] = json::Value::unsigned_integer(e.bytes);
    o["file"] = json::Value(std::move(e.file));
    o["status"] = json::Value(std::move(e.status));
    files.emplace_back(std::move(o));
  }
  json::Object check;
  check["files"] = json::Value(std::move(files));
  return json::Value(std::move(check));
}

// Matches "attach.log" itself and names such as "attach-1.log".
bool is_attach_log_name(std::string_view name) {
  return name == "attach.log" || (name.starts_with("attach-") && name.ends_with(".log"));
}

// Lists each regular attach-log file with its size, sorted by name. An unreadable folder gives an
// empty string, so the section simply ends after the JSON.
std::string attach_log_files(const stdfs::path& data_dir) {
  auto listing = base::fs::list_dir(data_dir);
  if (!listing) return {};
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (const base::fs::DirEntry& e : *listing) {
    if (!is_attach_log_name(e.name)) continue;
    if (auto size = size_of_file(e.path)) files.emplace_back(e.name, *size);
  }
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& [name, size] : files) out += padded(name) + " " + std::to_string(size) + " 字节\n";
  return out;
}

// Scale relative to 96 DPI, rounded to the nearest percent: 144 gives "150" and 120 gives "125".
std::string scale_percent(std::uint32_t dpi) {
  return std::to_string(std::lround(static_cast<double>(dpi) / 96.0 * 100.0));
}

}  // namespace

std::string export_file_name(std::int64_t unix_seconds) {
  return "Quillmere-排障-" + std::to_string(unix_seconds) + ".txt";
}

std::string attach_log_tail(std::string_view bytes) {
  // The lossy conversion turns invalid bytes into U+FFFD first, so the cut below always works on
  // valid UTF-8.
  std::string text = base::text::utf8_lossy(bytes);
  std::size_t start = 0;
  // For example, 600,000 bytes of text gives start = 75,712. Start then moves forward past any
  // continuation bytes (10xxxxxx), so the tail never begins in the middle of a character.
  if (text.size() > kAttachTailBytes) {
    start = text.size() - kAttachTailBytes;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  }
  return app::redact_text(std::string_view(text).substr(start));
}

std::string diag_log_tail(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  // Splits on '\n' only. A final line break adds no empty line, because the loop stops once pos
  // reaches the end.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  const std::size_t first = lines.size() > kDiagTailLines ? lines.size() - kDiagTailLines : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    // Line breaks go only between kept lines, so the joined tail has no trailing newline.
    if (i > first) joined += '\n';
    joined.append(lines[i]);
  }
  return app::redact_text(joined);
}

std::string build_export_text(const ExportSources& s, const stdfs::path& data_dir, std::int64_t unix_seconds) {
  std::string out;
  out += "Quillmere 排障日志（由设置页「导出排障日志」生成，已脱敏，不含存档内容）\n";
  out += "版本   : " + s.shell_version + "\n";
  out += "生成于 : " + std::to_string(unix_seconds) + " (epoch)\n";
  out += "数据目录: " + base::fs::path_utf8(data_dir) + "\n";
  {
    // An unset find_dist_dir becomes an error, so both cases print the same "(取不到: <why>)" form.
    auto dist = s.find_dist_dir ? s.find_dist_dir()
                                : base::Result<stdfs::path>(base::err(std::string("页面目录查找没有接入")));
    out += "页面目录: " + (dist ? base::fs::path_utf8(*dist) : "(取不到: " + dist.error() + ")") + "\n";
  }
  // The program line is left out entirely when the executable's path cannot be had.
  if (auto exe = platform::process::current_exe_path()) out += "程序    : " + base::fs::path_utf8(*exe) + "\n";
  {
    const platform::Rect u = desktop::display_union();
    const std::uint32_t dpi = platform::get_dpi_for_system();
    out += fmt::format("显示器并集: ({},{}) {}x{} · 系统 DPI={} ({}%)\n", u.left, u.top, u.width(), u.height(), dpi,
                       scale_percent(dpi));
  }

  out += "\n==== 本次运行的桌面冲突证据 ====\n";
  // A missing callback or a nullopt result prints an empty JSON array.
  std::optional<json::Value> conflicts = s.conflict_records ? s.conflict_records() : std::nullopt;
  out += json::write_pretty(conflicts ? *conflicts : json::Value(json::Array{}));

  out += "\n==== 控件鼠标捕获 ====\n";
  out += json::write_pretty(s.pointer_capture_diag ? s.pointer_capture_diag() : json::Value());

  out += "\n==== Corvane 只读连接 ====\n";
  std::optional<json::Value> corvane = s.corvane_status ? s.corvane_status() : std::nullopt;
  // The trailing newline separates this JSON from the optional overlay report, which brings its
  // own heading.
  out += json::write_pretty(corvane ? *corvane : json::Value()) + "\n";

  if (s.overlay_report_text) out += s.overlay_report_text();

  out += "\n==== 环境 ====\n";
  // CurrentBuild is read as a string value; "?" when it is absent or unreadable.
  out += "Windows : build " + read_hklm(kWindowsVersionKey, "CurrentBuild").value_or("?") + "\n";
  out += "显卡    : " + display_adapter() + "\n";
  out += "WebView2: " + webview2_version() + "\n";

  out += "\n==== 数据文件 ====\n";
  out += data_file_lines(data_dir);

  out += "\n==== 自定义鱼档案检查（不含外观与存档内容）====\n";
  out += json::write_pretty(custom_fish_check(data_dir)) + "\n";
  // The attach-log listing follows the custom-fish JSON directly, inside the same section.
  out += attach_log_files(data_dir);

  out += "\n==== attach.log 尾部(脱敏后,最多 512KB)====\n";
  // The whole file is read, but only its tail goes into the text.
  if (auto bytes = base::fs::read_file(data_dir / "attach.log")) {
    out += attach_log_tail(*bytes);
  } else {
    out += kUnreadable;
  }

  out += "\n==== diag.log 尾部(最后 200 行,脱敏后)====\n";
  auto diag = base::fs::read_file(data_dir / "diag.log");
  // Unlike attach.log, a diag.log that is not valid UTF-8 is not converted; the fallback replaces
  // it.
  if (diag && base::text::is_valid_utf8(*diag)) {
    out += diag_log_tail(*diag);
  } else {
    out += kUnreadable;
  }
  return out;
}

base::Result<std::string> diagnostics_export(const ExportSources& s) {
  // An error from ensure_data_dir is passed on unchanged, and nothing is written.
  auto data_dir = app::ensure_data_dir();
  if (!data_dir) return base::err(std::move(data_dir.error()));
  // A clock before the epoch gives 0, which keeps the file name and header free of a minus sign.
  const std::int64_t now = std::max<std::int64_t>(0, base::clock::unix_seconds());
  // The whole text passes through redaction, not only the log tails: a secret may sit in any section.
  const std::string text = app::redact_text(build_export_text(s, *data_dir, now));

  // Without a desktop_dir callback the export fails here, after the text has already been built.
  auto desktop = s.desktop_dir ? s.desktop_dir() : base::Result<std::string>(base::err(std::string("没有接入")));
  if (!desktop) return base::err("拿不到桌面目录:" + desktop.error());
  const stdfs::path path = base::fs::path_from_utf8(*desktop) / base::fs::path_from_utf8(export_file_name(now));
  const std::string path_text = base::fs::path_utf8(path);

  // Created (or cut to nothing) first, then written: a failed write leaves what reached the file.
  if (auto created = base::fs::write_file(path, {}); !created) {
    return base::err("建文件失败(" + path_text + "): " + created.error().text());
  }
  if (auto written = base::fs::append_file(path, text); !written) return base::err("写入失败:" + written.error().text());

  // The log records only the path and the length, never the exported text.
  app::attach_log("diagnostics_export path=" + path_text + " bytes=" + std::to_string(text.size()) + " redacted=1");
  // Explorer splits its command line at commas outside double quotes: the path goes in quotes, written as
  // is (the usual argument quoting would turn them into \").
  (void)platform::process::spawn_detached_command_line(platform::system::windows_dir() / "explorer.exe",
                                                       "/select,\"" + path_text + "\"");
  // Reached whether or not the file explorer started, because its launch result is discarded; an
  // export already written does not fail over it.
  return path_text;
}

}  // namespace update
