// Process entry of Quillmere's native host on Windows. This build has no WebView2 binding yet: the host's
// start fails with the runtime-unavailable error (its attach log lines name it), and once the framework's
// set-up is done (single-instance gate taken, tray icon made) the program logs the error, shows it once in
// an error box and ends with code 1.
#include <windows.h>

#include <string>

#include "app/entry.h"
#include "app/wiring.h"
#include "base/fatal.h"
#include "core/attach_log.h"
#include "core/ui_lang.h"
#include "platform/dialog.h"
#include "platform/framework.h"
#include "platform/process.h"
#include "platform/win32/webview_runtime.h"

namespace {

constexpr int kRuntimeMissingExitCode = 1;

void report_missing_runtime(const platform::framework::App& app) {
  const std::string_view reason = platform::win32::kWebViewRuntimeUnavailable;
  app::attach_log("error webview_runtime_unavailable err=" + std::string(reason));
  const std::string text =
      app::ui_lang_is_zh()
          ? "Quillmere 无法显示鱼池：" + std::string(reason) + "。\n\n这一版 Windows 程序还不能运行网页视图，即将退出。"
          : "Quillmere cannot show its pond: " + std::string(reason) +
                ".\n\nThis Windows build cannot run web views yet and will now exit.";
  (void)platform::message_box(platform::Hwnd{}, text, "Quillmere",
                              platform::kMbOk | platform::kMbIconError | platform::kMbSetForeground);
  platform::framework::exit(app, kRuntimeMissingExitCode);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The arguments come from the command line itself (UTF-16), not from the C runtime's ANSI copy.
  platform::process::set_args_for_process(0, nullptr);
  app::EntryServices services = app::default_entry_services();
  services.after_setup = &report_missing_runtime;
  int code = 0;
  if (!base::run_guarded("main", [&] { code = app::run_entry(platform::process::args(), std::move(services)); })) {
    code = 101;
  }
  platform::process::exit_process(code);
}
