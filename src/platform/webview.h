// Web views: the Microsoft Edge WebView2 runtime (CreateCoreWebView2EnvironmentWithOptions,
// ICoreWebView2Environment/Controller/CoreWebView2 and their event arguments).
// Every object belongs to the thread that created its environment; every completion and event is queued to
// that thread's message queue and runs only while the thread retrieves messages, never inside the call that
// caused it. Use from any other thread is RPC_E_WRONG_THREAD (the simulation fails the test loudly).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys_result.h"
#include "platform/types.h"

namespace platform::webview {

// ---- HRESULTs that WebView2 calls answer ----

inline constexpr std::uint32_t kSOk = 0;
inline constexpr std::uint32_t kHrENoInterface = 0x80004002;  // E_NOINTERFACE: QueryInterface refused
inline constexpr std::uint32_t kHrEPointer = 0x80004003;      // E_POINTER
inline constexpr std::uint32_t kHrEUnexpected = 0x8000FFFF;   // E_UNEXPECTED
// HRESULT_FROM_WIN32(ERROR_INVALID_STATE): a user data folder already in use with other browser
// arguments, a closed controller, or a web view whose browser process has exited.
inline constexpr std::uint32_t kHrInvalidState = 0x8007139F;

// ---- handles (the backend defines what they point at) ----

struct EnvironmentImpl;
struct ControllerOptionsImpl;
struct ControllerImpl;
struct WebViewImpl;

// ICoreWebView2Environment. Empty when a completion delivered no environment.
struct Environment {
  std::shared_ptr<EnvironmentImpl> impl;
  explicit operator bool() const { return impl != nullptr; }
};
// ICoreWebView2Environment10 (isolated profiles), from query_environment10.
struct Environment10 {
  std::shared_ptr<EnvironmentImpl> impl;
  explicit operator bool() const { return impl != nullptr; }
};
// ICoreWebView2ControllerOptions.
struct ControllerOptions {
  std::shared_ptr<ControllerOptionsImpl> impl;
  explicit operator bool() const { return impl != nullptr; }
};
// ICoreWebView2Controller; Controller2 and Controller3 are the same object seen through QueryInterface.
struct Controller {
  std::shared_ptr<ControllerImpl> impl;
  explicit operator bool() const { return impl != nullptr; }
};
struct Controller2 {
  std::shared_ptr<ControllerImpl> impl;
  explicit operator bool() const { return impl != nullptr; }
};
struct Controller3 {
  std::shared_ptr<ControllerImpl> impl;
  explicit operator bool() const { return impl != nullptr; }
};
// ICoreWebView2; WebView3 is ICoreWebView2_3 (virtual-host mapping).
struct WebView {
  std::shared_ptr<WebViewImpl> impl;
  explicit operator bool() const { return impl != nullptr; }
};
struct WebView3 {
  std::shared_ptr<WebViewImpl> impl;
  explicit operator bool() const { return impl != nullptr; }
};
// ICoreWebView2Settings of one web view.
struct Settings {
  std::shared_ptr<WebViewImpl> impl;
  explicit operator bool() const { return impl != nullptr; }
};

// EventRegistrationToken.
struct EventToken {
  std::int64_t value = 0;
};

// COREWEBVIEW2_COLOR.
struct Color {
  std::uint8_t a = 255;
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(Color, Color) = default;
};

// ---- documented enumerations ----

// COREWEBVIEW2_PROCESS_FAILED_KIND.
inline constexpr std::int32_t kKindBrowserProcessExited = 0;
inline constexpr std::int32_t kKindRenderProcessExited = 1;
inline constexpr std::int32_t kKindRenderProcessUnresponsive = 2;
inline constexpr std::int32_t kKindFrameRenderProcessExited = 3;
inline constexpr std::int32_t kKindUtilityProcessExited = 4;
inline constexpr std::int32_t kKindSandboxHelperProcessExited = 5;
inline constexpr std::int32_t kKindGpuProcessExited = 6;
inline constexpr std::int32_t kKindPpapiPluginProcessExited = 7;
inline constexpr std::int32_t kKindPpapiBrokerProcessExited = 8;
inline constexpr std::int32_t kKindUnknownProcessExited = 9;

// COREWEBVIEW2_PROCESS_FAILED_REASON.
inline constexpr std::int32_t kReasonUnexpected = 0;
inline constexpr std::int32_t kReasonUnresponsive = 1;
inline constexpr std::int32_t kReasonTerminated = 2;
inline constexpr std::int32_t kReasonCrashed = 3;
inline constexpr std::int32_t kReasonLaunchFailed = 4;
inline constexpr std::int32_t kReasonOutOfMemory = 5;
inline constexpr std::int32_t kReasonProfileDeleted = 6;

// COREWEBVIEW2_WEB_ERROR_STATUS, values 0 to 18, by value (names without the enumeration's prefix).
inline constexpr std::int32_t kWebErrorUnknown = 0;
inline constexpr std::int32_t kWebErrorOperationCanceled = 14;
inline constexpr std::array<std::string_view, 19> kWebErrorStatusNames = {
    "UNKNOWN",
    "CERTIFICATE_COMMON_NAME_IS_INCORRECT",
    "CERTIFICATE_EXPIRED",
    "CLIENT_CERTIFICATE_CONTAINS_ERRORS",
    "CERTIFICATE_REVOKED",
    "CERTIFICATE_IS_INVALID",
    "SERVER_UNREACHABLE",
    "TIMEOUT",
    "ERROR_HTTP_INVALID_SERVER_RESPONSE",
    "CONNECTION_ABORTED",
    "CONNECTION_RESET",
    "DISCONNECTED",
    "CANNOT_CONNECT",
    "HOST_NAME_NOT_RESOLVED",
    "OPERATION_CANCELED",
    "REDIRECT_FAILED",
    "UNEXPECTED_ERROR",
    "VALID_AUTHENTICATION_CREDENTIALS_REQUIRED",
    "VALID_PROXY_AUTHENTICATION_REQUIRED",
};

// COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND.
enum class HostResourceAccess : std::int32_t { Deny = 0, Allow = 1, DenyCors = 2 };

// ---- event arguments (copied out of the COM objects; the backend frees the COM strings) ----

// ICoreWebView2NavigationStartingEventArgs. Setting `cancel` is put_Cancel(TRUE).
struct NavigationStartingArgs {
  std::string uri;
  std::uint64_t navigation_id = 0;
  bool is_user_initiated = false;
  bool is_redirected = false;
  bool cancel = false;
};

// ICoreWebView2NavigationCompletedEventArgs; each read can fail on its own.
struct NavigationCompletedArgs {
  SysResult<bool> is_success = false;
  SysResult<std::int32_t> web_error_status = 0;
  std::uint64_t navigation_id = 0;
};

// One object that the page posted with a message (chrome.webview.postMessageWithAdditionalObjects), as
// ICoreWebView2ObjectCollectionView::GetValueAtIndex gives it: a file when QueryInterface(ICoreWebView2File)
// succeeds, with that file's get_Path.
struct WebMessageObject {
  bool is_file = false;
  SysResult<std::string> path = std::string();
};
using WebMessageObjects = std::vector<SysResult<WebMessageObject>>;

// ICoreWebView2WebMessageReceivedEventArgs: get_Source, get_WebMessageAsJson, TryGetWebMessageAsString
// (E_INVALIDARG when the page posted anything but a string). Texts are UTF-8 converted from the COM
// strings; a COM string that is not valid UTF-16 arrives empty.
struct WebMessageReceivedArgs {
  std::string source;
  std::string as_json;
  SysResult<std::string> as_string = std::string();
  // QueryInterface(ICoreWebView2WebMessageReceivedEventArgs2), get_AdditionalObjects and the collection's
  // get_Count: the error of the first of them that fails; otherwise one entry per object, each the outcome
  // of its GetValueAtIndex. Empty when the page posted no objects.
  SysResult<WebMessageObjects> additional_objects = WebMessageObjects{};
};

// ICoreWebView2NewWindowRequestedEventArgs: the page asked for a window of its own (window.open, a link
// with a target). Setting `handled` without giving a new web view (put_Handled(TRUE)) refuses the window;
// a request that no handler marks handled is opened by the runtime in a browser window of its own.
struct NewWindowRequestedArgs {
  std::string uri;
  bool is_user_initiated = false;
  bool handled = false;
};

// ICoreWebView2ProcessFailedEventArgs2 (reason, exit code, process description). The description stays
// UTF-16 as WebView2 gives it (it may not be decodable); nullopt when the call gave a null string.
struct ProcessFailedArgs2 {
  SysResult<std::int32_t> reason = 0;
  SysResult<std::int32_t> exit_code = 0;
  SysResult<std::optional<std::u16string>> process_description = std::optional<std::u16string>();
};
// ICoreWebView2ProcessFailedEventArgs3 (failure source module path).
struct ProcessFailedArgs3 {
  SysResult<std::optional<std::u16string>> failure_source_module_path = std::optional<std::u16string>();
};
// ICoreWebView2ProcessFailedEventArgs; v2 and v3 hold the QueryInterface error when not offered.
struct ProcessFailedArgs {
  SysResult<std::int32_t> kind = 0;
  SysResult<ProcessFailedArgs2> v2 = ProcessFailedArgs2{};
  SysResult<ProcessFailedArgs3> v3 = ProcessFailedArgs3{};
};

// ---- completion and event handlers (all run on the owner thread, from its message retrieval) ----

// hr S_OK with an empty environment or controller is a completion that delivered none.
using EnvironmentCompletedHandler = std::function<void(std::uint32_t hr, Environment environment)>;
using ControllerCompletedHandler = std::function<void(std::uint32_t hr, Controller controller)>;
// The result is the script's value as JSON text; "null" stands for undefined and for a thrown exception.
using ExecuteScriptCompletedHandler = std::function<void(std::uint32_t hr, std::string result_json)>;
using AddScriptCompletedHandler = std::function<void(std::uint32_t hr, std::string script_id)>;

using NavigationStartingHandler = std::function<void(const WebView& sender, NavigationStartingArgs& args)>;
// `args` may be null when the runtime could not make them.
using NavigationCompletedHandler = std::function<void(const WebView& sender, const NavigationCompletedArgs* args)>;
using WebMessageReceivedHandler = std::function<void(const WebView& sender, const WebMessageReceivedArgs& args)>;
using NewWindowRequestedHandler = std::function<void(const WebView& sender, NewWindowRequestedArgs& args)>;
// Either pointer may be null.
using ProcessFailedHandler = std::function<void(const WebView* sender, const ProcessFailedArgs* args)>;
// The method's answer (or the protocol's error object) as JSON text.
using DevToolsMethodCompletedHandler = std::function<void(std::uint32_t hr, std::string result_json)>;
// The event's parameter object as JSON text.
using DevToolsEventReceivedHandler = std::function<void(const WebView& sender, const std::string& parameters_json)>;

// ---- environment ----

// ICoreWebView2EnvironmentOptions. Empty texts are the runtime's defaults.
struct EnvironmentOptions {
  std::string additional_browser_arguments;
  std::string language;
};

// CreateCoreWebView2EnvironmentWithOptions(browser folder, user data folder, options, handler). The
// calling thread becomes the owner of the environment and of everything made from it. Fails at once with
// the call's HRESULT; otherwise the handler runs later with (hr, environment). Environments that share a
// user data folder must have the same browser arguments, else the completion carries 0x8007139F.
// The simulation has no browser folder (an empty `browser_folder` means the installed runtime).
SysResult<void> create_environment_with_options(std::string_view browser_folder, std::string_view user_data_folder,
                                                const EnvironmentOptions& options,
                                                EnvironmentCompletedHandler handler);

// ICoreWebView2Environment::get_BrowserVersionString.
SysResult<std::string> browser_version(const Environment& environment);

// QueryInterface(ICoreWebView2Environment10). E_NOINTERFACE on runtimes without isolated profiles.
SysResult<Environment10> query_environment10(const Environment& environment);

// ICoreWebView2Environment10::CreateCoreWebView2ControllerOptions.
SysResult<ControllerOptions> create_controller_options(const Environment10& environment);
// ICoreWebView2ControllerOptions::put_ProfileName / put_IsInPrivateModeEnabled.
SysResult<void> set_profile_name(const ControllerOptions& options, std::string_view profile_name);
SysResult<void> set_in_private(const ControllerOptions& options, bool in_private);

// ICoreWebView2Environment::CreateCoreWebView2Controller(parent window, handler). The controller is
// hosted in `parent` (E_INVALIDARG when it is no window); the handler runs later with (hr, controller).
SysResult<void> create_controller(const Environment& environment, Hwnd parent, ControllerCompletedHandler handler);
// ICoreWebView2Environment10::CreateCoreWebView2ControllerWithOptions.
SysResult<void> create_controller_with_options(const Environment10& environment, Hwnd parent,
                                               const ControllerOptions& options, ControllerCompletedHandler handler);

// ---- controller ----

// ICoreWebView2Controller get_IsVisible / put_IsVisible / get_Bounds / put_Bounds / Close. After Close
// every call on the controller and its web view fails with 0x8007139F.
SysResult<bool> is_visible(const Controller& controller);
SysResult<void> set_visible(const Controller& controller, bool visible);
SysResult<Rect> bounds(const Controller& controller);
SysResult<void> set_bounds(const Controller& controller, Rect bounds);
SysResult<void> close(const Controller& controller);
// ICoreWebView2Controller::get_CoreWebView2.
SysResult<WebView> core_webview(const Controller& controller);

// QueryInterface(ICoreWebView2Controller2) and its put_DefaultBackgroundColor.
SysResult<Controller2> query_controller2(const Controller& controller);
SysResult<void> set_default_background_color(const Controller2& controller, Color color);
// QueryInterface(ICoreWebView2Controller3). A success may still carry an empty handle (callers treat it as
// E_POINTER). Then get/put_RasterizationScale and put_ShouldDetectMonitorScaleChanges.
SysResult<Controller3> query_controller3(const Controller& controller);
SysResult<double> rasterization_scale(const Controller3& controller);
SysResult<void> set_rasterization_scale(const Controller3& controller, double scale);
SysResult<void> set_should_detect_monitor_scale_changes(const Controller3& controller, bool detect);

// ---- web view ----

// ICoreWebView2::get_Settings, then ICoreWebView2Settings get/put_IsWebMessageEnabled. A page's
// postMessage is dropped while web messages are disabled, and so are the host's posts.
SysResult<Settings> settings(const WebView& webview);
SysResult<bool> is_web_message_enabled(const Settings& settings);
SysResult<void> set_web_message_enabled(const Settings& settings, bool enabled);

// ICoreWebView2::Navigate / Reload. The navigation itself runs later: NavigationStarting (which may cancel
// it), then NavigationCompleted.
SysResult<void> navigate(const WebView& webview, std::string_view uri);
SysResult<void> reload(const WebView& webview);
// ICoreWebView2::get_Source: the address of the current document ("about:blank" before the first).
SysResult<std::string> source(const WebView& webview);

// ICoreWebView2::ExecuteScript. Completions arrive in the order the scripts were issued, also across a
// navigation, and several may be in flight.
SysResult<void> execute_script(const WebView& webview, std::string_view script, ExecuteScriptCompletedHandler handler);
// A script text several pages receive (the settings event carries the whole settings document): built once and
// handed to each page as is.
using SharedScriptText = std::shared_ptr<const std::string>;
// ExecuteScript with a shared text: the same call, the text kept by reference instead of copied per page. A null
// text fails with E_POINTER.
SysResult<void> execute_script(const WebView& webview, SharedScriptText script, ExecuteScriptCompletedHandler handler);
// ICoreWebView2::AddScriptToExecuteOnDocumentCreated: the script runs in every later document before the
// page's own scripts. The handler receives the script's id.
SysResult<void> add_script_on_document_created(const WebView& webview, std::string_view script,
                                               AddScriptCompletedHandler handler);
// ICoreWebView2::PostWebMessageAsJson (E_INVALIDARG for text that is not JSON) / PostWebMessageAsString.
SysResult<void> post_web_message_as_json(const WebView& webview, std::string_view json);
SysResult<void> post_web_message_as_string(const WebView& webview, std::string_view text);

// QueryInterface(ICoreWebView2_3) and SetVirtualHostNameToFolderMapping: https://<host>/<path> is served from
// the files of `folder` (read when a document loads; a missing file gives a blank document).
SysResult<WebView3> query_webview3(const WebView& webview);
SysResult<void> set_virtual_host_name_to_folder_mapping(const WebView3& webview, std::string_view host_name,
                                                        std::string_view folder, HostResourceAccess access);

// add_/remove_ event registrations. Each add can fail with the call's HRESULT.
SysResult<EventToken> add_navigation_starting(const WebView& webview, NavigationStartingHandler handler);
SysResult<EventToken> add_navigation_completed(const WebView& webview, NavigationCompletedHandler handler);
SysResult<EventToken> add_web_message_received(const WebView& webview, WebMessageReceivedHandler handler);
SysResult<EventToken> add_process_failed(const WebView& webview, ProcessFailedHandler handler);
SysResult<EventToken> add_new_window_requested(const WebView& webview, NewWindowRequestedHandler handler);
SysResult<void> remove_event_handler(const WebView& webview, EventToken token);

// ICoreWebView2::CallDevToolsProtocolMethod (`parameters_json` an object) and
// GetDevToolsProtocolEventReceiver(event)->add_DevToolsProtocolEventReceived; remove_event_handler removes
// such a handler too. A domain's events arrive only after its "<Domain>.enable". The simulation speaks the
// DOMStorage domain: "DOMStorage.enable" / "DOMStorage.disable" answer "{}", and while enabled every change
// of an entry of the local storage the web view's current document uses (by any page of that store, the
// web view's own included) raises "DOMStorage.domStorageItemAdded" {storageId: {securityOrigin,
// isLocalStorage: true}, key, newValue} or "DOMStorage.domStorageItemUpdated" (also oldValue); writing the
// value an entry already holds raises nothing. Any other method completes with E_FAIL and the protocol's
// error object.
SysResult<void> call_devtools_protocol_method(const WebView& webview, std::string_view method,
                                              std::string_view parameters_json, DevToolsMethodCompletedHandler handler);
SysResult<EventToken> add_devtools_protocol_event_received(const WebView& webview, std::string_view event_name,
                                                           DevToolsEventReceivedHandler handler);

}  // namespace platform::webview
