/*
 * Drives one update from the server check to the started installer. check_and_install_update
 * builds and validates the updater, applies a "--update-url=" override, asks the server, asks the
 * user, downloads with progress, waits for open panels, runs the organizer gate and the
 * retired-note export, installs and ends the process. Each replaceable step goes through
 * UpdateServices, which is copied once under a mutex at the start, so later changes do not affect
 * a running check. The atomic g_busy lets only one check run at a time across run_check_once, the
 * automatic thread and start_manual_update_check, and a scope guard clears it in each. Panels
 * "settings" and "editor" hear each phase as a page script.
 */
#include "update/update_check.h"

#include <atomic>
#include <mutex>

#include "core/attach_log.h"
#include "core/data_dir.h"
#include "core/info_dialog.h"
#include "core/redact.h"
#include "core/ui_lang.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"
#include "organizer/restore.h"
#include "platform/dialog.h"
#include "platform/process.h"
#include "platform/window.h"
#include "stores/retired_notes.h"

namespace update {
namespace {

namespace fw = platform::framework;

constexpr std::string_view kDeferredFile = "update-deferred.txt";
constexpr std::string_view kUrlSwitch = "--update-url=";
// 360 polls of 5,000 ms cap the wait for open panels at 1,800,000 ms (30 minutes); after that the
// install goes ahead with panels still open.
constexpr std::int64_t kPanelPollMs = 5'000;
constexpr int kPanelPollLimit = 360;
constexpr std::int64_t kAutoFirstDelayMs = 30'000;
// 43,200,000 ms is 12 hours, the pause after a completed round. 1,800,000 ms is 30 minutes, the
// pause after a failure or a busy round.
constexpr std::int64_t kAutoOkDelayMs = 43'200'000;
constexpr std::int64_t kAutoRetryDelayMs = 1'800'000;
// 1,048,576 = 1024 × 1024 bytes. Progress steps and logged sizes are whole MiB, rounded down.
constexpr std::uint64_t kMib = 1'048'576;

// Taken with exchange, so the test and the set happen in one atomic step and two threads cannot
// both see it clear.
std::atomic<bool> g_busy{false};

std::mutex& services_mu() {
  static std::mutex mu;
  return mu;
}
// The services live in this function-local static, guarded by services_mu. Readers get a copy
// through services(), so they never touch the cell while set_update_services writes it.
UpdateServices& services_cell() {
  static UpdateServices s;
  return s;
}
UpdateServices services() {
  std::lock_guard<std::mutex> lk(services_mu());
  return services_cell();
}

// Chooses by the interface language at the moment of the call, not once at start.
std::string lang(std::string_view zh, std::string_view en) { return std::string(app::ui_lang_is_zh() ? zh : en); }

std::string check_caption() { return lang("Quillmere · 检查更新", "Quillmere · Check for Updates"); }

void send_phase(const fw::App& app, const UpdateServices& s, std::string_view script) {
  if (s.eval_in_panels) {
    s.eval_in_panels(script);
    return;
  }
  // With no hook, the script goes to whichever of the two windows exists now. Eval results are
  // ignored, so a closed or failing panel never stops the check.
  for (std::string_view label : {"settings", "editor"}) {
    if (auto w = fw::get_window(app, label)) (void)fw::eval(*w, script);
  }
}

bool panel_open(const fw::App& app, const UpdateServices& s, std::string_view label) {
  return s.panel_open ? s.panel_open(label) : framework_panel_open(app, label);
}

base::Result<Updater> make_updater(const fw::App& app, const UpdateServices& s) {
  return s.make_updater ? s.make_updater(app) : framework_updater(app);
}

// The declined version: the file's bytes when they are valid UTF-8; anything unreadable is no version.
std::optional<std::string> read_deferred(const std::filesystem::path& data_dir) {
  // The read is capped at 1 << 16 = 65,536 bytes.
  auto bytes = base::fs::read_file_capped(data_dir / kDeferredFile, 1 << 16);
  if (!bytes || !base::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Notes that are only whitespace count as absent, so the fallback sentence is shown instead.
bool has_visible_text(std::string_view notes) { return !base::text::trim_ws(notes).empty(); }

// Blocks while "editor" or "settings" is open, at most 360 sleeps of 5 s.
void wait_for_panels(const fw::App& app, const UpdateServices& s) {
  for (int sleeps = 0; sleeps < kPanelPollLimit; ++sleeps) {
    // Returns as soon as neither panel is visible. After the last sleep it returns even if a panel
    // is still open.
    if (!panel_open(app, s, "editor") && !panel_open(app, s, "settings")) return;
    base::clock::sleep_ms(kPanelPollMs);
  }
}

// The hook replaces the real exit entirely, so with a hook set, check_and_install_update goes on
// to return normally.
void end_process(const UpdateServices& s, int code) {
  if (s.exit_process) {
    s.exit_process(code);
    return;
  }
  platform::process::exit_process(code);
}

}  // namespace

void set_update_services(UpdateServices s) {
  std::lock_guard<std::mutex> lk(services_mu());
  services_cell() = std::move(s);
}

UpdateServices update_services() { return services(); }

bool framework_panel_open(const fw::App& app, std::string_view label) {
  const auto w = fw::get_window(app, label);
  if (!w) return false;
  // A window that exists but has no native handle, or is hidden, counts as closed.
  const auto hwnd = fw::native_handle(*w);
  return hwnd && platform::is_window_visible(*hwnd);
}

base::Result<Updater> framework_updater(const fw::App& app) {
  auto settings = fw::updater_settings(app);
  if (!settings) return base::err(settings.error());
  return updater_from_settings(*settings, fw::identity(app).version);
}

void update_log(std::string_view text) { app::attach_log("update " + std::string(text)); }

std::string install_failed_text(std::string_view error) {
  return (app::ui_lang_is_zh() ? "安装失败:" : "Install failed: ") + std::string(error);
}

// Every value enters a page script only as a string literal: a version comes from the update server.
std::string phase_latest_script(std::string_view running_version) {
  // The "window.__yibUpd&&" guard makes the script do nothing on a page that has not defined the
  // function.
  return "window.__yibUpd&&window.__yibUpd({phase:'latest',version:" + base::text::js_string_literal(running_version) +
         "});0";
}
std::string phase_found_script(std::string_view version) {
  return "window.__yibUpd&&window.__yibUpd({phase:'found',version:" + base::text::js_string_literal(version) + "});0";
}
std::string phase_downloading_script(std::string_view version) {
  return "window.__yibUpd&&window.__yibUpd({phase:'downloading',version:" + base::text::js_string_literal(version) +
         "});0";
}
std::string phase_progress_script(std::uint64_t percent, std::uint64_t done, std::uint64_t total) {
  // Only digits from to_string enter this script, so no value here needs quoting.
  return "window.__yibUpd&&window.__yibUpd({phase:'downloading',percent:" + std::to_string(percent) +
         ",done:" + std::to_string(done) + ",total:" + std::to_string(total) + "});0";
}
std::string phase_installing_script() { return "window.__yibUpd&&window.__yibUpd({phase:'installing'});0"; }
std::string phase_error_script(std::string_view message) {
  return "window.__yibUpd&&window.__yibUpd({phase:'error',message:" + base::text::js_string_literal(message) +
         "});0";
}

std::optional<ProgressReport> progress_step(DownloadProgressState& state, std::uint64_t chunk_len,
                                            std::optional<std::uint64_t> total) {
  state.received += chunk_len;
  // An announced total replaces the one held; a chunk without one keeps the earlier total.
  if (total) state.total = total;
  const std::uint64_t mib = state.received / kMib;
  // Example: a chunk taking received from 4.9 to 5.2 MiB gives mib 5 and is reported; a later
  // chunk still in MiB 5 is suppressed, and MiB 6 to 9 never report. The first small chunk gives
  // mib 0, which is reported because last_reported_mib starts at UINT64_MAX. A chunk jumping from
  // 4 to 11 MiB skips both the 5 and the 10 step.
  if (mib % 5 != 0 || mib == state.last_reported_mib) return std::nullopt;
  state.last_reported_mib = mib;
  // last_reported_mib has already moved, so a step passed while the total was unknown is never
  // reported later.
  if (!state.total) return std::nullopt;
  ProgressReport r;
  r.mib = mib;
  r.total = *state.total;
  r.total_mib = r.total / kMib;
  r.done = state.received;
  if (r.total != 0) {
    std::uint64_t product = 0;
    // The product received × 100 saturates instead of wrapping. Example: 52,428,800 of 104,857,600
    // bytes gives 5,242,880,000 / 104,857,600 = 50. The min holds percent at 100 if received ever
    // exceeds total, and a total of 0 leaves it at 0.
    if (__builtin_mul_overflow(state.received, std::uint64_t{100}, &product)) product = UINT64_MAX;
    r.percent = std::min<std::uint64_t>(product / r.total, 100);
  }
  return r;
}

base::Result<void> check_and_install_update(const fw::App& app, bool interactive) {
  const UpdateServices s = services();

  auto built = make_updater(app, s);
  std::optional<std::string> build_error;
  // A build failure is held rather than returned, so a malformed "--update-url=" is still reported
  // first. Updater{} only fills the variable.
  if (!built) build_error = built.error();
  Updater updater = built ? std::move(*built) : Updater{};

  // Only the first "--update-url=" argument counts because of the break. A malformed one fails the
  // check even when the updater was built.
  for (const auto& arg : platform::process::args()) {
    if (!arg.starts_with(kUrlSwitch)) continue;
    auto url = parse_absolute_url(std::string_view(arg).substr(kUrlSwitch.size()));
    if (!url) return base::err("--update-url 不是合法 URL:" + url.error());
    // The address may carry a user name, a password or a token in its query: never logged in the clear.
    update_log("manifest_url overridden_by=--update-url url=" + app::redact_text(*url));
    if (auto ok = set_endpoint(updater, *url); !ok) return base::err("--update-url 不被接受:" + app::redact_text(ok.error()));
    break;
  }

  // An override always leaves one endpoint, so this quiet skip happens only when neither the
  // settings nor the argument gave one.
  if (!build_error && updater.endpoints.empty() && !interactive) {
    // Nothing to ask (the simulated platform has no endpoint of its own): no network, no error phase.
    update_log("auto_check skipped reason=no_endpoint (--update-url= sets one)");
    return {};
  }
  if (!build_error) {
    // finish_updater runs only on a built updater. Its refusal (no endpoint, non-HTTPS endpoint,
    // no key, bad running version) is reported with the same prefix as a build failure.
    if (auto ok = finish_updater(updater); !ok) build_error = ok.error();
  }
  if (build_error) return base::err(lang("拿不到 updater:", "Could not get the updater: ") + *build_error);

  const std::string current = updater.current_version;
  auto checked = check_for_update(updater);
  if (!checked) return base::err(lang("检查失败:", "Update check failed: ") + checked.error());

  // An empty optional means the server's version is not newer. The panels always hear "latest",
  // but only a manual check shows a box.
  if (!*checked) {
    update_log("latest current=" + current + " action=none");
    send_phase(app, s, phase_latest_script(current));
    if (interactive) app::info_dialog(check_caption(), lang("当前已经是最新版：", "Already on the latest version: ") + current);
    return {};
  }
  const UpdateRecord record = std::move(**checked);
  const std::string& v = record.version;
  update_log("found version=" + v + " current=" + current);
  send_phase(app, s, phase_found_script(v));

  auto data_dir = app::ensure_data_dir();
  if (!data_dir) return base::err(data_dir.error());
  const auto deferred = read_deferred(*data_dir);
  // A declined version silences only automatic checks, and a manual check asks again. Any other
  // version differs from the stored text, so it is asked about anew.
  if (!interactive && deferred && *deferred == v) {
    update_log("deferred version=" + v + " action=none");
    return {};
  }

  const std::string notes = record.body && has_visible_text(*record.body)
                                ? *record.body
                                : lang("此版本未提供更新说明。", "No release notes were provided.");
  const std::string question =
      app::ui_lang_is_zh()
          ? "发现新版本 " + v + "（当前 " + current + "）\n\n更新内容：\n" + notes +
                "\n\n是否立即更新？\n选择“是”：下载并安装，完成后重启。\n选择“否”：暂不更新，本版本不再自动提醒。"
          : "Version " + v + " is available (current " + current + ").\n\nWhat's new:\n" + notes +
                "\n\nUpdate now?\nYes: download, install and restart.\nNo: later; do not remind me automatically for "
                "this version.";
  // kMbDefButton2 makes No the default button, so pressing Enter declines. The null owner leaves
  // the box without a parent window.
  const auto answer =
      platform::message_box(platform::Hwnd{}, question, lang("Quillmere · 发现新版本", "Quillmere · Update available"),
                            platform::kMbYesNo | platform::kMbIconInformation | platform::kMbDefButton2 |
                                platform::kMbSetForeground);
  if (!answer) {
    // A box that could not be shown is no answer: the version is not silenced.
    return base::err(lang("没能询问是否更新:", "Could not ask about the update: ") + answer.error().text());
  }
  // Any answer other than Yes stores v, replacing whichever version was declined before.
  if (*answer != platform::kIdYes) {
    // Written through a temporary: a failed write leaves the earlier choice as it was.
    if (auto w = base::fs::write_document(*data_dir / kDeferredFile, v); !w) {
      return base::err("Could not save update choice: " + w.error().io.message);
    }
    update_log("deferred version=" + v + " by=user");
    return {};
  }

  send_phase(app, s, phase_downloading_script(v));
  DownloadProgressState progress;
  // Called once per received chunk. It logs and sends a panel script only when progress_step
  // answers a report, which is at most once per 5 MiB step.
  auto bytes = download_update(updater, record, [&](std::size_t len, std::optional<std::uint64_t> total) {
    const auto report = progress_step(progress, len, total);
    if (!report) return;
    update_log("downloading " + std::to_string(report->mib) + "/" + std::to_string(report->total_mib) + " MB");
    send_phase(app, s, phase_progress_script(report->percent, report->done, report->total));
  });
  if (!bytes) return base::err(lang("下载失败:", "Download failed: ") + bytes.error());
  update_log("downloaded " + std::to_string(bytes->size() / kMib) + " MB action=install");

  // The installing phase is announced only after the editor and settings are closed or the
  // 30-minute limit has passed.
  wait_for_panels(app, s);
  send_phase(app, s, phase_installing_script());
  update_log("installing " + v + " then_exit installer_relaunch=1");

  // The gate and the export run only after a complete, verified download. Either one's error text
  // stops the install while the process keeps running.
  if (auto gate = s.organizer_update_gate ? s.organizer_update_gate() : organizer::organizer_update_gate(); !gate) {
    return base::err(gate.error());
  }
  if (s.export_retired_note) {
    if (auto note = s.export_retired_note(); !note) return base::err(note.error());
  } else if (auto note = stores::export_retired_note(*data_dir); !note) {
    return base::err(note.error());
  }

  // A failed install returns before the wallpaper teardown and the exit, so the application stays
  // up.
  if (auto installed = install_update(updater, record, *bytes); !installed) {
    return base::err(install_failed_text(installed.error()));
  }
  // The teardown runs only when both hooks are set and a wallpaper handle is known.
  if (s.wallpaper_hwnd && s.teardown) {
    if (const auto hwnd = s.wallpaper_hwnd()) s.teardown(*hwnd);
  }
  end_process(s, 0);
  // Reached only when an exit_process hook returns.
  return {};
}

namespace {

enum class CheckRun { Done, Busy };

// One check under the busy flag; Busy when another check holds it (logged "busy skip=1").
base::Result<CheckRun> run_check_once(const fw::App& app, bool interactive) {
  // exchange returns the previous value, so true means another check holds the flag. Busy is a
  // success result, not an error.
  if (g_busy.exchange(true)) {
    update_log("busy skip=1");
    return CheckRun::Busy;
  }
  // The guard's destructor clears the flag on every return, including the error return.
  struct Clear {
    ~Clear() { g_busy.store(false); }
  } clear;
  if (auto done = check_and_install_update(app, interactive); !done) return base::err(std::move(done.error()));
  return CheckRun::Done;
}

void show_busy_box() {
  app::info_dialog(check_caption(),
                   lang("已经在检查了,请稍等几秒。\n\n结果出来会再弹一次窗。",
                        "A check is already running. Give it a few seconds.\n\nYou'll get another popup when it "
                        "finishes."));
}

// A failure text that already names the failed check loses that name in the box, which names it itself.
std::string without_check_prefix(const std::string& failure) {
  // Example: "Update check failed: timeout" is shown as "timeout" after the box's own "Update
  // check failed: ". Other prefixes, such as the updater or download ones, stay in the text.
  for (std::string_view prefix : {std::string_view("Update check failed: "), std::string_view("检查失败:")}) {
    if (failure.starts_with(prefix)) return failure.substr(prefix.size());
  }
  return failure;
}

void report_manual_failure(const fw::App& app, const std::string& f) {
  update_log("手动检查:" + f);
  send_phase(app, services(), phase_error_script(f));
  const std::string shown = without_check_prefix(f);
  app::info_dialog(check_caption(),
                   app::ui_lang_is_zh()
                       ? "检查更新失败:" + shown +
                             "\n\n下一步:\n· 过一会儿再从托盘点一次「检查更新」\n· 一直不行,就把 "
                             "%USERPROFILE%\\.quillmere\\attach.log 发给我们"
                       : "Update check failed: " + shown +
                             "\n\nWhat to try next:\n· Click “Check for Updates” on the tray menu again in a little "
                             "while\n· If it keeps failing, send us %USERPROFILE%\\.quillmere\\attach.log");
}

}  // namespace

base::Result<void> run_update_check(const fw::App& app, bool interactive) {
  auto run = run_check_once(app, interactive);
  if (!run) return base::err(std::move(run.error()));
  // A busy automatic round shows nothing; only an interactive one gets the "already running" box.
  if (*run == CheckRun::Busy && interactive) show_busy_box();
  return {};
}

void manual_update_check_thread(const fw::App& app) {
  auto result = run_update_check(app, true);
  if (!result) report_manual_failure(app, result.error());
}

void auto_update_check_thread(const fw::App& app) {
  base::clock::sleep_ms(kAutoFirstDelayMs);
  while (true) {
    auto run = run_check_once(app, false);
    // Done covers every successful return: no endpoint, already latest, deferred or declined. An
    // install that starts ends the process and never returns here.
    if (run && *run == CheckRun::Done) {
      base::clock::sleep_ms(kAutoOkDelayMs);
      continue;
    }
    if (run) {
      // Another check held the flag: this round did not happen, so it is tried again soon, not in 12 hours.
      base::clock::sleep_ms(kAutoRetryDelayMs);
      continue;
    }
    update_log("自动检查:" + run.error() + "(30 分钟后再试)");
    send_phase(app, services(), phase_error_script(run.error()));
    base::clock::sleep_ms(kAutoRetryDelayMs);
  }
}

bool start_manual_update_check(const fw::App& app) {
  // One check at a time and one thread for it: a request while one runs starts nothing and shows nothing.
  if (g_busy.exchange(true)) {
    update_log("busy skip=1");
    return false;
  }
  // app is captured by copy. The flag taken above is released by this thread's guard, and it calls
  // check_and_install_update directly because run_check_once would see the flag set and answer
  // Busy.
  base::spawn_detached("update-check", [app] {
    // The flag covers the failure box too, so a page asking in a row meets at most that one box.
    struct Clear {
      ~Clear() { g_busy.store(false); }
    } clear;
    if (auto result = check_and_install_update(app, true); !result) report_manual_failure(app, result.error());
  });
  return true;
}

void reset_update_check_for_testing() {
  set_update_services({});
  g_busy.store(false);
}

}  // namespace update
