// Mouse and keyboard input over user32: the cursor, key state, the low-level mouse hook, WinEvent hooks and
// raw input. The hook procedure types match the Win32 ones (HookProc is HOOKPROC); a WinEvent procedure
// takes plain values, so one trampoline forwards to it.
#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>

#include "base/once.h"
#include "platform/input.h"
#include "platform/win32/win32_util.h"

namespace platform {
namespace {

using win32::from_hwnd;
using win32::to_hwnd;

// Maps each hook handle returned by SetWinEventHook to the caller's procedure; the mutex guards
// the map because the trampoline reads it while set_win_event_hook and unhook_win_event change it.
struct WinEventProcs {
  std::mutex mu;
  std::map<HWINEVENTHOOK, WinEventProc> procs;
};
// Built on first use, so set_win_event_hook, unhook_win_event and the trampoline all share one
// instance whatever the static initialization order.
WinEventProcs& win_event_procs() {
  static base::NoDestructor<WinEventProcs> p;
  return *p;
}

// Receives the events of every WinEvent hook installed here and finds the caller's procedure by
// hook handle; events for a handle no longer in the map are dropped.
void CALLBACK win_event_trampoline(HWINEVENTHOOK hook, DWORD event, HWND hwnd, LONG id_object, LONG id_child,
                                   DWORD thread, DWORD time) {
  // The procedure is copied out under the lock and called after it is released, so a procedure
  // that calls set_win_event_hook or unhook_win_event does not deadlock on the non-recursive
  // mutex.
  WinEventProc proc = nullptr;
  {
    WinEventProcs& p = win_event_procs();
    std::lock_guard lock(p.mu);
    if (auto it = p.procs.find(hook); it != p.procs.end()) proc = it->second;
  }
  if (proc) {
    proc(Hwineventhook{reinterpret_cast<std::uintptr_t>(hook)}, event, from_hwnd(hwnd), id_object, id_child, thread,
         time);
  }
}

}  // namespace

SysResult<Point> get_cursor_pos() {
  POINT p{};
  if (!::GetCursorPos(&p)) return win32::last_error("GetCursorPos");
  return Point{p.x, p.y};
}

std::int16_t get_async_key_state(int vk) {
  // Codes outside 1..254 answer 0 without calling user32, e.g. vk 0 or 255.
  if (vk < 1 || vk > 254) return 0;
  // Keeps only the top bit (key down now) and drops the low "pressed since last call" bit;
  // narrowed to int16, a held key reads -32768 and a released one 0.
  return static_cast<std::int16_t>(::GetAsyncKeyState(vk) & 0x8000);
}

SysResult<Hhook> set_windows_hook_ex(int id, HookProc proc) {
  // Only the low-level mouse hook is accepted; any other id fails with invalid parameter before
  // user32 is called.
  if (id != kWhMouseLl) return sys_error("SetWindowsHookExW", kErrorInvalidParameter);
  // The caller's procedure reads lparam as MsllHookStruct, so its size must match the system
  // structure.
  static_assert(sizeof(MsllHookStruct) == sizeof(MSLLHOOKSTRUCT));
  // Low-level hooks are global (thread id 0) and need a module handle, here the executable's; the
  // procedure runs on the installing thread, which must keep pumping messages.
  HHOOK h = ::SetWindowsHookExW(WH_MOUSE_LL, reinterpret_cast<HOOKPROC>(proc), ::GetModuleHandleW(nullptr), 0);
  if (h == nullptr) return win32::last_error("SetWindowsHookExW");
  return Hhook{reinterpret_cast<std::uintptr_t>(h)};
}

SysResult<void> unhook_windows_hook_ex(Hhook hook) {
  if (!::UnhookWindowsHookEx(reinterpret_cast<HHOOK>(hook.raw))) return win32::last_error("UnhookWindowsHookEx");
  return {};
}

Lresult call_next_hook_ex(Hhook hook, int code, Wparam wparam, Lparam lparam) {
  return ::CallNextHookEx(reinterpret_cast<HHOOK>(hook.raw), code, wparam, lparam);
}

SysResult<Hwineventhook> set_win_event_hook(std::uint32_t event_min, std::uint32_t event_max, WinEventProc proc,
                                            std::uint32_t pid, std::uint32_t tid, std::uint32_t flags) {
  if (event_min > event_max || proc == nullptr) return sys_error("SetWinEventHook", kErrorInvalidParameter);
  // The trampoline may run before the map holds the hook only for events of the installing thread's own
  // message retrieval, which cannot happen inside this call.
  WinEventProcs& p = win_event_procs();
  // The lock is held across SetWinEventHook and the insert, so a lookup from another thread waits
  // until h is in the map.
  std::lock_guard lock(p.mu);
  HWINEVENTHOOK h = ::SetWinEventHook(event_min, event_max, nullptr, &win_event_trampoline, pid, tid,
                                      flags | WINEVENT_OUTOFCONTEXT);
  if (h == nullptr) return win32::last_error("SetWinEventHook");
  // Assignment rather than insert, so a handle value the system reuses after an earlier unhook
  // replaces the stale entry.
  p.procs[h] = proc;
  return Hwineventhook{reinterpret_cast<std::uintptr_t>(h)};
}

bool unhook_win_event(Hwineventhook hook) {
  HWINEVENTHOOK h = reinterpret_cast<HWINEVENTHOOK>(hook.raw);
  // The map entry is erased even when UnhookWinEvent fails, so the trampoline stops forwarding for
  // h either way; the result reports only the system call.
  const bool ok = ::UnhookWinEvent(h) != 0;
  WinEventProcs& p = win_event_procs();
  std::lock_guard lock(p.mu);
  p.procs.erase(h);
  return ok;
}

SysResult<void> register_raw_input_devices(const std::vector<RawInputDevice>& devices) {
  if (devices.empty()) return sys_error("RegisterRawInputDevices", kErrorInvalidParameter);
  std::vector<RAWINPUTDEVICE> raw;
  for (const RawInputDevice& d : devices) {
    // Every nonzero target is checked before anything is registered, so one dead window fails the
    // whole list; a zero target becomes a null HWND, which follows keyboard focus.
    if (d.target && !::IsWindow(to_hwnd(d.target))) return sys_error("RegisterRawInputDevices", kErrorInvalidWindowHandle);
    raw.push_back(RAWINPUTDEVICE{d.usage_page, d.usage, d.flags, to_hwnd(d.target)});
  }
  if (!::RegisterRawInputDevices(raw.data(), static_cast<UINT>(raw.size()), sizeof(RAWINPUTDEVICE))) {
    return win32::last_error("RegisterRawInputDevices");
  }
  return {};
}

SysResult<std::uint32_t> get_raw_input_data(Lparam handle, void* buffer, std::uint32_t buffer_size) {
  static_assert(sizeof(RawInput) <= sizeof(RAWINPUT));
  // In/out: the buffer capacity going in, the needed or copied size coming out.
  UINT size = buffer_size;
  const UINT r = ::GetRawInputData(reinterpret_cast<HRAWINPUT>(handle), RID_INPUT, buffer, &size,
                                   sizeof(RAWINPUTHEADER));
  if (r == static_cast<UINT>(-1)) return win32::last_error("GetRawInputData");
  // With a null buffer GetRawInputData returns 0 and writes the needed size into size, so that
  // size is answered; e.g. query with nullptr, get 48, allocate 48 and call again for r bytes.
  return buffer == nullptr ? size : r;
}

}  // namespace platform
