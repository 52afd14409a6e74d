// The desktop shell as the program sees it (GetShellWindow, SHQueryUserNotificationState, ShellExecuteW,
// the file operation object IFileOperation) and message boxes (MessageBoxW).
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <atomic>

#include "platform/dialog.h"
#include "platform/shell.h"
#include "platform/win32/win32_util.h"

namespace platform {

Hwnd get_shell_window() { return win32::from_hwnd(::GetShellWindow()); }

SysResult<int> query_user_notification_state() {
  QUERY_USER_NOTIFICATION_STATE state{};
  const HRESULT hr = ::SHQueryUserNotificationState(&state);
  if (FAILED(hr)) return win32::hr_error("SHQueryUserNotificationState", hr);
  return static_cast<int>(state);
}

// The ShellExecuteW result is returned as an integer without translation. Values above 32 mean
// success, and smaller values are error codes.
std::intptr_t shell_execute_open(Hwnd owner, std::string_view target) {
  const std::wstring w = win32::wide(target);
  HINSTANCE r = ::ShellExecuteW(win32::to_hwnd(owner), L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<std::intptr_t>(r);
}

namespace {

// The progress sink the move hands the shell: PreMoveItem answers what the caller's hook answers (S_OK lets
// the move go on); every other notification is acknowledged. Lives on the caller's stack for the one
// operation, which is released before it.
class MoveSink final : public IFileOperationProgressSink {
 public:
  // Keeps a reference to the caller's function, which must outlive the sink. shell_move_item
  // passes its own parameter.
  explicit MoveSink(const std::function<std::uint32_t()>& pre_move_item) : pre_move_item_(pre_move_item) {}

  // Only IUnknown and IFileOperationProgressSink are answered; each success adds a reference.
  IFACEMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IFileOperationProgressSink))) {
      *out = static_cast<IFileOperationProgressSink*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count only counts. The sink is never deleted at zero because its storage belongs to the
  // caller's scope; it starts at 1 for that owner.
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  IFACEMETHODIMP_(ULONG) Release() override { return --refs_; }

  IFACEMETHODIMP StartOperations() override { return S_OK; }
  IFACEMETHODIMP FinishOperations(HRESULT) override { return S_OK; }
  IFACEMETHODIMP PreRenameItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  IFACEMETHODIMP PostRenameItem(DWORD, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override { return S_OK; }
  // The hook's value is handed to the shell as an HRESULT. An empty function always allows the
  // move.
  IFACEMETHODIMP PreMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override {
    return pre_move_item_ ? static_cast<HRESULT>(pre_move_item_()) : S_OK;
  }
  IFACEMETHODIMP PostMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override {
    return S_OK;
  }
  IFACEMETHODIMP PreCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
  IFACEMETHODIMP PostCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override {
    return S_OK;
  }
  IFACEMETHODIMP PreDeleteItem(DWORD, IShellItem*) override { return S_OK; }
  IFACEMETHODIMP PostDeleteItem(DWORD, IShellItem*, HRESULT, IShellItem*) override { return S_OK; }
  IFACEMETHODIMP PreNewItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  IFACEMETHODIMP PostNewItem(DWORD, IShellItem*, LPCWSTR, LPCWSTR, DWORD, HRESULT, IShellItem*) override {
    return S_OK;
  }
  IFACEMETHODIMP UpdateProgress(UINT, UINT) override { return S_OK; }
  IFACEMETHODIMP ResetTimer() override { return S_OK; }
  IFACEMETHODIMP PauseTimer() override { return S_OK; }
  IFACEMETHODIMP ResumeTimer() override { return S_OK; }

 private:
  const std::function<std::uint32_t()>& pre_move_item_;
  std::atomic<ULONG> refs_{1};
};

// Releases a COM interface pointer when the scope ends.
template <class T>
struct Releaser {
  // A null pointer is skipped, so a creation that failed leaves nothing to release.
  T* p = nullptr;
  ~Releaser() {
    if (p) p->Release();
  }
};

// CLSID_FileOperation.
constexpr CLSID kClsidFileOperation = {0x3ad05575, 0x8857, 0x4850, {0x92, 0x77, 0x11, 0xb8, 0x5b, 0xdb, 0x8e, 0x09}};

}  // namespace

// Creates the file operation, sets the flags, makes shell items for the source and the destination
// folder, queues one move with the sink, performs it, and then asks whether anything was aborted.
// An abort, for example one the hook asked for, is returned as true, not as an error. The
// Releasers are destroyed in reverse order (folder, from, op), and the sink goes last.
SysResult<bool> shell_move_item(const std::filesystem::path& source, const std::filesystem::path& target_folder,
                                std::string_view new_name, std::uint32_t flags,
                                const std::function<std::uint32_t()>& pre_move_item) {
  // Declared before the operation, so it is destroyed after it: the operation may hold the sink until its
  // last Release.
  MoveSink sink(pre_move_item);
  Releaser<IFileOperation> op;
  HRESULT hr = ::CoCreateInstance(kClsidFileOperation, nullptr, CLSCTX_ALL, __uuidof(IFileOperation),
                                  reinterpret_cast<void**>(&op.p));
  if (FAILED(hr)) return win32::hr_error("CoCreateInstance(FileOperation)", hr);
  if (hr = op.p->SetOperationFlags(flags); FAILED(hr)) return win32::hr_error("SetOperationFlags", hr);
  Releaser<IShellItem> from;
  hr = ::SHCreateItemFromParsingName(source.wstring().c_str(), nullptr, __uuidof(IShellItem),
                                     reinterpret_cast<void**>(&from.p));
  if (FAILED(hr)) return win32::hr_error("SHCreateItemFromParsingName", hr);
  Releaser<IShellItem> folder;
  hr = ::SHCreateItemFromParsingName(target_folder.wstring().c_str(), nullptr, __uuidof(IShellItem),
                                     reinterpret_cast<void**>(&folder.p));
  if (FAILED(hr)) return win32::hr_error("SHCreateItemFromParsingName", hr);
  const std::wstring name = win32::wide(new_name);
  if (hr = op.p->MoveItem(from.p, folder.p, name.c_str(), &sink); FAILED(hr)) return win32::hr_error("MoveItem", hr);
  // PerformOperations can succeed even when an item was aborted, which is why the abort state is
  // queried separately.
  if (hr = op.p->PerformOperations(); FAILED(hr)) return win32::hr_error("PerformOperations", hr);
  BOOL aborted = FALSE;
  if (hr = op.p->GetAnyOperationsAborted(&aborted); FAILED(hr)) return win32::hr_error("GetAnyOperationsAborted", hr);
  return aborted != FALSE;
}

SysResult<int> message_box(Hwnd owner, std::string_view text, std::string_view caption, std::uint32_t flags) {
  const std::wstring t = win32::wide(text), c = win32::wide(caption);
  const int r = ::MessageBoxW(win32::to_hwnd(owner), t.c_str(), c.c_str(), flags);
  // MessageBoxW returns 0 only on failure; any other value is the id of the chosen button.
  if (r == 0) return win32::last_error("MessageBoxW");
  return r;
}

}  // namespace platform
