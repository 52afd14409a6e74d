// Web views on Windows: this build has no WebView2 binding yet, so every call fails at once with the
// runtime-unavailable answer and no completion ever runs.
#include "platform/webview.h"

#include "platform/win32/webview_runtime.h"

namespace platform::webview {
namespace {

// Sets the thread's last error to the runtime-unavailable code before building the error, so
// get_last_error read afterwards matches the returned SysError. The std::unexpected converts into
// every SysResult<T> below, whatever T is.
std::unexpected<SysError> unavailable(std::string_view call) {
  set_last_error(win32::kHrWebViewRuntimeUnavailable);
  return std::unexpected(
      SysError{std::string(call), win32::kHrWebViewRuntimeUnavailable, std::string(win32::kWebViewRuntimeUnavailable)});
}

}  // namespace

SysResult<void> create_environment_with_options(std::string_view, std::string_view, const EnvironmentOptions&,
                                                EnvironmentCompletedHandler) {
  // Unlike every other entry point here, this one reports the WebView2 export's own name rather
  // than ours. The by-value completion handler is just destroyed when the call returns.
  return unavailable("CreateCoreWebView2EnvironmentWithOptions");
}
// Every accessor fails the same way whatever environment, controller or web view it gets, so no
// argument is ever read or checked.
SysResult<std::string> browser_version(const Environment&) { return unavailable("browser_version"); }
// None of the query functions here ever yields an Environment10, Controller2, Controller3 or
// WebView3. The functions taking those types still answer the same error if they are reached.
SysResult<Environment10> query_environment10(const Environment&) { return unavailable("query_environment10"); }
SysResult<ControllerOptions> create_controller_options(const Environment10&) {
  return unavailable("create_controller_options");
}
SysResult<void> set_profile_name(const ControllerOptions&, std::string_view) { return unavailable("set_profile_name"); }
SysResult<void> set_in_private(const ControllerOptions&, bool) { return unavailable("set_in_private"); }
// The controller completion handler is dropped without being called, so a caller waiting on it
// must treat this error return as the end of the attempt.
SysResult<void> create_controller(const Environment&, Hwnd, ControllerCompletedHandler) {
  return unavailable("create_controller");
}
SysResult<void> create_controller_with_options(const Environment10&, Hwnd, const ControllerOptions&,
                                               ControllerCompletedHandler) {
  return unavailable("create_controller_with_options");
}
SysResult<bool> is_visible(const Controller&) { return unavailable("is_visible"); }
SysResult<void> set_visible(const Controller&, bool) { return unavailable("set_visible"); }
SysResult<Rect> bounds(const Controller&) { return unavailable("bounds"); }
SysResult<void> set_bounds(const Controller&, Rect) { return unavailable("set_bounds"); }
SysResult<void> close(const Controller&) { return unavailable("close"); }
SysResult<WebView> core_webview(const Controller&) { return unavailable("core_webview"); }
SysResult<Controller2> query_controller2(const Controller&) { return unavailable("query_controller2"); }
SysResult<void> set_default_background_color(const Controller2&, Color) {
  return unavailable("set_default_background_color");
}
SysResult<Controller3> query_controller3(const Controller&) { return unavailable("query_controller3"); }
SysResult<double> rasterization_scale(const Controller3&) { return unavailable("rasterization_scale"); }
SysResult<void> set_rasterization_scale(const Controller3&, double) { return unavailable("set_rasterization_scale"); }
SysResult<void> set_should_detect_monitor_scale_changes(const Controller3&, bool) {
  return unavailable("set_should_detect_monitor_scale_changes");
}
SysResult<Settings> settings(const WebView&) { return unavailable("settings"); }
SysResult<bool> is_web_message_enabled(const Settings&) { return unavailable("is_web_message_enabled"); }
SysResult<void> set_web_message_enabled(const Settings&, bool) { return unavailable("set_web_message_enabled"); }
// The URL is ignored; nothing is loaded.
SysResult<void> navigate(const WebView&, std::string_view) { return unavailable("navigate"); }
SysResult<void> reload(const WebView&) { return unavailable("reload"); }
SysResult<std::string> source(const WebView&) { return unavailable("source"); }
SysResult<void> execute_script(const WebView&, std::string_view, ExecuteScriptCompletedHandler) {
  return unavailable("execute_script");
}
// A null shared script becomes an empty view instead of being dereferenced. The call then reaches
// the string_view overload, so its error is also named execute_script.
SysResult<void> execute_script(const WebView& webview, SharedScriptText script, ExecuteScriptCompletedHandler handler) {
  return execute_script(webview, script ? std::string_view(*script) : std::string_view(), std::move(handler));
}
SysResult<void> add_script_on_document_created(const WebView&, std::string_view, AddScriptCompletedHandler) {
  return unavailable("add_script_on_document_created");
}
// Both message posts drop their payload, JSON or plain string alike.
SysResult<void> post_web_message_as_json(const WebView&, std::string_view) {
  return unavailable("post_web_message_as_json");
}
SysResult<void> post_web_message_as_string(const WebView&, std::string_view) {
  return unavailable("post_web_message_as_string");
}
SysResult<WebView3> query_webview3(const WebView&) { return unavailable("query_webview3"); }
SysResult<void> set_virtual_host_name_to_folder_mapping(const WebView3&, std::string_view, std::string_view,
                                                        HostResourceAccess) {
  return unavailable("set_virtual_host_name_to_folder_mapping");
}
// Registrations yield no EventToken and never store the handler, so remove_event_handler has
// nothing to undo and fails the same way.
SysResult<EventToken> add_navigation_starting(const WebView&, NavigationStartingHandler) {
  return unavailable("add_navigation_starting");
}
SysResult<EventToken> add_navigation_completed(const WebView&, NavigationCompletedHandler) {
  return unavailable("add_navigation_completed");
}
SysResult<EventToken> add_web_message_received(const WebView&, WebMessageReceivedHandler) {
  return unavailable("add_web_message_received");
}
SysResult<EventToken> add_process_failed(const WebView&, ProcessFailedHandler) {
  return unavailable("add_process_failed");
}
SysResult<EventToken> add_new_window_requested(const WebView&, NewWindowRequestedHandler) {
  return unavailable("add_new_window_requested");
}
SysResult<void> remove_event_handler(const WebView&, EventToken) { return unavailable("remove_event_handler"); }
// The DevTools method name and its parameter text are both ignored, and the completion handler is
// destroyed without running.
SysResult<void> call_devtools_protocol_method(const WebView&, std::string_view, std::string_view,
                                              DevToolsMethodCompletedHandler) {
  return unavailable("call_devtools_protocol_method");
}
SysResult<EventToken> add_devtools_protocol_event_received(const WebView&, std::string_view,
                                                           DevToolsEventReceivedHandler) {
  return unavailable("add_devtools_protocol_event_received");
}

}  // namespace platform::webview
