// The page globals of the web-view framework's page API: the names every page script of this program, the
// host bridge and the pages themselves use for the framework's objects.
#pragma once

#include <string_view>

namespace platform::framework {

// The framework's global API object; its `core.invoke(cmd, args)` calls a command of the program.
inline constexpr std::string_view kApiGlobal = "__YIB_FRAMEWORK__";
// The framework's internal object behind `core.invoke`: its command channel in every document of its windows.
inline constexpr std::string_view kInternalsGlobal = "__YIB_FRAMEWORK_INTERNALS__";

}  // namespace platform::framework
