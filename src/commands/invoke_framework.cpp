/*
 * Adapts framework invoke requests to the dispatcher. framework_invoke_handler stores the services
 * once in shared form and returns a handler that converts each request, wraps the responder in
 * both resolvers and calls app_invoke_handler. When no window_op was supplied, each call gets a
 * copy whose window_op is bound to that call's app.
 */
#include "commands/invoke_framework.h"

#include <memory>
#include <string>
#include <utility>

namespace commands {
namespace {

namespace fw = platform::framework;

base::Result<void> framework_window_op(const fw::App& app, std::string_view label, WindowOp op) {
  std::optional<fw::Window> window = fw::get_window(app, label);
  // A missing window gets this fixed text, not a framework error.
  if (!window) return base::err("window not found");
  switch (op) {
    case WindowOp::Show: return fw::show(*window);
    case WindowOp::Focus: return fw::set_focus(*window);
    case WindowOp::Hide: return fw::hide(*window);
    case WindowOp::Close: return fw::close(*window);
  }
  return {};
}

InvokeCall to_call(const fw::InvokeRequest& request) {
  InvokeCall call;
  call.name = request.command;
  call.args = request.args;
  // Every framework window has a label; an empty one means the sender is no framework window.
  if (!request.window_label.empty()) call.window_label = request.window_label;
  call.page_origin = request.origin;
  return call;
}

}  // namespace

std::string framework_command_not_found(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

fw::InvokeHandler framework_invoke_handler(InvokeServices services) {
  // Every call reads this one const copy; only calls that lack window_op copy it again.
  auto shared = std::make_shared<const InvokeServices>(std::move(services));
  return [shared](const fw::App& app, const fw::InvokeRequest& request, fw::InvokeResponder responder) {
    const InvokeResolver resolve = [responder](CommandAnswer answer) {
      if (answer) {
        responder.resolve(std::move(*answer));
      } else {
        responder.reject(std::move(answer.error()));
      }
    };
    const InvokeWrittenResolver resolve_written = [responder](std::shared_ptr<const std::string> answer_json) {
      responder.resolve_written(std::move(answer_json));
    };
    const InvokeCall call = to_call(request);
    bool handled = false;
    if (shared->window_op) {
      handled = app_invoke_handler(call, *shared, resolve, resolve_written);
    } else {
      // The calling window's operations need this application's handle, which only the call brings.
      InvokeServices with_windows = *shared;
      // `app` is captured by reference, so this window_op is valid only while this call runs.
      with_windows.window_op = [&app](std::string_view label, WindowOp op) {
        return framework_window_op(app, label, op);
      };
      handled = app_invoke_handler(call, with_windows, resolve, resolve_written);
    }
    // A false return means the dispatcher did not answer, so this rejection is the call's only
    // answer.
    if (!handled) responder.reject(framework_command_not_found(request.command));
  };
}

}  // namespace commands
