// The program's URI scheme `yib`: serves the page folder to the framework windows, files only (no
// listing, no redirects, no ranges).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/framework.h"

namespace app {

inline constexpr std::string_view kSchemeName = "yib";

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header, or "" when absent.
  std::string header(std::string_view name) const;
};

// Answers one request of the scheme. Only the URI path is used: method, headers, body, query and the
// requesting web view are ignored. Each request searches the page folder again.
SchemeResponse serve_scheme_request(std::string_view uri_path);

// The framework's handler of the scheme: answers each request with serve_scheme_request.
void handle_scheme_request(const platform::framework::App& app, const platform::framework::SchemeRequest& request,
                           platform::framework::SchemeResponder responder);

// Status, "content-type: text/plain; charset=utf-8", and the text as body.
SchemeResponse plain_text_response(int status, std::string text);

// The content type for a file name by its extension (ASCII case-insensitive).
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace app
