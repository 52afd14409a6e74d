// Named kernel objects (kernel32): mutexes and events in the user's "Local\" namespace, shared between
// the user's processes. Linux: a lock file per name in a per-user runtime folder ($XDG_RUNTIME_DIR/quillmere,
// else /tmp/quillmere-<uid>), held through open-file-description locks, so the kernel releases everything a
// handle held when the handle closes or its process dies.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/sys_result.h"

namespace platform::kobj {

// WaitForSingleObject's INFINITE.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// Access rights of OpenEventW (winnt.h values).
inline constexpr std::uint32_t kSynchronize = 0x00100000;
inline constexpr std::uint32_t kEventModifyState = 0x0002;
inline constexpr std::uint32_t kEventAllAccess = 0x1F0003;

// ERROR_NOT_OWNER: ReleaseMutex by a handle that does not own the mutex.
inline constexpr std::uint32_t kErrorNotOwner = 288;
// ERROR_BUSY: the object is kept busy by another process (Linux only, see below).
inline constexpr std::uint32_t kErrorBusy = 170;

// Linux: a handle joins an existing object once its creator's set-up is done, which takes microseconds.
// A process that keeps the object's file in that state longer (stopped, or not one of ours) does not hold
// the caller: after 300 ms of real time the create or open fails with ERROR_BUSY (170), the object busy.
//
// Names: "Local\X" and "X" name the same object (the session namespace); "Global\X" is another name.
// Names are case-sensitive, as Windows object names are. An empty name fails with
// ERROR_INVALID_PARAMETER (87): these calls make named objects only.

// ---- mutexes ----

struct MutexState;
struct MutexStateDeleter {
  void operator()(MutexState* state) const;  // CloseHandle; an owned mutex is given up (abandoned)
};
using MutexHandle = std::unique_ptr<MutexState, MutexStateDeleter>;

struct CreatedMutex {
  MutexHandle handle;
  bool already_existed = false;  // GetLastError() == ERROR_ALREADY_EXISTS
};

// CreateMutexW(NULL, initial_owner, name). When the name exists the handle opens the existing mutex,
// already_existed is set and initial ownership is not granted, as on Windows. The mutex lives while any
// handle to it is open in any process. Fails with ERROR_ACCESS_DENIED (5) when the mutex (or the runtime
// folder) exists but cannot be opened; that is not "already existed".
SysResult<CreatedMutex> create_named_mutex(std::string_view name, bool initial_owner);

enum class WaitOutcome { Acquired, Abandoned, TimedOut };

// WaitForSingleObject(mutex, timeout_ms). `timeout_ms` is real time (kInfinite: no limit), because the
// holder is another process. Ownership belongs to the handle: a handle that owns the mutex acquires it
// again at once (counted, like a thread's recursive acquire), and a handle must not be shared between
// threads while it owns. Linux never reports Abandoned: a dead owner's lock is simply free.
SysResult<WaitOutcome> wait_mutex(MutexHandle& handle, std::uint32_t timeout_ms);

// ReleaseMutex. Fails with ERROR_NOT_OWNER (288) when the handle does not own the mutex.
SysResult<void> release_mutex(MutexHandle& handle);

// The handle's value for a program this process starts with it (process::spawn_detached_inheriting). The
// handle must be open.
std::uintptr_t mutex_native_handle(const MutexHandle& handle);

// Takes up the mutex handle `value` that this process received from the program that started it, once it
// is sure that `value` is an open handle of the mutex `name` (GetHandleInformation, then CompareObjectHandles
// with OpenMutexW(name)); from then on no program this process starts receives it. The mutex never ceased
// to exist in between: its name stayed taken while the parent let go. Fails with ERROR_INVALID_HANDLE (6)
// when `value` is no open handle of that mutex (it is then left as it is). Ownership is a matter of each
// system and no part of the contract: on Windows it stays with the parent's owning thread (abandoned when it
// ends); on Linux the handle shares the parent's, so it owns the mutex when the parent's handle did.
SysResult<MutexHandle> adopt_inherited_mutex(std::string_view name, std::uintptr_t value);

// ---- events ----

struct EventState;
struct EventStateDeleter {
  void operator()(EventState* state) const;  // CloseHandle
};
using EventHandle = std::unique_ptr<EventState, EventStateDeleter>;

struct CreatedEvent {
  EventHandle handle;
  bool already_existed = false;
};

// CreateEventW(NULL, TRUE, initial_state, name): a manual-reset event with all access. The system itself
// never creates one (an outside parent does); tests stand in for that parent. An existing event keeps
// its state.
SysResult<CreatedEvent> create_named_event(std::string_view name, bool initial_state);

// OpenEventW(access, FALSE, name). Fails with ERROR_FILE_NOT_FOUND (2) when no handle to the event is
// open anywhere.
SysResult<EventHandle> open_named_event(std::string_view name, std::uint32_t access);

// SetEvent. Fails with ERROR_ACCESS_DENIED (5) when the handle lacks EVENT_MODIFY_STATE.
SysResult<void> set_event(EventHandle& handle);

// WaitForSingleObject(event, timeout_ms): true when set, false when the limit passed first. `timeout_ms` is
// real time (kInfinite: no limit). Fails with 5 when the handle lacks SYNCHRONIZE.
SysResult<bool> wait_event(EventHandle& handle, std::uint32_t timeout_ms);

}  // namespace platform::kobj
