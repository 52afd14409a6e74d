// The environment (GetEnvironmentVariableW / SetEnvironmentVariableW) and local time
// (SystemTimeToTzSpecificLocalTime). The environment block is the process's own; one lock keeps a reader
// from seeing half of a change made in two calls.
#include <windows.h>

#include <mutex>

#include "base/once.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/env_detail.h"
#include "platform/win32/win32_util.h"

namespace platform::env {
namespace {

// One mutex serves get, set, remove and snapshot. It is created on first use.
std::mutex& environment_lock() {
  static base::NoDestructor<std::mutex> mu;
  return *mu;
}

// A value read back as UTF-16 is Unicode unless it holds a lone surrogate.
bool valid_utf16(std::wstring_view text) {
  // A high surrogate must be followed by a low one, and the pair is consumed together.
  // L"\xD83D\xDE00" passes, while a lone L"\xDE00", or L"\xD83D" at the end, fails.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

GetResult get(std::string_view name) {
  // An invalid name gives the same default result as an unset variable.
  if (!detail::valid_name(name)) return {};
  const std::wstring key = win32::wide(name);
  std::lock_guard lock(environment_lock());
  // Starts with 256 units. When the value does not fit, the call returns the size it needs,
  // including the terminator, and the buffer grows to that size before the next try. For a
  // 300-unit value, the first call returns 301 and the second returns 300.
  std::wstring buffer(256, L'\0');
  for (;;) {
    ::SetLastError(0);
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
      return {GetStatus::Value, {}};  // set and empty
    }
    // A successful read returns its length without the terminator, so it is always less than the
    // buffer size.
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.assign(n, L'\0');
  }
  if (!valid_utf16(buffer)) return {GetStatus::NotUnicode, {}};
  return {GetStatus::Value, win32::narrow(buffer)};
}

bool holds(std::string_view name, std::string_view value) {
  const GetResult r = get(name);
  // Both NotUnicode and not-found count as not holding the value.
  return r.status == GetStatus::Value && r.value == value;
}

bool set(std::string_view name, std::string_view value) {
  // An embedded NUL would cut the wide string short, so it is turned down.
  if (!detail::valid_name(name) || value.find('\0') != std::string_view::npos) return false;
  const std::wstring key = win32::wide(name), val = win32::wide(value);
  std::lock_guard lock(environment_lock());
  // When detail::take_set_failure returns true, the call fails without touching the environment.
  if (detail::take_set_failure()) return false;
  const bool done = ::SetEnvironmentVariableW(key.c_str(), val.c_str()) != 0;
  // Runs under the lock, whether or not the set succeeded.
  detail::note_change();
  return done;
}

bool remove(std::string_view name) {
  if (!detail::valid_name(name)) return false;
  const std::wstring key = win32::wide(name);
  std::lock_guard lock(environment_lock());
  if (detail::take_removal_failure()) return false;
  // Removing a variable that is not there counts as success.
  const bool done = ::SetEnvironmentVariableW(key.c_str(), nullptr) != 0 || ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
  detail::note_change();
  return done;
}

std::vector<std::string> snapshot() {
  std::lock_guard lock(environment_lock());
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  // The block is a run of NUL-terminated "name=value" entries, ended by an empty entry.
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    // Entries that begin with '=' are the per-drive current folders, not variables.
    if (entry.front() != L'=') out.push_back(win32::narrow(entry));
    // Steps past the entry and its terminator.
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace platform::env

namespace platform::clock {
LocalTime local_time() { return local_time_at(unix_ms()); }

LocalTime local_time_at(std::int64_t unix_ms) {
  const std::int64_t ft = unix_ms_to_filetime(unix_ms);
  // Negative FILETIME values give a default LocalTime, as do failed conversions.
  if (ft < 0) return {};
  // Splits the tick count into 32-bit halves. The value 4294967301 becomes low 5 and high 1.
  FILETIME utc{static_cast<DWORD>(ft & 0xFFFFFFFF), static_cast<DWORD>(static_cast<std::uint64_t>(ft) >> 32)};
  SYSTEMTIME st{}, local{};
  // A null time zone means the system's current zone.
  if (!::FileTimeToSystemTime(&utc, &st) || !::SystemTimeToTzSpecificLocalTime(nullptr, &st, &local)) return {};
  return LocalTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
                   local.wMilliseconds};
}

}  // namespace platform::clock
