/*
 * Finds the page folder by trying, in order, an override, two folders beside the program and one
 * beside the development folder, and answers the first that directly holds index.html.
 * find_dist_dir gathers those inputs from the environment, the running program's path and a
 * build-time folder; find_dist_dir_with does the search itself, so tests can pass their own. Each
 * search collects its log lines and hands them to log_if_changed, which keeps one remembered
 * outcome for all callers.
 */
#include "app/page_folder.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/attach_log.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/once.h"
#include "platform/env.h"
#include "platform/process.h"

#ifndef YIB_DEV_DIR
// Empty by default, which leaves out the development candidate (see the first-character test in
// find_dist_dir).
#define YIB_DEV_DIR ""
#endif

namespace app {
namespace {

namespace stdfs = std::filesystem;

bool holds_index(const stdfs::path& dir) { return base::fs::is_file(dir / "index.html"); }

// The lines of the last logged outcome. A search that ends the same way logs nothing: the scheme handler
// searches on every asset request, and the log would otherwise fill with the same lines.
base::Mutex<std::string>& last_logged_outcome() {
  static base::NoDestructor<base::Mutex<std::string>> cell;
  return *cell;
}

void log_if_changed(const std::vector<std::string>& lines) {
  std::string outcome;
  for (const auto& l : lines) outcome += l + '\n';
  auto held = last_logged_outcome().lock();  // used also after an earlier holder failed
  // The whole joined outcome is compared, so a repeated search stays silent, but two outcomes that
  // alternate are logged every time.
  if (*held == outcome) return;
  *held = outcome;
  for (const auto& l : lines) host_log(l);
}

}  // namespace

base::Result<stdfs::path> find_dist_dir_with(const DistSearchInputs& in) {
  std::vector<std::string> lines;
  if (in.override_dir) {
    const stdfs::path dir = base::fs::path_from_utf8(*in.override_dir);
    const bool ok = holds_index(dir);
    lines.push_back(fmt::format("dist source=YIB_DIST_DIR path={} index={}", base::fs::path_utf8(dir), ok ? 1 : 0));
    // An override without index.html does not end the search: its line stays at the head of the
    // log lines, and the other candidates are tried.
    if (ok) {
      log_if_changed(lines);
      return dir;
    }
  }

  std::vector<stdfs::path> candidates;
  if (in.program_dir) {
    candidates.push_back(*in.program_dir / "dist");
    candidates.push_back(*in.program_dir / "resources" / "dist");
  }
  // Skips a root such as "/", whose parent is itself.
  if (in.dev_dir && in.dev_dir->has_parent_path() && in.dev_dir->parent_path() != *in.dev_dir) {
    candidates.push_back(in.dev_dir->parent_path() / "dist");
  }

  std::vector<std::string> tried;
  for (const auto& c : candidates) {
    // Logged so that a missing folder can be told from one that lacks index.html.
    const bool is_dir = base::fs::is_dir(c);
    if (holds_index(c)) {
      lines.push_back(fmt::format("dist selected={} is_dir={} index=1", base::fs::path_utf8(c), is_dir));
      log_if_changed(lines);
      return c;
    }
    lines.push_back(fmt::format("dist candidate_rejected={} is_dir={} index=0", base::fs::path_utf8(c), is_dir));
    tried.push_back(base::fs::path_utf8(c));
  }
  log_if_changed(lines);
  std::string joined;
  // Two rejected folders a and b give "a / b"; a failed override is not in this list.
  for (std::size_t i = 0; i < tried.size(); ++i) joined += (i ? " / " : "") + tried[i];
  return base::err("找不到前端 dist 目录(必须直接含 index.html);试过:" + joined);
}

base::Result<stdfs::path> find_dist_dir() {
  DistSearchInputs in;
  // Only a present, readable value counts; unset or invalid text leaves the override out.
  if (auto v = platform::env::get("YIB_DIST_DIR"); v.status == platform::env::GetStatus::Value) {
    in.override_dir = v.value;
  }
  if (auto exe = platform::process::current_exe_path(); exe && exe->has_parent_path()) {
    in.program_dir = exe->parent_path();
  }
  if (*YIB_DEV_DIR) in.dev_dir = base::fs::path_from_utf8(YIB_DEV_DIR);
  return find_dist_dir_with(in);
}

}  // namespace app
