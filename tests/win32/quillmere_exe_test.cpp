// The Windows program itself, started as a user starts it: it takes the single-instance gate (a second copy
// hands off and ends), makes its tray icon, and, with no web-view runtime in this build, ends with that
// error logged and shown once instead of a crash. The profile and the page folder have non-ASCII names, as
// many users' do: the program finds, writes and logs its files there.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A path of the build machine as this process sees it: under Wine a Unix path is on drive Z:.
fs::path host_path(std::string text) {
  if (!text.empty() && text.front() == '/') {
    for (char& c : text) c = c == '/' ? '\\' : c;
    text = "Z:" + text;
  }
  return fs::path(text);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// UTF-16 to UTF-8, as the program writes paths into its logs.
std::string utf8(const std::wstring& wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Polls `done` every 20 ms for at most `seconds` of real time: the program lives outside the test.
bool wait_for(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Child {
  PROCESS_INFORMATION info{};
  ~Child() {
    if (info.hProcess) {
      if (::WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(info.hProcess, 99);
      ::CloseHandle(info.hProcess);
      ::CloseHandle(info.hThread);
    }
  }
  bool ended() const { return ::WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0; }
  DWORD exit_code() const {
    DWORD code = 0;
    ::GetExitCodeProcess(info.hProcess, &code);
    return code;
  }
};

HWND message_box_of(DWORD pid) {
  HWND box = nullptr;
  while ((box = ::FindWindowExW(nullptr, box, L"#32770", nullptr)) != nullptr) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(box, &owner);
    if (owner == pid && ::IsWindowVisible(box)) return box;
  }
  return nullptr;
}

std::wstring box_text(HWND box) {
  std::wstring all;
  for (HWND child = ::GetWindow(box, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    wchar_t text[1024] = {};
    ::GetWindowTextW(child, text, 1024);
    all += text;
    all += L"\n";
  }
  return all;
}

class QuillmereExe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every copy of the program shares one single-instance gate: tests that start it (ctest runs them side
    // by side) take turns.
    turn_ = ::CreateMutexW(nullptr, FALSE, L"Local\\quillmere-exe-test-turn");
    ASSERT_NE(turn_, nullptr);
    const DWORD waited = ::WaitForSingleObject(turn_, 240'000);
    ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) << "no turn: " << waited;
    exe_ = host_path(YIB_BINARY_DIR) / "quillmere.exe";
    ASSERT_TRUE(fs::exists(exe_)) << exe_.string();
    root_ = fs::temp_directory_path() / ("quillmere-exe-test-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(root_);
    profile_ = root_ / L"Zo\u00EB \u6C60\u5858";  // "Zoë 池塘": no one ANSI code page holds both
    pages_ = root_ / L"\u9875\u9762 Zo\u00EB";   // "页面 Zoë"
    fs::create_directories(profile_);
    fs::copy(host_path(YIB_SOURCE_DIR) / "tests" / "fixtures" / "dist", pages_, fs::copy_options::recursive);
    ::SetEnvironmentVariableW(L"USERPROFILE", profile_.c_str());
    ::SetEnvironmentVariableW(L"YIB_DIST_DIR", pages_.c_str());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (turn_) {
      ::ReleaseMutex(turn_);
      ::CloseHandle(turn_);
    }
  }

  // Starts the program with its standard output and error in `out`. The update check goes to a closed
  // local port: no run of the tests reaches the network.
  void start(Child& child, const fs::path& out, const std::wstring& extra_args = L"") {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE file = ::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = file;
    si.hStdError = file;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    std::wstring command = L"\"" + exe_.wstring() + L"\" --update-url=https://127.0.0.1:9/latest.json" + extra_args;
    const BOOL ok = ::CreateProcessW(exe_.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                                     &child.info);
    ::CloseHandle(file);
    ASSERT_TRUE(ok) << "CreateProcessW failed: " << ::GetLastError();
  }

  // Starts the program and waits for its one error box (the missing web-view runtime); the box's handle.
  void start_until_box(Child& child, const fs::path& out, HWND& box) {
    ASSERT_NO_FATAL_FAILURE(start(child, out));
    ASSERT_TRUE(wait_for([&] { return child.ended() || (box = message_box_of(child.info.dwProcessId)) != nullptr; }, 90))
        << "no error box; output:\n" << read_all(out);
    ASSERT_NE(box, nullptr) << "the program ended with code " << child.exit_code() << "; output:\n" << read_all(out);
    EXPECT_NE(box_text(box).find(L"WebView2 runtime is not available"), std::wstring::npos);
  }
  // Starts a duplicate copy and waits until it ended with code 0; its output.
  std::string run_duplicate(const fs::path& out) {
    Child second;
    start(second, out);
    EXPECT_TRUE(wait_for([&] { return second.ended(); }, 60)) << read_all(out);
    EXPECT_EQ(second.exit_code(), 0u) << read_all(out);
    return read_all(out);
  }

  HANDLE turn_ = nullptr;
  fs::path exe_;
  fs::path root_;
  fs::path profile_;
  fs::path pages_;
};

TEST_F(QuillmereExe, StartsTakesTheGateMakesItsTrayAndEndsWithTheMissingRuntime) {
  Child first;
  const fs::path first_out = profile_ / "first.out";
  HWND box = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_until_box(first, first_out, box));

  // A second copy while the first runs: it hands the show-editor request over and ends at once.
  const std::string second_text = run_duplicate(profile_ / "second.out");
  EXPECT_NE(second_text.find("已有实例在跑(单实例闸)"), std::string::npos) << second_text;
  EXPECT_TRUE(fs::exists(profile_ / ".quillmere" / "show-editor.req"));
  // The first copy's watcher reads the request back from the same folder.
  const fs::path attach_log = profile_ / ".quillmere" / "attach.log";
  EXPECT_TRUE(wait_for([&] { return read_all(attach_log).find("show_editor requested") != std::string::npos; }, 30))
      << read_all(attach_log);

  // A duplicate started by autostart ends quietly, one in restore mode ends with code 1; neither writes a
  // request.
  const auto request_before = read_all(profile_ / ".quillmere" / "show-editor.req");
  for (const auto& [args, code] : {std::pair{L" --autostart", 0u}, std::pair{L" --restore-organizer", 1u}}) {
    Child other;
    const fs::path other_out = profile_ / "other.out";
    ASSERT_NO_FATAL_FAILURE(start(other, other_out, args));
    ASSERT_TRUE(wait_for([&] { return other.ended(); }, 60)) << read_all(other_out);
    EXPECT_EQ(other.exit_code(), code) << read_all(other_out);
    EXPECT_EQ(read_all(other_out).find("已有实例在跑"), std::string::npos) << read_all(other_out);
  }
  EXPECT_EQ(read_all(profile_ / ".quillmere" / "show-editor.req"), request_before);
  EXPECT_NE(read_all(attach_log).find("gate duplicate_launch mode=autostart action=exit"), std::string::npos);

  // The user closes the box: the program ends with code 1, no crash.
  ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  ASSERT_TRUE(wait_for([&] { return first.ended(); }, 60)) << read_all(first_out);
  EXPECT_EQ(first.exit_code(), 1u);

  const std::string out = read_all(first_out);
  EXPECT_NE(out.find("[yib] 托盘已创建"), std::string::npos) << out;
  EXPECT_EQ(count(out, "error webview_runtime_unavailable"), 1u) << out;
  const std::string log = read_all(attach_log);
  EXPECT_NE(log.find("=== attach.log:" + utf8(attach_log.wstring()) + " |"), std::string::npos) << log;
  EXPECT_NE(log.find("dist source=YIB_DIST_DIR path=" + utf8(pages_.wstring()) + " index=1"), std::string::npos)
      << log;
  EXPECT_NE(log.find("host_start_failed"), std::string::npos) << log;  // Wine has no Progman to attach to
  EXPECT_NE(log.find("The WebView2 runtime is not available in this build"), std::string::npos) << log;
  EXPECT_EQ(count(log, "error webview_runtime_unavailable"), 1u) << log;
  EXPECT_EQ(message_box_of(first.info.dwProcessId), nullptr);
}

// A profile whose data folder cannot be made (a file of its name is in the way, as when the folder cannot
// be written): the program says why in the words of the system (no misread error code), still shows its
// one box and ends with code 1, and leaves the file as it was; a second copy's hand-off that cannot be
// written is said in the attach log's fallback file (a program started from the desktop has no console),
// not lost without a word.
TEST_F(QuillmereExe, AProfileWhoseDataFolderCannotBeMade) {
  const fs::path in_the_way = profile_ / ".quillmere";
  std::ofstream(in_the_way, std::ios::binary) << "the user's own file";
  const fs::path out_dir = root_ / "out";
  fs::create_directories(out_dir);
  // The copies' temporary folder, where the fallback log goes, is the test's own.
  const fs::path temp = root_ / L"temp \u6C60";
  fs::create_directories(temp);
  struct TempScope {
    std::wstring tmp, temp;
    static std::wstring get(const wchar_t* name) {
      wchar_t value[1024] = {};
      return ::GetEnvironmentVariableW(name, value, 1024) ? value : L"";
    }
    TempScope() : tmp(get(L"TMP")), temp(get(L"TEMP")) {}
    ~TempScope() {
      ::SetEnvironmentVariableW(L"TMP", tmp.empty() ? nullptr : tmp.c_str());
      ::SetEnvironmentVariableW(L"TEMP", temp.empty() ? nullptr : temp.c_str());
    }
  } restore_temp;
  ::SetEnvironmentVariableW(L"TMP", temp.c_str());
  ::SetEnvironmentVariableW(L"TEMP", temp.c_str());
  const fs::path fallback = temp / "Quillmere" / "yib-attach.log";

  Child first;
  const fs::path first_out = out_dir / "first.out";
  HWND box = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_until_box(first, first_out, box));

  const std::string second_text = run_duplicate(out_dir / "second.out");
  EXPECT_NE(second_text.find("gate show_editor_request_failed"), std::string::npos) << second_text;
  EXPECT_EQ(second_text.find("(os error 17)"), std::string::npos) << "an errno read as a Win32 code\n" << second_text;
  const std::string failed_line =
      "] gate show_editor_request_failed path=" + utf8((in_the_way / "show-editor.req").wstring()) + " error=";
  EXPECT_NE(read_all(fallback).find(failed_line), std::string::npos) << read_all(fallback);

  ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  ASSERT_TRUE(wait_for([&] { return first.ended(); }, 60)) << read_all(first_out);
  EXPECT_EQ(first.exit_code(), 1u);
  const std::string first_text = read_all(first_out);
  EXPECT_EQ(first_text.find("(os error 17)"), std::string::npos) << "an errno read as a Win32 code\n" << first_text;
  EXPECT_EQ(count(first_text, "error webview_runtime_unavailable"), 1u) << first_text;
  EXPECT_EQ(read_all(in_the_way), "the user's own file");
}

}  // namespace
