#include "app/panic_hook.h"

#include <cstdio>
#include <utility>

#include "core/data_dir.h"
#include "base/fs.h"

namespace app {

std::string panic_location_text(const base::PanicInfo& info) {
  if (!info.has_location) return "(未知位置)";
  std::string text(info.file);
  text += ':';
  text += std::to_string(info.line);
  text += ':';
  text += std::to_string(info.column);
  return text;
}

std::string panic_report_line(const base::PanicInfo& info) {
  const std::string location = panic_location_text(info);
  std::string line = "【panic】" + location + " :: panicked at " + location;
  if (info.message_is_text) {
    line += ":\n";
    line += info.message;
  }
  return line;
}

void panic_hook(const base::PanicInfo& info, const std::function<void(const base::PanicInfo&)>& previous) {
  std::string line = panic_report_line(info);
  line += '\n';
  // The path comes from USERPROFILE alone: not from the attach log's state (it may be the failing part),
  // never the fallback file.
  if (auto profile = user_profile_dir()) {
    (void)base::fs::append_file(*profile / ".quillmere" / "attach.log", line);
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (previous) {
    previous(info);
  } else {
    base::default_panic_report(info);
  }
}

void install_panic_hook() {
  // A failure between the two calls gets the default report: the entry installs this before it starts
  // any thread, so none can fall there in practice.
  auto previous = base::exchange_panic_hook({});
  base::set_panic_hook([previous = std::move(previous)](const base::PanicInfo& info) { panic_hook(info, previous); });
}

}  // namespace app
