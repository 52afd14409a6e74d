#include "core/log_export.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/attach_log.h"
#include "core/data_dir.h"
#include "core/host_facts.h"
#include "base/fs.h"
#include "base/once.h"
#include "platform/env.h"

namespace app {
namespace {

namespace fs = std::filesystem;

struct ReportDirCell {
  std::mutex mu;
  std::optional<fs::path> dir;
};

ReportDirCell& report_cell() {
  static base::NoDestructor<ReportDirCell> cell;
  return *cell;
}

// Any name "attach-" ... ".log" counts, wider than the prune's own slice names: the copy only reads, and a
// slice someone renamed by hand is still worth sending.
bool is_export_slice_name(std::string_view name) {
  return name.size() >= 7 && name.starts_with("attach-") && name.ends_with(".log");
}

struct Slice {
  fs::path path;
  fs::file_time_type written;
};

std::vector<Slice> list_slices(const fs::path& folder) {
  std::vector<Slice> slices;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return slices;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_export_slice_name(name)) continue;
    std::error_code time_ec;
    const fs::file_time_type written = it->last_write_time(time_ec);
    if (time_ec) continue;
    slices.push_back({it->path(), written});
  }
  std::stable_sort(slices.begin(), slices.end(),
                   [](const Slice& a, const Slice& b) { return a.written < b.written; });
  return slices;
}

void append_file_bytes(std::string& content, const fs::path& path) {
  if (auto bytes = base::fs::read_file(path)) content += *bytes;
}

// "<variable>\Desktop" for a profile variable that names an absolute folder. An empty or relative value
// would point the copy at the working folder, so it counts as unset.
std::optional<fs::path> desktop_under(std::string_view variable) {
  std::optional<fs::path> base;
  if (variable == "USERPROFILE") {
    base = user_profile_dir();
  } else if (auto value = platform::env::get_value(variable); value && !value->empty()) {
    fs::path p(*value);
    if (p.is_absolute()) base = std::move(p);
  }
  if (!base) return std::nullopt;
  return *base / "Desktop";
}

std::vector<fs::path> destination_candidates() {
  std::vector<fs::path> out;
  if (auto dir = report_dir()) out.push_back(std::move(*dir));
  if (auto dir = desktop_under("USERPROFILE")) out.push_back(std::move(*dir));
  if (auto dir = desktop_under("PUBLIC")) out.push_back(std::move(*dir));
  out.push_back(temp_dir());
  return out;
}

}  // namespace

void set_report_dir(const fs::path& dir) {
  ReportDirCell& cell = report_cell();
  std::lock_guard<std::mutex> lk(cell.mu);
  if (!cell.dir) cell.dir = dir;
}

std::optional<fs::path> report_dir() {
  ReportDirCell& cell = report_cell();
  std::lock_guard<std::mutex> lk(cell.mu);
  return cell.dir;
}

void reset_report_dir_for_testing() {
  ReportDirCell& cell = report_cell();
  std::lock_guard<std::mutex> lk(cell.mu);
  cell.dir.reset();
}

std::optional<fs::path> log_export() {
  const std::optional<fs::path> current = log_path();
  if (!current) return std::nullopt;

  std::string content;
  if (const fs::path folder = current->parent_path(); !folder.empty()) {
    for (const Slice& slice : list_slices(folder)) append_file_bytes(content, slice.path);
  }
  append_file_bytes(content, *current);
  if (content.empty()) return std::nullopt;

  for (const fs::path& dir : destination_candidates()) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    const fs::path target = dir / fs::path(std::u8string(kSupportCopyName.begin(), kSupportCopyName.end()));
    if (base::fs::write_file(target, content)) {
      attach_log("log_export path=" + target.string() + " action=copy_for_support");
      return target;
    }
    attach_log("warn log_export_failed dir=" + dir.string() + " action=try_next");
  }
  attach_log("error log_export_failed dirs=desktop,temp");
  return std::nullopt;
}

}  // namespace app
