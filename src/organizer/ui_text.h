// The organizer's own texts in the program's language.
#pragma once

#include <string>

#include "core/ui_lang.h"

namespace organizer {

// `zh` when native texts are Chinese, else `en`.
inline std::string pick(const char* zh, const char* en) { return app::ui_lang_is_zh() ? zh : en; }

}  // namespace organizer
