#include "app/restart.h"

#include <fmt/format.h>

#include <atomic>
#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include "core/attach_log.h"
#include "core/info_dialog.h"
#include "core/host_facts.h"
#include "core/log_export.h"
#include "core/ui_lang.h"
#include "app/entry.h"
#include "app/relays.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "app/teardown.h"
#include "base/clock.h"
#include "base/cond.h"
#include "base/fs.h"
#include "base/text.h"
#include "platform/dialog.h"
#include "platform/process.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// The number of seconds and the threshold the refusal texts name.
constexpr int kWindowInTexts = 30;
constexpr int kThresholdInTexts = 3;

constexpr std::string_view kNoLogPath = "(日志路径未初始化)";

std::atomic<bool> g_storm_dialog_shown{false};
// The refusal box is up (from the first refusal until the user closed it).
std::mutex g_refusal_mu;
base::CondVar g_refusal_cv;
bool g_refusal_box_up = false;
// Set by the first restart that gets past the guard. A second caller in the same moment (a pond and a
// panel losing the same browser process) must not start a second successor, which would meet the first
// at the gate as a duplicate launch; it only ends the process with the same code.
std::atomic<bool> g_respawning{false};
// The restarts this process made or tried, for the guard when no record file can be read or written.
std::mutex g_memory_mu;
std::vector<std::uint64_t> g_memory_restarts;
// The box about a successor that could not be started is shown once per process.
std::atomic<bool> g_spawn_failure_shown{false};

std::size_t count_in_memory(std::uint64_t now) {
  std::lock_guard lk(g_memory_mu);
  return count_recent_restarts(g_memory_restarts, now);
}

// The entries of the record at `path`; an unreadable file or one that is not UTF-8 holds none.
std::vector<std::uint64_t> read_record(const fs::path& path) {
  auto text = base::fs::read_file(path);
  if (!text || !base::text::is_valid_utf8(*text)) return {};
  return parse_restart_record(*text);
}

std::optional<std::uint64_t> parse_entry(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // from_chars takes no sign of its own, so a "-" or a second "+" fails here as any other character does.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

void show_refusal(std::size_t count) {
  const std::optional<fs::path> log_file = log_path();
  const std::string log_path_text = log_file ? base::fs::path_utf8(*log_file) : std::string(kNoLogPath);
  std::optional<std::string> copy;
  if (auto written = log_export()) copy = base::fs::path_utf8(*written);
  const RestartRefusalText text = restart_refusal_text(ui_lang_is_zh(), count, log_path_text, copy);
  attach_log(fmt::format("error self_restart storm times={} action=dialog_stop", count));
  (void)platform::message_box({}, text.body, text.caption,
                              platform::kMbIconError | platform::kMbSetForeground | platform::kMbTopmost);
}

// The successor could not be started: this process stays (the wallpaper with it) rather than end into
// nothing, still holding the gate, and tells the user once.
void stay_after_failed_spawn(const std::string& why) {
  attach_log("error self_restart spawn_failed err=" + why + " action=stay_running gate=kept");
  g_respawning.store(false);
  if (g_spawn_failure_shown.exchange(true)) return;
  const bool zh = ui_lang_is_zh();
  info_dialog(zh ? "Quillmere · 自动重启失败" : "Quillmere · Automatic restart failed",
              zh ? "壁纸需要重启,但新的进程没能启动:" + why + "\n\n程序会继续运行。如果壁纸不正常,请从托盘退出后重新打开。"
                 : "The wallpaper needed a restart, but the new process could not be started: " + why +
                       "\n\nThe app keeps running. If the wallpaper looks wrong, quit from the tray and open it again.");
}

// Starts the successor and ends this process; returns only when the successor could not be started.
void respawn() {
  if (g_respawning.exchange(true)) {
    base::clock::sleep_ms(kRestartExitPauseMs);
    platform::process::exit_process(0);
  }
  attach_log("self_restart action=respawn reason=window_destroyed");
  record_self_restart();
  if (std::function<void()> hook = take_pre_restart_hook()) hook();

  auto exe = platform::process::current_exe_path();
  if (!exe) {
    stay_after_failed_spawn(exe.error().text());
    return;
  }
  std::vector<std::string> args = process_args();
  if (!args.empty()) args.erase(args.begin());
  // The arguments go over as a list: the platform quotes each one as a whole, so none can split into
  // several or add switches of its own. The gate goes with the successor, so a launch at any moment of
  // the hand-over meets it held.
  if (auto started = spawn_successor(*exe, args); !started) {
    stay_after_failed_spawn(started.error().text());
    return;
  }
  base::clock::sleep_ms(kRestartExitPauseMs);
  flush_attach_log_queue();
  platform::process::exit_process(0);
}

}  // namespace

void wait_while_refusal_box_up() {
  std::unique_lock lk(g_refusal_mu);
  g_refusal_cv.wait(lk, [] { return !g_refusal_box_up; });
}

void close_app(std::string_view what) {
  attach_log(std::string(what) + " action=close");
  if (auto app = shell_app()) {
    if (auto window = wallpaper_hwnd(*app)) {
      teardown(*window);
      return;
    }
  }
  exit_process_now(0, std::string(what) + " action=exit");
}

std::optional<fs::path> self_restart_log_path() {
  std::optional<fs::path> file = log_path();
  // Without a log file the record lives beside the log's fallback file, so a crash loop is still counted.
  if (!file) file = fallback_log_path();
  file->replace_filename(kSelfRestartLogName);
  return file;
}

std::vector<std::uint64_t> parse_restart_record(std::string_view text) {
  std::vector<std::uint64_t> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view piece = base::text::trim_ws(text.substr(0, end));
    if (auto entry = parse_entry(piece)) out.push_back(*entry);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::size_t count_recent_restarts(const std::vector<std::uint64_t>& times, std::uint64_t now) {
  std::size_t count = 0;
  for (const std::uint64_t t : times) {
    const std::uint64_t age = t > now ? 0 : now - t;
    if (age < kRestartRecentSecs) ++count;
  }
  return count;
}

void record_self_restart() {
  const std::uint64_t now = unix_seconds();
  {
    std::lock_guard lk(g_memory_mu);
    g_memory_restarts.push_back(now);
  }
  const std::optional<fs::path> path = self_restart_log_path();
  if (!path) return;
  std::vector<std::uint64_t> times = read_record(*path);
  times.push_back(now);
  (void)base::fs::create_dir_all(path->parent_path());
  const std::size_t drop = times.size() > kRestartRecordKept ? times.size() - kRestartRecordKept : 0;
  std::string text;
  for (std::size_t i = drop; i < times.size(); ++i) {
    text += std::to_string(times[i]);
    text += '\n';
  }
  (void)base::fs::write_file(*path, text);
}

RestartRefusalText restart_refusal_text(bool zh, std::size_t count, std::string_view log_path_text,
                                        const std::optional<std::string>& copy) {
  RestartRefusalText out;
  std::string hint;
  if (zh) {
    out.caption = "Quillmere · 壁纸反复出问题,已停止自动重试";
    hint = copy ? "现场日志我已经复制了一份到这里,直接把它拖进聊天窗口发给我们即可:\n" + *copy + "\n\n(原始日志:" +
                      std::string(log_path_text) + ")"
                : "麻烦把这个文件发给我们,一眼就能定位:\n" + std::string(log_path_text);
    out.body = fmt::format(
                   "壁纸在 {} 秒内连续出问题 {} 次(每次都被自动重建过一次,所以才会反复闪),这次我**停止自动重试了**,"
                   "程序也会关掉 —— 再重启下去只会一直闪。",
                   kWindowInTexts, count) +
               "\n\n"
               "常见原因:显卡驱动异常 / WebView2 运行时损坏 / 系统正在更新。\n"
               "你可以试:① 更新显卡驱动;② 重启电脑;③ 重新打开一次(隔半分钟再开就会重新尝试)。\n"
               "\n"
               "—— 你的桌面图标没有受影响,桌面已经恢复原样。\n"
               "\n" +
               hint;
  } else {
    out.caption = "Quillmere · Wallpaper kept failing; automatic retries stopped";
    hint = copy ? "I've copied the log here — just drag it into the chat and send it to us:\n" + *copy +
                      "\n\n(Original log: " + std::string(log_path_text) + ")"
                : "Please send us this file; it points straight at the problem:\n" + std::string(log_path_text);
    out.body = fmt::format(
                   "The wallpaper failed {} times within {} seconds (each time it was rebuilt automatically, which "
                   "is why it kept flashing). This time I **stopped the automatic retries**, and the app will close "
                   "— restarting again would only keep flashing.",
                   count, kWindowInTexts) +
               "\n\n"
               "Common causes: a graphics driver problem / a damaged WebView2 runtime / Windows updating.\n"
               "Things to try: 1) update your graphics driver; 2) restart your PC; 3) open the app again (after "
               "half a minute it will try again).\n"
               "\n"
               "— Your desktop icons are unaffected; the desktop has been restored to normal.\n"
               "\n" +
               hint;
  }
  return out;
}

SelfRestart self_restart() {
  if (shutting_down()) {
    attach_log("self_restart skipped reason=shutting_down");
    return SelfRestart::Refused;
  }
  const std::uint64_t now = unix_seconds();
  std::size_t count = count_in_memory(now);
  if (const std::optional<fs::path> path = self_restart_log_path()) {
    count = std::max(count, count_recent_restarts(read_record(*path), now));
  }
  if (count <= kRestartAllowed) {
    respawn();  // returns only when the successor could not be started
    return SelfRestart::Stayed;
  }

  attach_log(fmt::format("重启自身:**拒绝** —— 最近 {} 秒内已经自重启 {} 次(阈值 {})⇒ 停下来,不再无限重启",
                         kWindowInTexts, count, kThresholdInTexts));
  {
    std::lock_guard lk(g_refusal_mu);
    if (g_storm_dialog_shown.exchange(true)) return SelfRestart::Refused;
    g_refusal_box_up = true;
  }
  show_refusal(count);
  {
    std::unique_lock lk(g_refusal_mu);
    g_refusal_box_up = false;
    g_refusal_cv.notify_all_and_unlock(lk);
  }
  // The refusal box says the app will close, so it does.
  close_app("self_restart refused");
  return SelfRestart::Refused;
}

void reset_self_restart_for_testing() {
  {
    std::lock_guard lk(g_refusal_mu);
    g_refusal_box_up = false;
  }
  g_storm_dialog_shown.store(false);
  g_respawning.store(false);
  g_spawn_failure_shown.store(false);
  std::lock_guard lk(g_memory_mu);
  g_memory_restarts.clear();
}

}  // namespace app
