#include "stores/store_mirror.h"

#include <fmt/format.h>

#include "app/core/attach_log.h"
#include "base/json.h"
#include "base/text.h"

namespace stores {

namespace fs = base::fs;
using std::filesystem::path;

namespace {

bool is_usable_json_text(std::string_view text) {
  return !base::text::trim_ws(text).empty() && json::parse(text).has_value();
}

}  // namespace

fs::IoResult<TextWithBackup> read_text_with_backup(const path& file) {
  std::optional<std::string> main_text;
  if (auto read = fs::read_file(file)) {
    main_text = std::move(*read);
  } else if (!read.error().not_found()) {
    return std::unexpected(read.error());
  }
  if (main_text && is_usable_json_text(*main_text)) return TextWithBackup{std::move(main_text), false};

  const path backup = fs::backup_path_for(file);
  if (auto bak = fs::read_file(backup); bak && is_usable_json_text(*bak)) {
    app::attach_log(fmt::format("warn store_fallback missing={} used={} bytes={}", file.string(), backup.string(),
                                bak->size()));
    return TextWithBackup{std::move(*bak), true};
  }
  // Bytes that are not UTF-8 cannot be answered as text; with no backup to use they are a read error.
  if (main_text && !base::text::is_valid_utf8(*main_text)) {
    return std::unexpected(fs::IoError{"InvalidData", 0, "stream did not contain valid UTF-8"});
  }
  return TextWithBackup{std::move(main_text), false};
}

}  // namespace stores
