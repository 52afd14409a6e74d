/*
 * Turns a WebView2 ProcessFailed event into log text and a reload decision.
 * process_failed_kind_name maps the kind number to a label, and process_failed_details builds one
 * line from whichever optional fields of the second and third argument versions could be read.
 * process_failure_kills_page picks out the three render-process kinds. The functions share no
 * state and can be called in any order.
 */
#include "host/process_failure.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"

namespace host {

namespace wv = platform::webview;

namespace {

// Any value not listed here, such as a reason added by a newer runtime, still yields a token
// ("unknown"), so the details line always has a word after "reason=".
std::string_view reason_name(std::int32_t reason) {
  switch (reason) {
    case wv::kReasonUnexpected: return "unexpected";
    case wv::kReasonUnresponsive: return "unresponsive";
    case wv::kReasonTerminated: return "terminated";
    case wv::kReasonCrashed: return "crashed";
    case wv::kReasonLaunchFailed: return "launch_failed";
    case wv::kReasonOutOfMemory: return "out_of_memory";
    case wv::kReasonProfileDeleted: return "profile_deleted";
    default: return "unknown";
  }
}

// A text WebView2 returned: undecodable UTF-16 counts as empty.
std::string decoded_trimmed(const std::u16string& text) {
  // When the UTF-16 fails to decode, the piece is still written with an empty value, e.g. "proc="
  // followed by the separating space.
  const std::optional<std::string> utf8 = base::text::utf16_to_utf8(text);
  return utf8 ? std::string(base::text::trim_ws(*utf8)) : std::string();
}

}  // namespace

std::string_view process_failed_kind_name(std::int32_t kind) {
  switch (kind) {
    case wv::kKindBrowserProcessExited: return "browser_process_exited (controller_dead)";
    case wv::kKindRenderProcessExited: return "渲染进程退出";
    case wv::kKindRenderProcessUnresponsive: return "渲染进程卡死";
    case wv::kKindFrameRenderProcessExited: return "子框架渲染进程退出";
    case wv::kKindUtilityProcessExited: return "工具进程退出";
    case wv::kKindSandboxHelperProcessExited: return "沙箱助手进程退出";
    case wv::kKindGpuProcessExited: return "GPU 进程退出(缩放比例打架就是这个症状)";
    case wv::kKindPpapiPluginProcessExited: return "PPAPI 插件进程退出";
    case wv::kKindPpapiBrokerProcessExited: return "PPAPI 代理进程退出";
    case wv::kKindUnknownProcessExited: return "未知进程退出";
    default: return "读不到 kind";
  }
}

std::string process_failed_details(const wv::ProcessFailedArgs& args) {
  // The third version is not looked at here, even when it is offered, because the module path is
  // only read alongside the second version's fields.
  if (!args.v2) return "reason=unavailable";
  const wv::ProcessFailedArgs2& v2 = *args.v2;
  std::string out;
  if (v2.reason) out += "reason=" + std::string(reason_name(*v2.reason)) + " ";
  if (v2.exit_code) {
    // The same code is printed twice, once as signed decimal and once as unsigned hex, e.g. -1
    // gives "exit_code=-1/0xFFFFFFFF".
    out += fmt::format("exit_code={}/0x{:X} ", *v2.exit_code, static_cast<std::uint32_t>(*v2.exit_code));
  }
  // Both levels must hold a value: the outer one means the field could be read, and the inner one
  // means the runtime gave a text.
  if (v2.process_description && *v2.process_description) {
    out += "proc=" + decoded_trimmed(**v2.process_description) + " ";
  }
  if (args.v3 && args.v3->failure_source_module_path && *args.v3->failure_source_module_path) {
    out += "module=" + decoded_trimmed(**args.v3->failure_source_module_path) + " ";
  }
  // Each piece ends with a space, and trimming removes the last one, so "reason=crashed " becomes
  // "reason=crashed". An empty result means no field was readable, and then the fixed text is
  // used.
  const std::string_view trimmed = base::text::trim_ws(out);
  return trimmed.empty() ? "reason=unavailable" : std::string(trimmed);
}

// Every other kind, including unknown numbers, answers false, so it never leads to a reload.
bool process_failure_kills_page(std::int32_t kind) {
  return kind == wv::kKindRenderProcessExited || kind == wv::kKindRenderProcessUnresponsive ||
         kind == wv::kKindFrameRenderProcessExited;
}

}  // namespace host
