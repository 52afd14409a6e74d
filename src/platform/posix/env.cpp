// The environment over POSIX getenv/setenv/unsetenv, all under one process-wide lock: glibc's setenv may
// move the table that a concurrent getenv is reading.
#include "platform/env.h"

#include <cstdlib>
#include <mutex>

#include "base/once.h"
#include "base/text.h"
#include "platform/env_detail.h"

extern char** environ;

namespace platform::env {

// Also taken by the local-time conversion, whose tzset reads TZ from the table.
std::mutex& environment_lock() {
  static base::NoDestructor<std::mutex> mu;
  return *mu;
}

GetResult get(std::string_view name) {
  if (!detail::valid_name(name)) return {};
  const std::string key(name);
  std::lock_guard lock(environment_lock());
  const char* raw = std::getenv(key.c_str());
  if (!raw) return {};
  std::string value(raw);
  if (!base::text::is_valid_utf8(value)) return {GetStatus::NotUnicode, {}};
  return {GetStatus::Value, std::move(value)};
}

bool holds(std::string_view name, std::string_view value) {
  if (!detail::valid_name(name)) return false;
  const std::string key(name);
  std::lock_guard lock(environment_lock());
  const char* raw = std::getenv(key.c_str());
  return raw && std::string_view(raw) == value;
}

bool set(std::string_view name, std::string_view value) {
  // The value is stored as given, even when it is not UTF-8 (tests set such values to see NotUnicode).
  if (!detail::valid_name(name) || value.find('\0') != std::string_view::npos) return false;
  const std::string key(name), val(value);
  std::lock_guard lock(environment_lock());
  if (detail::take_set_failure()) return false;
  const bool done = ::setenv(key.c_str(), val.c_str(), 1) == 0;
  detail::note_change();
  return done;
}

bool remove(std::string_view name) {
  if (!detail::valid_name(name)) return false;
  const std::string key(name);
  std::lock_guard lock(environment_lock());
  if (detail::take_removal_failure()) return false;
  const bool done = ::unsetenv(key.c_str()) == 0;
  detail::note_change();
  return done;
}

std::vector<std::string> snapshot() {
  std::lock_guard lock(environment_lock());
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace platform::env
