// The file calls of base/fs over Win32. Every file is opened with all three sharing modes, so others may
// read, write, rename and delete it meanwhile, as they may on POSIX. Renames pass MOVEFILE_WRITE_THROUGH,
// which makes them durable when they return: the folder needs no flush of its own.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs_os.h"

namespace base::fs {
namespace {

// Listed in win32_kind beside the named codes, so a quota failure gets a kind of its own instead
// of "Other".
constexpr DWORD kErrorDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED

// Maps a C runtime errno value to one of the same kind names win32_kind uses, so both error paths
// report the same kinds; any value not listed becomes "Other".
const char* errno_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EINVAL: return "InvalidInput";
    case EINTR: return "Interrupted";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case EFBIG: return "FileTooLarge";
    case ENAMETOOLONG: return "InvalidFilename";
    case EXDEV: return "CrossesDevices";
    case EBUSY: return "ResourceBusy";
    case EMLINK: return "TooManyLinks";
    case EAGAIN: return "WouldBlock";
    case EPIPE: return "BrokenPipe";
    case ENOMEM: return "OutOfMemory";
    case ENOSYS: return "Unsupported";
    default: return "Other";
  }
}

// Maps a Win32 error code to a kind name; several codes share a kind, e.g. both a missing file and
// a missing path become "NotFound". Unlisted codes become "Other".
const char* win32_kind(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return "NotFound";
    case ERROR_ACCESS_DENIED: return "PermissionDenied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "AlreadyExists";
    case ERROR_DIRECTORY: return "NotADirectory";
    case ERROR_DIR_NOT_EMPTY: return "DirectoryNotEmpty";
    case ERROR_INVALID_PARAMETER: return "InvalidInput";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "StorageFull";
    case kErrorDiskQuotaExceeded: return "FilesystemQuotaExceeded";
    case ERROR_WRITE_PROTECT: return "ReadOnlyFilesystem";
    case ERROR_FILE_TOO_LARGE: return "FileTooLarge";
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE: return "InvalidFilename";
    case ERROR_NOT_SAME_DEVICE: return "CrossesDevices";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY: return "ResourceBusy";
    case ERROR_TOO_MANY_LINKS: return "TooManyLinks";
    case ERROR_BROKEN_PIPE: return "BrokenPipe";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "OutOfMemory";
    case ERROR_TIMEOUT: return "TimedOut";
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return "Unsupported";
    default: return "Other";
  }
}

// Asks the system for the code's message in US English, in a buffer the call allocates and
// LocalFree releases, then trims the trailing CR, LF and spaces from it and converts it to UTF-8.
std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                   reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  // FormatMessageW returns the character count in n; with no buffer the text stays empty and the
  // fallback below applies.
  std::wstring text(buffer ? std::wstring_view(buffer, n) : std::wstring_view());
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  // A code with no system message still yields readable text, e.g. code 12345 gives "Windows error
  // 12345".
  if (text.empty()) return "Windows error " + std::to_string(code);
  // Two passes: the first call with no output buffer returns the UTF-8 length, and the second
  // fills a string of exactly that size.
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), len, nullptr, nullptr);
  return out;
}

// Keeps the raw Win32 code as the error's number, next to its kind and message.
IoError io_error_from_win32(DWORD code) { return IoError{win32_kind(code), static_cast<int>(code), system_text(code)}; }

std::unexpected<IoError> fail(DWORD code) { return std::unexpected(io_error_from_win32(code)); }
// GetLastError must be read straight after the failing call, before any other call can overwrite
// it.
std::unexpected<IoError> fail_last() { return fail(::GetLastError()); }

// File stores its handle as an integer; this turns it back into a HANDLE for the Win32 calls.
HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// FILETIME counts 100-nanosecond ticks in two 32-bit halves, joined here into one 64-bit count.
std::int64_t unix_ms(const FILETIME& ft) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // Subtracting the offset moves the count to the Unix epoch, and dividing by 10'000 turns ticks
  // into milliseconds.
  const std::int64_t ms = (ticks - 116'444'736'000'000'000) / 10'000;
  // Times before that epoch clamp to 0 instead of going negative.
  return ms < 0 ? 0 : ms;
}

// Same two-pass conversion as in system_text.
std::string utf8(std::wstring_view w) {
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), len, nullptr, nullptr);
  return out;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Only the file's owner may do anything with it ("owner rights"), and nothing is inherited from the folder.
constexpr wchar_t kOwnerOnlySddl[] = L"D:P(A;;FA;;;OW)";

}  // namespace

// Uses the errno value itself as the error number and strerror's text as the message.
IoError io_error_from_errno(int err) { return IoError{errno_kind(err), err, std::strerror(err)}; }

Path path_from_utf8(std::string_view utf8) {
  // An empty input returns early because the length query would report 0 characters for it.
  if (utf8.empty()) return Path();
  const int len = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), len);
  return Path(std::move(wide));
}

std::string path_utf8(const Path& path) { return utf8(path.native()); }

namespace os {

// Guards against self-move, closes the handle this File holds when ok(), then takes whatever
// other.release() returns.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (ok()) ::CloseHandle(handle_of(handle_));
    handle_ = other.release();
  }
  return *this;
}

File::~File() {
  if (ok()) ::CloseHandle(handle_of(handle_));
}

IoResult<void> File::close() {
  // The handle is released before CloseHandle, so the destructor does not close it again even if
  // the close fails.
  if (!::CloseHandle(handle_of(release()))) return fail_last();
  return {};
}

IoResult<void> File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // Each WriteFile is capped at 1 GiB so the count fits a DWORD, and the loop drops the bytes
    // actually written, since a write may take fewer than asked.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(handle_of(handle_), bytes.data(), want, &n, nullptr)) return fail_last();
    bytes.remove_prefix(n);
  }
  return {};
}

// Appends to out in 64 KiB reads until out reaches limit or the file ends.
IoResult<void> File::read_up_to(std::string& out, std::size_t limit, std::size_t known_size) {
  char buf[64 * 1024];
  while (out.size() < limit) {
    const DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - out.size()));
    DWORD n = 0;
    if (!::ReadFile(handle_of(handle_), buf, want, &n, nullptr)) return fail_last();
    // A zero-byte read marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
    // A short read that makes out exactly known_size bytes long stops early and saves the final
    // zero-byte read; e.g. with known_size 100 and limit 1000, a read of 100 bytes ends the loop.
    if (n < want && out.size() == known_size) break;
  }
  return {};
}

IoResult<void> File::flush() {
  if (!::FlushFileBuffers(handle_of(handle_))) return fail_last();
  return {};
}

void File::start_flush() {}  // FlushFileBuffers has no form that returns before the disk is done

IoResult<File> open_for_read(const Path& path, std::uint64_t* size) {
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that it is told apart from a missing file.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_last();
  // Wrapping the handle at once lets File's destructor close it on the error returns below.
  File f(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail_last();
  // A folder opened through backup semantics is refused with an errno-style error.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(IoError{"IsADirectory", EISDIR, "Is a directory"});
  // The two 32-bit size halves are joined into one 64-bit length.
  if (size) *size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return f;
}

IoResult<File> open_for_write(const Path& path, OpenMode mode, bool owner_only) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Without owner_only the descriptor stays null and the file gets default security; with it, the
  // DACL grants full access to the owner only and inherits nothing.
  if (owner_only) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlySddl, SDDL_REVISION_1, &sd, nullptr)) {
      return fail_last();
    }
    sa.lpSecurityDescriptor = sd;
  }
  // Append asks only for FILE_APPEND_DATA so every write lands at the end; OPEN_ALWAYS creates a
  // missing file. CreateNew fails if the file exists, and any other mode truncates or creates.
  const DWORD access = mode == OpenMode::Append ? FILE_APPEND_DATA : GENERIC_WRITE;
  const DWORD disposition = mode == OpenMode::CreateNew ? CREATE_NEW
                            : mode == OpenMode::Append  ? OPEN_ALWAYS
                                                        : CREATE_ALWAYS;
  HANDLE h = ::CreateFileW(path.c_str(), access, kShareAll, &sa, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The error is captured before LocalFree, which could overwrite the last error.
  const DWORD code = ::GetLastError();
  if (sd) ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return fail(code);
  return File(reinterpret_cast<std::intptr_t>(h));
}

IoResult<void> remove(const Path& path) {
  if (!::DeleteFileW(path.c_str())) return fail_last();
  return {};
}

IoResult<void> rename_replace(const Path& from, const Path& to) {
  // With MOVEFILE_REPLACE_EXISTING an existing target is overwritten.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return fail_last();
  return {};
}

IoResult<void> rename_noreplace(const Path& from, const Path& to) {
  // Without the replace flag, an existing target makes the move fail, reported as AlreadyExists.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return fail_last();
  return {};
}

IoResult<void> hard_link(const Path& existing, const Path& link) {
  // CreateHardLinkW takes the new name first and the existing file second.
  if (!::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) return fail_last();
  return {};
}

// Answers true for the codes treated as a volume that cannot hold a second name;
// ERROR_ACCESS_DENIED is among them, so a permission refusal counts as no hard links too.
bool no_hard_links(const IoError& error) {
  // FAT and many network shares keep no second names.
  return error.code == ERROR_INVALID_FUNCTION || error.code == ERROR_NOT_SUPPORTED ||
         error.code == ERROR_NOT_SAME_DEVICE || error.code == ERROR_TOO_MANY_LINKS ||
         error.code == ERROR_ACCESS_DENIED;
}

IoResult<void> flush_folder(const Path&) { return {}; }

namespace {

bool is_folder(const Path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// CreateDirectoryW from the missing parent down, so a failure carries the Win32 code (the C runtime's
// folder calls under std::filesystem report errno values instead).
IoResult<void> create_dir_all(const Path& path) {
  // The common case of an existing parent needs one call and no recursion.
  if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
  DWORD code = ::GetLastError();
  // Only a missing parent leads to recursion; every other failure goes straight to the check
  // below.
  if (code == ERROR_PATH_NOT_FOUND) {
    const Path parent = path.parent_path();
    // Stops at the top, where parent_path is empty or equals the path itself; without this check
    // the recursion would not end.
    if (parent.empty() || parent == path) return fail(code);
    if (auto made = create_dir_all(parent); !made) return made;
    if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
    code = ::GetLastError();
  }
  // An existing folder is success; a drive's root answers access denied rather than already exists.
  if ((code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) && is_folder(path)) return {};
  return fail(code);
}

IoResult<Metadata> metadata(const Path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return fail_last();
  Metadata m;
  m.is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A device is not a file, so is_file is false for it as well as for a folder.
  m.is_file = !m.is_dir && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  m.length = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  m.modified_unix_ms = unix_ms(data.ftLastWriteTime);
  return m;
}

IoResult<std::vector<DirEntry>> list_dir(const Path& path) {
  WIN32_FIND_DATAW data{};
  // The "*" pattern under the folder lists every entry in it.
  HANDLE find = ::FindFirstFileW((path / L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};  // an empty folder (no "." on some drives)
    return fail(code);
  }
  std::vector<DirEntry> out;
  do {
    const std::wstring_view name = data.cFileName;
    // The "." and ".." entries are skipped so that only real children are returned.
    if (name == L"." || name == L"..") continue;
    // Each entry carries its UTF-8 name, its full path and its last write time.
    out.push_back(DirEntry{utf8(name), path / std::wstring(name), unix_ms(data.ftLastWriteTime)});
  } while (::FindNextFileW(find, &data));
  // The reason FindNextFileW stopped is read before FindClose can change the last error.
  const DWORD code = ::GetLastError();
  ::FindClose(find);
  // Any stop other than the end of the list is a failure, and the entries gathered so far are
  // dropped.
  if (code != ERROR_NO_MORE_FILES) return fail(code);
  return out;
}

IoResult<void> restrict_to_owner(const Path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlySddl, SDDL_REVISION_1, &sd, nullptr)) {
    return fail_last();
  }
  const BOOL ok =
      ::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
  // The error is saved before LocalFree can replace it.
  const DWORD code = ::GetLastError();
  ::LocalFree(sd);
  if (!ok) return fail(code);
  return {};
}

long current_pid() { return static_cast<long>(::GetCurrentProcessId()); }

bool process_gone(long pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // When no process has the id, OpenProcess fails with ERROR_INVALID_PARAMETER; any other failure,
  // such as access denied, counts as a live process.
  if (h == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  // An ended process whose handle someone still holds keeps its id until that handle closes.
  const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  // A zero-timeout wait returns WAIT_OBJECT_0 only once the process has exited.
  return ended;
}

}  // namespace os
}  // namespace base::fs
