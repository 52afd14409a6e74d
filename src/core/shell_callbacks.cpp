/*
 * Keeps the shell callback table in one process-wide set-once cell, hands callers copies of it,
 * and picks the retired organizer's message language at each call.
 */
#include "core/shell_callbacks.h"

#include <utility>

#include "core/ui_lang.h"
#include "base/once.h"

namespace app {
namespace {

base::OnceCell<ShellCallbacks>& callbacks_cell() {
  static base::NoDestructor<base::OnceCell<ShellCallbacks>> cell;
  return *cell;
}

}  // namespace

void set_shell_callbacks(ShellCallbacks table) { callbacks_cell().set(std::move(table)); }

std::optional<ShellCallbacks> shell_callbacks() {
  const ShellCallbacks* stored = callbacks_cell().get();
  // Until set-up stores a table, callers get nullopt.
  if (!stored) return std::nullopt;
  return *stored;
}

std::string organizer_retired_message() {
  return ui_lang_is_zh() ? "收纳功能已下线" : "Desktop organizer has been retired";
}

}  // namespace app
