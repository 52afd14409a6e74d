// The Windows command line for a program and its arguments, quoted for CommandLineToArgvW.
#include "platform/process.h"
#include "platform/process_wide.h"

#include <utility>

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

std::string detail::program_part(std::string_view exe) {
  // The program name is parsed without escapes: quotes only group.
  if (!needs_quotes(exe)) return std::string(exe);
  return "\"" + std::string(exe) + "\"";
}

std::vector<std::string> split_command_line_tail(std::string_view tail) {
  std::vector<std::string> out;
  std::string arg;
  bool in_arg = false;
  bool quoted = false;
  for (std::size_t i = 0; i < tail.size();) {
    const char c = tail[i];
    if ((c == ' ' || c == '\t') && !quoted) {
      if (in_arg) out.push_back(std::exchange(arg, {}));
      in_arg = false;
      ++i;
      continue;
    }
    in_arg = true;
    if (c == '\\') {
      std::size_t n = 0;
      while (i < tail.size() && tail[i] == '\\') ++n, ++i;
      if (i < tail.size() && tail[i] == '"') {
        arg.append(n / 2, '\\');
        if (n % 2 == 1) {
          arg.push_back('"');
          ++i;
        }
      } else {
        arg.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < tail.size() && tail[i + 1] == '"') {
        arg.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    arg.push_back(c);
    ++i;
  }
  if (in_arg) out.push_back(std::move(arg));
  return out;
}

std::string build_command_line(std::string_view exe, const std::vector<std::string>& args) {
  std::string out = detail::program_part(exe);
  for (const std::string& arg : args) {
    out.push_back(' ');
    append_argument(out, arg);
  }
  return out;
}

}  // namespace platform::process
