// The updater's HTTPS transport over WinHTTP: HTTPS only, redirects never down to HTTP, the system's
// certificate checks, the proxy the system is set up for.
#include <windows.h>
#include <winhttp.h>

#include <memory>

#include "base/clock.h"
#include "update/https_transport.h"
#include "update/updater.h"

namespace update {
namespace {

// Used for both name resolution and connecting, matching the other transport's 30-second connect
// limit.
constexpr DWORD kConnectTimeoutMs = 30'000;
// No byte for this long aborts the transfer, as the low-speed limit of the other transport does.
constexpr DWORD kStallTimeoutMs = 60'000;

// Two passes: the first asks for the length, the second converts. Empty input gives n = 0 and an
// empty string.
std::wstring wide(std::string_view s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// GetLastError is read first, before any other call can overwrite it. The message is looked up in
// winhttp.dll's table, then in the system's. Trailing CR, LF and blanks are trimmed, giving
// "<call>: <message> (os error <code>)".
std::string failure(std::string_view call) {
  const DWORD code = ::GetLastError();
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<LPWSTR>(&text), 0,
                                   nullptr);
  std::wstring message(text ? std::wstring_view(text, n) : std::wstring_view());
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  return std::string(call) + ": " + (message.empty() ? "error" : narrow(message)) + " (os error " +
         std::to_string(code) + ")";
}

// Closes its handle on scope exit. Because session, connection and request are declared in that
// order, they close in reverse: the request first, the session last.
struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) ::WinHttpCloseHandle(h);
  }
};

struct Cracked {
  INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

std::optional<Cracked> crack(const std::wstring& url) {
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &uc) || uc.dwHostNameLength == 0) {
    return std::nullopt;
  }
  Cracked c;
  c.scheme = uc.nScheme;
  c.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  c.port = uc.nPort;
  c.path.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  c.path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (c.path.empty() || c.path.front() != L'/') c.path.insert(0, L"/");
  return c;
}

}  // namespace

// Rejects anything but https before opening a session, then connects and sends a plain GET. It
// reports the Content-Length once, streams the body to the sink in the pieces WinHTTP has ready,
// and answers the status code.
base::Result<long> https_get(const std::string& url, const HttpSink& sink) {
  const auto cracked = crack(wide(url));
  if (!cracked) return base::err("WinHttpCrackUrl: not an absolute URL: " + url);
  if (cracked->scheme != INTERNET_SCHEME_HTTPS) return base::err("only HTTPS is allowed: " + url);
  Handle session{::WinHttpOpen(L"Quillmere-updater", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.h) return base::err(failure("WinHttpOpen"));
  ::WinHttpSetTimeouts(session.h, kConnectTimeoutMs, kConnectTimeoutMs, kStallTimeoutMs, kStallTimeoutMs);
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  ::WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  Handle connection{::WinHttpConnect(session.h, cracked->host.c_str(), cracked->port, 0)};
  if (!connection.h) return base::err(failure("WinHttpConnect"));
  Handle request{::WinHttpOpenRequest(connection.h, L"GET", cracked->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)};
  if (!request.h) return base::err(failure("WinHttpOpenRequest"));
  if (!::WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return base::err(failure("WinHttpSendRequest"));
  }
  if (!::WinHttpReceiveResponse(request.h, nullptr)) return base::err(failure("WinHttpReceiveResponse"));

  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return base::err(failure("WinHttpQueryHeaders"));
  }
  std::optional<std::uint64_t> length;
  wchar_t length_text[32] = {};
  // The size is in bytes; it is divided by sizeof(wchar_t) to get the character count. Without the
  // header, the length stays nullopt.
  DWORD length_size = sizeof(length_text);
  if (::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length_text,
                            &length_size, WINHTTP_NO_HEADER_INDEX)) {
    length = parse_decimal(narrow(std::wstring_view(length_text, length_size / sizeof(wchar_t))));
  }
  if (sink.on_length) sink.on_length(length);

  const std::int64_t started = base::clock::real_steady_ms();
  std::string buffer;
  for (;;) {
    // The total limit is checked only between reads, so a single blocked read can overrun it by up
    // to the stall timeout.
    if (sink.total_timeout_s > 0 && base::clock::real_steady_ms() - started > sink.total_timeout_s * 1000) {
      return base::err(std::string("the transfer took longer than its time limit"));
    }
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request.h, &available)) return base::err(failure("WinHttpQueryDataAvailable"));
    // Zero bytes available marks the end of the body.
    if (available == 0) break;
    buffer.resize(available);
    DWORD read = 0;
    if (!::WinHttpReadData(request.h, buffer.data(), available, &read)) return base::err(failure("WinHttpReadData"));
    if (read == 0) break;
    // A sink that returns false ends the transfer with an error, and no status is returned.
    if (sink.on_chunk && !sink.on_chunk(std::string_view(buffer.data(), read))) {
      return base::err(std::string("the transfer was aborted"));
    }
  }
  return static_cast<long>(status);
}

base::Result<std::string> parse_absolute_url(std::string_view text) {
  const auto cracked = crack(wide(text));
  if (!cracked) return base::err(std::string("not an absolute URL"));
  std::wstring host = cracked->host;
  ::CharLowerBuffW(host.data(), static_cast<DWORD>(host.size()));
  const bool https = cracked->scheme == INTERNET_SCHEME_HTTPS;
  const bool default_port = cracked->port == (https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
  std::string out = https ? "https://" : "http://";
  out += narrow(host);
  if (!default_port) out += ":" + std::to_string(cracked->port);
  out += narrow(cracked->path);
  return out;
}

}  // namespace update
