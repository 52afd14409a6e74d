// The Windows command line for a program and its arguments, quoted for CommandLineToArgvW.
#include "platform/process.h"

namespace platform::process {
namespace {

bool needs_quotes(std::string_view text) {
  return text.empty() || text.find_first_of(" \t") != std::string_view::npos;
}

void append_argument(std::string& out, std::string_view arg) {
  const bool quote = needs_quotes(arg);
  if (quote) out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // Backslashes count as escapes only before a double quote: double them there, and escape the quote.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (quote) {
    out.append(backslashes, '\\');  // so the closing quote is not escaped
    out.push_back('"');
  }
}

}  // namespace

std::string build_command_line(std::string_view exe, const std::vector<std::string>& args) {
  std::string out;
  // The program name is parsed without escapes: quotes only group.
  if (needs_quotes(exe)) {
    out.push_back('"');
    out.append(exe);
    out.push_back('"');
  } else {
    out.append(exe);
  }
  for (const std::string& arg : args) {
    out.push_back(' ');
    append_argument(out, arg);
  }
  return out;
}

}  // namespace platform::process
