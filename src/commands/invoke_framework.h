// The invoke dispatcher as the web-view framework's command handler: the framework's request becomes an
// InvokeCall, the answer its resolution or rejection, and a name the dispatcher does not take is refused
// with the framework's own text for a command it cannot find.
#pragma once

#include "commands/invoke.h"
#include "platform/framework.h"

namespace commands {

// "command <name> not found": the framework's refusal of a name that no handler takes.
std::string framework_command_not_found(std::string_view name);

// The handler that set-up registers on the framework's builder. When `services.window_op` is empty, the
// calling window's operations (show, focus, hide, close) use the framework's windows of the calling
// application, failing with "window not found" for a label without a window. Runs on the framework's main
// thread; the handler itself keeps nothing between calls but the services it was given.
platform::framework::InvokeHandler framework_invoke_handler(InvokeServices services);

}  // namespace commands
