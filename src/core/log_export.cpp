#include "core/log_export.h"

#include <algorithm>
#include <cstdint>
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
#include "core/redact.h"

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
    const std::string name = base::fs::path_utf8(it->path().filename());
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

// Redaction runs over whole log records: a record ("[<seconds>] ..." up to the next one) is never split
// between two passes, so a secret's key and its value are masked together. A run of more than kMaxHeld
// bytes without a record start is cut at its last line break (or, with none, where it stands).
constexpr std::size_t kReadPiece = 256 * 1024;
constexpr std::size_t kMaxHeld = 1024 * 1024;

struct RedactingStream {
  const base::fs::PieceWriter& out;
  std::string held;
  std::uint64_t taken = 0;  // source bytes, before redaction
  std::optional<base::fs::IoError> failed;

  void emit(std::size_t upto) {
    if (failed || upto == 0) return;
    if (auto w = out(redact_text(std::string_view(held).substr(0, upto))); !w) failed = w.error();
    held.erase(0, upto);
  }
  void feed(std::string_view piece) {
    taken += piece.size();
    held.append(piece);
    if (const std::size_t at = held.rfind("\n["); at != std::string::npos) emit(at + 1);
    if (held.size() > kMaxHeld) {
      const std::size_t nl = held.rfind('\n');
      emit(nl == std::string::npos ? held.size() : nl + 1);
    }
  }
  void finish() { emit(held.size()); }
};

// %USERPROFILE%\Desktop, when the profile variable names an absolute folder (an empty or relative value
// would point the copy at the working folder).
std::optional<fs::path> user_desktop() {
  auto base = user_profile_dir();
  if (!base) return std::nullopt;
  return *base / "Desktop";
}

// Only places of this user's own: the copy holds the log, which other users of the machine must not read,
// so the public desktop is never one of them.
std::vector<fs::path> destination_candidates() {
  std::vector<fs::path> out;
  if (auto dir = report_dir()) out.push_back(std::move(*dir));
  if (auto dir = user_desktop()) out.push_back(std::move(*dir));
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
  std::vector<fs::path> sources;
  if (const fs::path folder = current->parent_path(); !folder.empty()) {
    for (Slice& slice : list_slices(folder)) sources.push_back(std::move(slice.path));
  }
  sources.push_back(*current);

  // The copy is read and redacted anew for every folder tried: nothing of the log is held whole.
  const base::fs::IoError nothing_to_copy{"Empty", 0, "nothing to copy"};
  const auto fill = [&](const base::fs::PieceWriter& out) -> base::fs::IoResult<void> {
    RedactingStream stream{out};
    for (const fs::path& source : sources) {
      // An unreadable file is skipped; one that fails half way gives what was read.
      (void)base::fs::read_in_pieces(source, kReadPiece, [&](std::string_view piece) {
        if (!stream.failed) stream.feed(piece);
      });
    }
    stream.finish();
    if (stream.failed) return std::unexpected(*stream.failed);
    if (stream.taken == 0) return std::unexpected(nothing_to_copy);
    return {};
  };

  for (const fs::path& dir : destination_candidates()) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    const fs::path target = dir / base::fs::path_from_utf8(kSupportCopyName);
    auto written = base::fs::write_in_pieces(target, fill);
    if (written) {
      attach_log("log_export path=" + base::fs::path_utf8(target) + " action=copy_for_support");
      return target;
    }
    if (written.error().kind == nothing_to_copy.kind) return std::nullopt;
    attach_log("warn log_export_failed dir=" + base::fs::path_utf8(dir) + " action=try_next");
  }
  attach_log("error log_export_failed dirs=desktop,temp");
  return std::nullopt;
}

}  // namespace app
