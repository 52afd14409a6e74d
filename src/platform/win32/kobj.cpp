// Named mutexes and events over CreateMutexW / CreateEventW / OpenEventW. "Local\X" and "X" name the same
// object in the session namespace by themselves; the kernel keeps ownership, abandonment and lifetime.
#include <windows.h>

#include "platform/kobj.h"
#include "platform/win32/win32_util.h"

namespace platform::kobj {

// Owns one mutex handle, closed by MutexStateDeleter.
struct MutexState {
  HANDLE handle = nullptr;
};
struct EventState {
  HANDLE handle = nullptr;
  // Rights the handle was opened with: kEventAllAccess for events made by create_named_event, the
  // requested mask for those from open_named_event.
  std::uint32_t access = kEventAllAccess;
};

void MutexStateDeleter::operator()(MutexState* state) const {
  // A null handle is skipped; the state is deleted either way.
  if (state->handle) ::CloseHandle(state->handle);
  delete state;
}
void EventStateDeleter::operator()(EventState* state) const {
  if (state->handle) ::CloseHandle(state->handle);
  delete state;
}

namespace {

SysResult<DWORD> wait_handle(HANDLE handle, std::uint32_t timeout_ms) {
  // kInfinite maps to INFINITE; other values are milliseconds, and 0 only polls.
  const DWORD r = ::WaitForSingleObject(handle, timeout_ms == kInfinite ? INFINITE : timeout_ms);
  // Only WAIT_FAILED is an error; signalled, abandoned and timed-out results are handed back for
  // the caller to classify.
  if (r == WAIT_FAILED) return win32::last_error("WaitForSingleObject");
  return r;
}

// CompareObjectHandles (Windows 10 1607 on), looked up by name: the import libraries of the cross
// toolchain do not list it in kernel32. Where the call is missing the handle is taken on its word.
bool same_object(HANDLE a, HANDLE b) {
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  // Looked up once, on the first call; the static's initialization is thread-safe.
  static const Compare compare = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<Compare>(reinterpret_cast<void*>(::GetProcAddress(kernel, "CompareObjectHandles")))
                  : nullptr;
  }();
  return compare == nullptr || compare(a, b) != FALSE;
}

}  // namespace

SysResult<CreatedMutex> create_named_mutex(std::string_view name, bool initial_owner) {
  if (name.empty()) return sys_error("CreateMutexW", kErrorInvalidParameter);
  const std::wstring wname = win32::wide(name);
  // Creates the mutex or opens an existing one of that name; for an existing one initial_owner is
  // ignored by the system, so the caller does not own it.
  HANDLE h = ::CreateMutexW(nullptr, initial_owner ? TRUE : FALSE, wname.c_str());
  if (h == nullptr) return win32::last_error("CreateMutexW");
  // Read straight after the successful call: ERROR_ALREADY_EXISTS means another holder already
  // made the mutex and this is a second handle to it.
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  return CreatedMutex{MutexHandle(new MutexState{h}), existed};
}

SysResult<WaitOutcome> wait_mutex(MutexHandle& handle, std::uint32_t timeout_ms) {
  if (!handle) return sys_error("WaitForSingleObject", kErrorInvalidHandle);
  auto r = wait_handle(handle->handle, timeout_ms);
  if (!r) return std::unexpected(r.error());
  // The caller now owns the mutex, but the previous owner ended without releasing it, so the state
  // it guards may be half-changed.
  if (*r == WAIT_ABANDONED) return WaitOutcome::Abandoned;
  if (*r == WAIT_TIMEOUT) return WaitOutcome::TimedOut;
  // The only remaining result is WAIT_OBJECT_0.
  return WaitOutcome::Acquired;
}

SysResult<void> release_mutex(MutexHandle& handle) {
  if (!handle) return sys_error("ReleaseMutex", kErrorInvalidHandle);
  // Fails when the calling thread does not own the mutex.
  if (!::ReleaseMutex(handle->handle)) return win32::last_error("ReleaseMutex");
  return {};
}

std::uintptr_t mutex_native_handle(const MutexHandle& handle) {
  // Dereferences without a check, so the handle must be non-empty.
  return reinterpret_cast<std::uintptr_t>(handle->handle);
}

SysResult<MutexHandle> adopt_inherited_mutex(std::string_view name, std::uintptr_t value) {
  if (name.empty()) return sys_error("OpenMutexW", kErrorInvalidParameter);
  // The number of a handle passed down from the creating process as inheritable.
  HANDLE h = reinterpret_cast<HANDLE>(value);
  DWORD flags = 0;
  // Zero or a value that is no live handle in this process is rejected before any name lookup.
  if (value == 0 || !::GetHandleInformation(h, &flags)) return sys_error("GetHandleInformation", kErrorInvalidHandle);
  // The value must name this mutex, not whatever handle happens to sit under that number here.
  const std::wstring wname = win32::wide(name);
  // SYNCHRONIZE suffices for the comparison; this handle is opened only to compare and is closed
  // right after.
  HANDLE named = ::OpenMutexW(SYNCHRONIZE, FALSE, wname.c_str());
  if (named == nullptr) return sys_error("OpenMutexW", kErrorInvalidHandle);
  const bool same = same_object(h, named);
  ::CloseHandle(named);
  if (!same) return sys_error("CompareObjectHandles", kErrorInvalidHandle);
  ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  return MutexHandle(new MutexState{h});
}

SysResult<CreatedEvent> create_named_event(std::string_view name, bool initial_state) {
  if (name.empty()) return sys_error("CreateEventW", kErrorInvalidParameter);
  const std::wstring wname = win32::wide(name);
  // Manual-reset: once set, the event stays signalled and wakes every waiter until it is reset.
  HANDLE h = ::CreateEventW(nullptr, TRUE, initial_state ? TRUE : FALSE, wname.c_str());
  if (h == nullptr) return win32::last_error("CreateEventW");
  // As for mutexes, ERROR_ALREADY_EXISTS marks an event created elsewhere; initial_state then has
  // no effect.
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  return CreatedEvent{EventHandle(new EventState{h, kEventAllAccess}), existed};
}

SysResult<EventHandle> open_named_event(std::string_view name, std::uint32_t access) {
  if (name.empty()) return sys_error("OpenEventW", kErrorInvalidParameter);
  const std::wstring wname = win32::wide(name);
  HANDLE h = ::OpenEventW(access, FALSE, wname.c_str());
  if (h == nullptr) return win32::last_error("OpenEventW");
  return EventHandle(new EventState{h, access});
}

SysResult<void> set_event(EventHandle& handle) {
  if (!handle) return sys_error("SetEvent", kErrorInvalidHandle);
  if (!::SetEvent(handle->handle)) return win32::last_error("SetEvent");
  return {};
}

SysResult<bool> wait_event(EventHandle& handle, std::uint32_t timeout_ms) {
  if (!handle) return sys_error("WaitForSingleObject", kErrorInvalidHandle);
  auto r = wait_handle(handle->handle, timeout_ms);
  if (!r) return std::unexpected(r.error());
  // Signalled answers true and a timeout false.
  return *r == WAIT_OBJECT_0;
}

}  // namespace platform::kobj
