// The troubleshooting export: one plain-text file "Quillmere-排障-<unix seconds>.txt" on the user's desktop
// that gathers what support needs to understand a desktop problem (versions and folders, desktop conflicts,
// pointer capture, the outside organizer's link, the windows over the desktop, the environment, data-file
// sizes, the custom-fish check, the attach-log files and the redacted tails of the attach and diagnostics
// logs). Nothing of the save or of the custom-fish designs goes in beyond names, sizes and a status word.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace update {

// What the export reads of the shell and of parts that keep their own state. The start-up wiring fills
// what this build has. An empty slot is written as that item's fallback: the page folder as not found,
// conflicts as [], pointer capture and the outside organizer as null, no overlay report; without
// `desktop_dir` the export fails at its desktop step. The custom-fish check reads the files itself.
struct ExportSources {
  std::string shell_version;
  std::function<base::Result<std::filesystem::path>()> find_dist_dir;
  // The shell's known folder Desktop, as the framework resolves it.
  std::function<base::Result<std::string>()> desktop_dir;

  // The conflict store's records of this run as a JSON list, oldest first; nullopt when it cannot be read.
  std::function<std::optional<json::Value>()> conflict_records;
  // The pointer-capture diagnostics taken at the mouse hook's last left press.
  std::function<json::Value()> pointer_capture_diag;
  // The outside-organizer link state {connected, error, fences, pid, version}; nullopt when unreadable.
  std::function<std::optional<json::Value>()> corvane_status;
  // The overlay report text, with its own heading.
  std::function<std::string()> overlay_report_text;
};

// The export's file name for a moment: "Quillmere-排障-<unix seconds>.txt".
std::string export_file_name(std::int64_t unix_seconds);

// The whole text of the file for the data folder at that moment. Every piece that cannot be read is written
// as its fallback; never fails. Reads the shared states one after the other, holding no lock of its own.
std::string build_export_text(const ExportSources& sources, const std::filesystem::path& data_dir,
                              std::int64_t unix_seconds);

// Writes the export to the desktop folder (an existing file of the same name is replaced), logs
// "diagnostics_export path=<path> bytes=<n> redacted=1", starts the file explorer with /select,"<path>"
// (quoted, so that a comma in the path does not end it) without waiting, and answers the path. Failures (Chinese texts): the data folder's own text,
// "拿不到桌面目录:<why>", "建文件失败(<path>): <why>", "写入失败:<why>" (a partly written file stays).
// Runs to its end on the calling thread.
base::Result<std::string> diagnostics_export(const ExportSources& sources);

// The pieces of the two log tails, for their callers and tests.
// The end of the attach log's bytes as text (invalid UTF-8 becomes U+FFFD): at most the last 524,288 bytes,
// starting at a character boundary, redacted.
std::string attach_log_tail(std::string_view bytes);
// The last 200 lines of the diagnostics log (a line break ends a line; a carriage return before it is
// dropped) joined with "\n", no line break after the last, redacted.
std::string diag_log_tail(std::string_view text);

}  // namespace update
