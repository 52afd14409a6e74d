#include "organizer/file_moves.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/data_dir.h"
#include "core/ui_lang.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/text.h"
#include "base/thread.h"
#include "organizer/shell_move.h"
#include "platform/system.h"
#include "organizer/ui_text.h"

namespace organizer {

namespace {

namespace fs = base::fs;

base::Mutex<ElevatedMove>& elevated_cell() {
  static base::NoDestructor<base::Mutex<ElevatedMove>> cell{ElevatedMove{&shell_move_thread}};
  return *cell;
}

// The plain move: never replaces. A file may cross volumes (copied, flushed, then the source removed);
// a folder may not, as with MoveFileW.
base::Result<void> plain_move(const Path& source, const Path& target) {
  auto renamed = fs::rename_noreplace(source, target);
  if (renamed) return {};
  if (renamed.error().kind != "CrossesDevices" || !fs::is_file(source)) return base::err(renamed.error().text());
  // Streamed into a temporary beside the target, flushed, then renamed without replacing: a large file is
  // never held in memory, and the target appears whole or not at all. The temporary takes a name no file
  // holds yet: the folder is the user's, and a file of the user's under that name is neither replaced nor
  // removed.
  std::optional<Path> free_partial;
  for (int n = 0; n <= 999 && !free_partial; ++n) {
    Path candidate = target;
    candidate += n == 0 ? std::string(".yib-move") : ".yib-move-" + std::to_string(n);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(candidate, ec);  // a dangling link holds its name too
    if (status.type() == std::filesystem::file_type::not_found) free_partial = std::move(candidate);
  }
  if (!free_partial) return base::err(pick("没有可用的临时文件名", "No free name for the file's temporary copy"));
  const Path& partial = *free_partial;
  // A failed copy leaves nothing at `partial` (the copy cleans up its own temporary).
  auto copied = fs::copy_file(source, partial);
  if (!copied) return base::err(copied.error().text());
  auto placed = fs::fsync_file(partial);
  if (placed) placed = fs::rename_noreplace(partial, target);
  if (!placed) {
    (void)fs::remove_file(partial);
    return base::err(placed.error().text());
  }
  if (auto removed = fs::remove_file(source); !removed) {
    // The source stays where it was, so the copy goes again: one file, never two.
    (void)fs::remove_file(target);
    return base::err(removed.error().text());
  }
  return {};
}

base::Result<void> elevated_move(const Path& source, const Path& target) {
  if (fs::exists(target)) {
    return base::err(pick("目标已存在，原文件保留", "The target already exists; the original file was kept"));
  }
  ElevatedMove move = *elevated_cell().lock();
  if (!move) return base::err(pick("系统文件操作不可用", "The system file operation is unavailable"));
  base::Result<void> outcome = base::err(pick("系统文件操作线程异常", "The system file operation thread panicked"));
  auto worker = base::spawn("yib-shell-move", [&] { outcome = move(source, target); });
  if (!worker) return base::err(worker.error());
  if (!worker->join()) return base::err(pick("系统文件操作线程异常", "The system file operation thread panicked"));
  return outcome;
}

// One code point from valid UTF-8 at `i`, advancing it.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t lower_char(char32_t c) {
#if defined(_WIN32)
  // The system's own case mapping, the one its file names compare by (characters of the first plane).
  if (c <= 0xFFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
    wchar_t w = static_cast<wchar_t>(c);
    ::CharLowerBuffW(&w, 1);
    return static_cast<char32_t>(w);
  }
#else
  // ASCII folds the same with or without the locale: the common case loads none.
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  // The C.UTF-8 locale carries the Unicode simple case mappings; without it only ASCII and Latin-1 fold.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
#endif
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  return c;
}

// Components of a path as text, either separator counting, empty and "." components dropped; the first
// entry tells a rooted path ("/") from a relative one ("").
std::vector<std::string> components(const Path& p) {
  const std::string text = base::fs::path_utf8(p);
  std::vector<std::string> parts;
  parts.emplace_back(!text.empty() && (text[0] == '/' || text[0] == '\\') ? "/" : "");
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur != ".") parts.push_back(cur);
    cur.clear();
  };
  for (char c : text) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return parts;
}

bool is_drive(std::string_view part) {
  return part.size() == 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

}  // namespace

void set_elevated_move(ElevatedMove move) {
  ElevatedMove previous;
  {
    auto g = elevated_cell().lock();
    previous = std::exchange(*g, std::move(move));
  }
}

std::vector<Path> restore_roots() {
  std::vector<Path> roots;
  // Resolved like the paths compared with them, so a folder that does not exist yet (a desktop the user
  // removed) still counts by its place.
  auto add = [&](const Path& p) {
    if (auto resolved = resolve_for_confinement(p)) roots.push_back(std::move(*resolved));
  };
  if (auto desktop = platform::system::known_folder(platform::system::KnownFolder::Desktop)) add(*desktop);
  add(app::public_desktop_dir());
  if (auto data = app::data_dir()) add(*data);
  return roots;
}

std::optional<Path> resolve_for_confinement(const Path& path) {
  if (!path.is_absolute()) return std::nullopt;
  for (const Path& part : path.relative_path()) {
    if (part == "." || part == "..") return std::nullopt;
  }
  // Walk up to the deepest part that exists (a dangling link counts as existing: it is resolved, and
  // refused when its target cannot be), resolve it, and put the missing tail back as written.
  Path existing = path;
  std::vector<Path> tail;
  for (;;) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(existing, ec);
    if (!ec && status.type() != std::filesystem::file_type::not_found) break;
    if (!existing.has_relative_path()) return std::nullopt;
    tail.push_back(existing.filename());
    existing = existing.parent_path();
  }
  std::error_code ec;
  Path resolved = std::filesystem::canonical(existing, ec);
  if (ec) return std::nullopt;
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) resolved /= *it;
  return resolved;
}

bool within_restore_roots(const Path& path, const std::vector<Path>& roots) {
  const std::optional<Path> resolved = resolve_for_confinement(path);
  if (!resolved) return false;
  // A desktop or the collection folder itself is never a collected file: a record naming one would carry
  // the whole folder, every file of the user's in it, away with it.
  const auto is_root = [&](const Path& root) { return same_path_key(root) == same_path_key(*resolved); };
  if (std::ranges::any_of(roots, is_root)) return false;
  for (const Path& root : roots) {
    auto r = root.begin();
    auto i = resolved->begin();
    for (; r != root.end(); ++r, ++i) {
      if (r->empty()) continue;  // a trailing separator
      if (i == resolved->end() || *i != *r) break;
    }
    if (r == root.end()) return true;
  }
  return false;
}

bool move_paths_confined(const Path& source, const Path& target) {
  const std::vector<Path> roots = restore_roots();
  return within_restore_roots(source, roots) && within_restore_roots(target, roots);
}

std::string outside_roots_text() {
  return pick("收纳记录的路径不在桌面或收纳目录内，未移动",
              "The record's path lies outside the desktops and the collection folder; nothing was moved");
}

base::Result<void> move_managed_file(const Path& source, const Path& target) {
  return move_managed_file(source, target, restore_roots());
}

base::Result<void> move_managed_file(const Path& source, const Path& target, const std::vector<Path>& roots) {
  if (!within_restore_roots(source, roots) || !within_restore_roots(target, roots)) {
    return base::err(outside_roots_text());
  }
  if (is_under_public_desktop(source) || is_under_public_desktop(target)) return elevated_move(source, target);
  return plain_move(source, target);
}

std::string unicode_lower(std::string_view utf8) {
  const std::string valid = base::text::utf8_lossy(utf8);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) encode(lower_char(decode(valid, i)), out);
  return out;
}

std::string organizer_path_key(const Path& path) {
  std::error_code ec;
  Path canonical = std::filesystem::canonical(path, ec);
  std::string text = base::text::utf8_lossy(ec ? base::fs::path_utf8(path) : base::fs::path_utf8(canonical));
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return unicode_lower(text);
}

bool is_under_public_desktop(const Path& path) {
  const std::string key = organizer_path_key(path);
  const std::string pub = organizer_path_key(app::public_desktop_dir());
  return key == pub || key.starts_with(pub + "\\");
}

std::string same_path_key(const Path& path) {
  std::vector<std::string> parts = components(path);
  std::string key;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i <= 1 && is_drive(parts[i])) parts[i][0] = static_cast<char>(parts[i][0] | 0x20);
    key += parts[i];
    key += '\0';
  }
  return key;
}

bool same_path(const Path& a, const Path& b) { return same_path_key(a) == same_path_key(b); }

bool is_confined_record_path(const Path& path) {
  if (!path.is_absolute()) return false;
  for (const Path& part : path.relative_path()) {
    // Backslashes separate parts on Windows; here they are plain characters, yet "a\..\b" is refused too.
    const std::string text = base::fs::path_utf8(part);
    for (std::size_t from = 0;;) {
      const std::size_t cut = text.find('\\', from);
      const std::string_view piece = std::string_view(text).substr(from, cut == std::string::npos ? cut : cut - from);
      if (piece == "..") return false;
      if (cut == std::string::npos) break;
      from = cut + 1;
    }
  }
  return true;
}

std::optional<Path> unique_target_name(const Path& folder, std::string_view name) {
  Path first = folder / base::fs::path_from_utf8(name);
  if (!fs::exists(first)) return first;
  std::string stem(name);
  std::optional<std::string> ext;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = std::string(name.substr(0, dot));
    ext = std::string(name.substr(dot + 1));
  }
  for (std::uint64_t n = 1; n <= kMaxNumberedNames; ++n) {
    std::string candidate = stem + "（收纳恢复 " + std::to_string(n) + "）";
    if (ext) candidate += "." + *ext;
    Path p = folder / base::fs::path_from_utf8(candidate);
    if (!fs::exists(p)) return p;
  }
  return std::nullopt;
}

}  // namespace organizer
