// The updater's HTTPS transport over libcurl.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "update/https_transport.h"
#include "update/updater.h"

namespace update {
namespace {

// call_once makes the global init run a single time per process, even when several threads call
// https_get at once.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by the header and body callbacks of one transfer. length_sent makes on_length fire
// once, before the first chunk. aborted separates a sink refusal from a curl failure.
struct CurlCall {
  const HttpSink* sink = nullptr;
  bool length_sent = false;
  std::optional<std::uint64_t> length;
  bool aborted = false;
};

// Compares the first 15 bytes without regard to case. For example, "Content-Length: 1234\r\n"
// gives 1234, because parse_decimal accepts the blanks and the line end.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<CurlCall*>(user);
  const std::string_view line(data, size * n);
  constexpr std::string_view kName = "content-length:";
  if (line.size() >= kName.size()) {
    std::string head(line.substr(0, kName.size()));
    for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (head == kName) call->length = parse_decimal(line.substr(kName.size()));
  }
  // A new response (after a redirect) starts with its status line: forget the previous length.
  if (line.starts_with("HTTP/")) call->length.reset();
  // Returning the full size tells curl the header was consumed; any other value would end the
  // transfer.
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<CurlCall*>(user);
  if (!call->length_sent) {
    call->length_sent = true;
    if (call->sink->on_length) call->sink->on_length(call->length);
  }
  // Returning 0 instead of the chunk size makes curl stop with a write error. aborted lets
  // https_get name that case.
  if (call->sink->on_chunk && !call->sink->on_chunk(std::string_view(data, size * n))) {
    call->aborted = true;
    return 0;
  }
  return size * n;
}

}  // namespace

base::Result<long> https_get(const std::string& url, const HttpSink& sink) {
  curl_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return base::err(std::string("curl_easy_init failed"));
  CurlCall call;
  call.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // Both the first request and every redirect are limited to https, and at most 5 redirects are
  // followed.
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // Fewer than 1 byte per second over 60 seconds aborts the transfer.
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  // A server that trickles a byte now and then would otherwise hold the check (and its busy flag) for days.
  if (sink.total_timeout_s > 0) curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, sink.total_timeout_s);
  // Keeps curl from using signals for its timeouts, which a multi-threaded program needs.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "Quillmere-updater");
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &call);
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    if (call.aborted) return base::err(std::string("the response is larger than allowed"));
    return base::err(std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  // An empty body never reaches on_body, so the length is reported here. A successful call
  // therefore always reports it once.
  if (!call.length_sent && sink.on_length) sink.on_length(call.length);
  long status = 0;
  // After redirects, this is the status of the last response.
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Lets curl parse the text, allowing schemes curl does not support, and returns curl's normalised
// form. The string curl returns must be freed with curl_free.
base::Result<std::string> parse_absolute_url(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return base::err(std::string("out of memory"));
  const std::string s(text);
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return base::err(std::string(curl_url_strerror(rc)));
  }
  char* out = nullptr;
  if (const CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) {
    return base::err(std::string(curl_url_strerror(rc)));
  }
  std::string result(out);
  curl_free(out);
  return result;
}

}  // namespace update
