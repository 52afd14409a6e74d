// The simulated registry: a hive kept in memory and written through to "registry.hive" in the simulation's
// folder after every change, so a later run (or a test that sets the folder again) finds it.
#include "platform/registry.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "base/fs.h"
#include "platform/sim/control.h"
#include "platform/sim/wm_state.h"

namespace platform::registry {

namespace {

using sim::wm::lower;

// name keeps the spelling of the last write, so serialize writes back that case; the values map is
// keyed by the lower-case form.
struct Value {
  std::string name;  // as written
  std::variant<std::string, std::uint32_t> data;
};

// path keeps the spelling first seen, and later writes with other case reuse the same entry.
struct Key {
  std::string path;                     // "HKLM\<sub key>" as first written
  std::map<std::string, Value> values;  // by lower-case name
};

using Hive = std::map<std::string, Key>;  // by lower-case path

// Has its own mutex, separate from the window manager lock. The hive is read from the folder
// lazily; loaded records whether that has happened for the current folder.
struct RegistryState {
  std::mutex mu;
  std::filesystem::path folder;
  Hive hive;
  bool loaded = false;
};

constexpr std::string_view kHiveFile = "registry.hive";
// The first line of the file must equal this exactly, or parse discards the file and returns the
// default hive.
constexpr std::string_view kHiveHeader = "quillmere-sim-hive 1";

// One folder per process id, under the system temp folder, or under /tmp when that cannot be
// found.
std::filesystem::path default_folder() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("quillmere-sim-" + std::to_string(::getpid()));
}

std::string root_name(Root root) { return root == Root::CurrentUser ? "HKCU" : "HKLM"; }

// Strips leading and trailing backslashes. For example, (CurrentUser, "\\Software\\X\\") gives
// "HKCU\\Software\\X". Any root other than CurrentUser maps to HKLM.
std::string key_path(Root root, std::string_view sub_key) {
  std::string sub(sub_key);
  while (!sub.empty() && sub.back() == '\\') sub.pop_back();
  while (!sub.empty() && sub.front() == '\\') sub.erase(sub.begin());
  return root_name(root) + "\\" + sub;
}

// Creates the key when missing and replaces any value with the same lower-case name.
void put(Hive& hive, const std::string& path, std::string_view name, std::variant<std::string, std::uint32_t> data) {
  Key& k = hive[lower(path)];
  if (k.path.empty()) k.path = path;
  k.values[lower(name)] = Value{std::string(name), std::move(data)};
}

// What a fresh simulated machine holds for the values the program reads.
Hive default_hive() {
  Hive h;
  put(h, "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuild", std::string("22631"));
  put(h, "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", std::string("22631"));
  put(h, "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "DisplayVersion", std::string("23H2"));
  put(h, "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName", std::string("Windows 10 Pro"));
  const std::string adapter =
      "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
  put(h, adapter, "DriverDesc", std::string("Simulated Display Adapter"));
  put(h, adapter, "DriverVersion", std::string("31.0.15.5222"));
  put(h, "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", "pv",
      std::string("120.0.2210.91"));
  put(h, "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", std::string("4f1c2e7a-0b5d-4c3e-9a8f-6d2b1e0c7a94"));
  // The Run key is created with no values, so the key exists but every value lookup in it reports
  // not found.
  Key& run = h[lower("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run")];
  run.path = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  return h;
}

// Escaping backslash, tab and line breaks keeps each record on one line with exactly the tab
// separators serialize writes. For example, "a\tb" is stored as a, backslash, t, b.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// A lone trailing backslash is kept as is, and an unknown escape yields the escaped character
// itself.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char n = s[++i];
    out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
  }
  return out;
}

// Consecutive tabs give empty fields, and a line without tabs gives one field.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

// One line per key ("K", path) and per value ("S" or "D", path, name, data). Lines that do not parse are
// skipped: a damaged hive loses those values only.
std::string serialize(const Hive& hive) {
  // Keys come out in lower-case path order. Each "K" line precedes its values, so keys with no
  // values survive a round trip.
  std::string out(kHiveHeader);
  out += '\n';
  for (const auto& [lk, key] : hive) {
    out += "K\t" + escape(key.path) + "\n";
    for (const auto& [ln, v] : key.values) {
      if (const auto* s = std::get_if<std::string>(&v.data)) {
        out += "S\t" + escape(key.path) + "\t" + escape(v.name) + "\t" + escape(*s) + "\n";
      } else {
        out += "D\t" + escape(key.path) + "\t" + escape(v.name) + "\t" + std::to_string(std::get<std::uint32_t>(v.data)) + "\n";
      }
    }
  }
  return out;
}

// A wrong first line yields the default hive, but empty text skips the loop and yields an empty
// hive.
Hive parse(std::string_view text) {
  Hive hive;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      first = false;
      if (line != kHiveHeader) return default_hive();
      continue;
    }
    const auto f = split_tabs(line);
    if (f.size() == 2 && f[0] == "K") {
      const std::string path = unescape(f[1]);
      Key& k = hive[lower(path)];
      if (k.path.empty()) k.path = path;
    } else if (f.size() == 4 && f[0] == "S") {
      put(hive, unescape(f[1]), unescape(f[2]), unescape(f[3]));
    } else if (f.size() == 4 && f[0] == "D") {
      try {
        // Text that stoul rejects, and numbers above 32 bits, drop just that value.
        const unsigned long v = std::stoul(std::string(f[3]));
        if (v <= 0xFFFFFFFFul) put(hive, unescape(f[1]), unescape(f[2]), static_cast<std::uint32_t>(v));
      } catch (...) {
      }
    }
  }
  return hive;
}

// A singleton that is never freed. The reset hook moves back to the default folder, deletes the
// hive file there (not in a folder set earlier) and forces a fresh load.
RegistryState& reg() {
  static auto* const r = [] {
    auto* p = new RegistryState();
    p->folder = default_folder();
    sim::wm::add_reset_hook([] {
      RegistryState& rs = reg();
      std::lock_guard<std::mutex> lk(rs.mu);
      rs.folder = default_folder();
      std::error_code ec;
      std::filesystem::remove(rs.folder / kHiveFile, ec);
      rs.hive.clear();
      rs.loaded = false;
    });
    return p;
  }();
  return *r;
}

// Caller holds rs.mu. Loading happens once per folder; a missing or unreadable file gives the
// default hive.
void load_locked(RegistryState& rs) {
  if (rs.loaded) return;
  rs.loaded = true;
  auto bytes = base::fs::read_file(rs.folder / kHiveFile);
  rs.hive = bytes ? parse(*bytes) : default_hive();
}

// Writes the whole hive each time, creating the folder first.
bool save_locked(RegistryState& rs, const Hive& hive) {
  if (!base::fs::create_dir_all(rs.folder)) return false;
  return base::fs::write_document(rs.folder / kHiveFile, serialize(hive)).has_value();
}

// Takes and releases the window manager lock before callers take rs.mu, so these functions never
// hold both locks at once.
std::uint32_t injected(std::string_view call) {
  sim::wm::State& s = sim::wm::state();
  sim::wm::Lock lk(s.mu);
  return sim::wm::take_injection(s, call);
}

// A missing key and a missing value both report file-not-found. The pointer aims into rs.hive and
// is only good while rs.mu is held.
SysResult<const Value*> lookup(RegistryState& rs, std::string_view call, Root root, std::string_view sub_key,
                               std::string_view name) {
  load_locked(rs);
  auto k = rs.hive.find(lower(key_path(root, sub_key)));
  if (k == rs.hive.end()) return sys_error(call, kErrorFileNotFound);
  auto v = k->second.values.find(lower(name));
  if (v == k->second.values.end()) return sys_error(call, kErrorFileNotFound);
  return &v->second;
}

// The change is applied to a copy, which is saved first. A failed save leaves the in-memory hive
// unchanged and reports access denied.
SysResult<void> store(std::string_view call, Root root, std::string_view sub_key, std::string_view name,
                      std::variant<std::string, std::uint32_t> data) {
  if (auto code = injected(call)) return sys_error(call, code);
  RegistryState& rs = reg();
  std::lock_guard<std::mutex> lk(rs.mu);
  load_locked(rs);
  Hive next = rs.hive;
  put(next, key_path(root, sub_key), name, std::move(data));
  if (!save_locked(rs, next)) return sys_error(call, kErrorAccessDenied);
  rs.hive = std::move(next);
  return {};
}

}  // namespace

SysResult<std::string> get_string(Root root, std::string_view sub_key, std::string_view name, std::size_t buffer_bytes) {
  constexpr std::string_view kCall = "RegGetValueW";
  if (auto code = injected(kCall)) return sys_error(kCall, code);
  RegistryState& rs = reg();
  std::lock_guard<std::mutex> lk(rs.mu);
  auto v = lookup(rs, kCall, root, sub_key, name);
  if (!v) return std::unexpected(v.error());
  const auto* text = std::get_if<std::string>(&(*v)->data);
  if (!text) return sys_error(kCall, kErrorUnsupportedType);
  // The check counts UTF-16 units plus a terminator, times 2 bytes. For example, "23H2" needs 10
  // bytes.
  if ((sim::wm::utf16_length(*text) + 1) * 2 > buffer_bytes) return sys_error(kCall, kErrorMoreData);
  return *text;
}

SysResult<std::uint32_t> get_dword(Root root, std::string_view sub_key, std::string_view name) {
  constexpr std::string_view kCall = "RegGetValueW";
  if (auto code = injected(kCall)) return sys_error(kCall, code);
  RegistryState& rs = reg();
  std::lock_guard<std::mutex> lk(rs.mu);
  auto v = lookup(rs, kCall, root, sub_key, name);
  if (!v) return std::unexpected(v.error());
  const auto* dw = std::get_if<std::uint32_t>(&(*v)->data);
  if (!dw) return sys_error(kCall, kErrorUnsupportedType);
  return *dw;
}

SysResult<void> set_string(Root root, std::string_view sub_key, std::string_view name, std::string_view value) {
  return store("RegSetKeyValueW", root, sub_key, name, std::string(value));
}

SysResult<void> set_dword(Root root, std::string_view sub_key, std::string_view name, std::uint32_t value) {
  return store("RegSetKeyValueW", root, sub_key, name, value);
}

// The key itself stays even after its last value is removed. k->first is already the lower-case
// map key, so next[] finds the same entry.
SysResult<void> delete_value(Root root, std::string_view sub_key, std::string_view name) {
  constexpr std::string_view kCall = "RegDeleteKeyValueW";
  if (auto code = injected(kCall)) return sys_error(kCall, code);
  RegistryState& rs = reg();
  std::lock_guard<std::mutex> lk(rs.mu);
  load_locked(rs);
  auto k = rs.hive.find(lower(key_path(root, sub_key)));
  if (k == rs.hive.end() || !k->second.values.contains(lower(name))) return sys_error(kCall, kErrorFileNotFound);
  Hive next = rs.hive;
  next[k->first].values.erase(lower(name));
  if (!save_locked(rs, next)) return sys_error(kCall, kErrorAccessDenied);
  rs.hive = std::move(next);
  return {};
}

}  // namespace platform::registry

namespace platform::sim {

// No file is touched here. The next registry call loads from the new folder, or uses defaults if
// the folder has no hive.
void set_sim_folder(const std::filesystem::path& folder) {
  auto& rs = registry::reg();
  std::lock_guard<std::mutex> lk(rs.mu);
  rs.folder = folder;
  rs.loaded = false;
  rs.hive.clear();
}

std::filesystem::path sim_folder() {
  auto& rs = registry::reg();
  std::lock_guard<std::mutex> lk(rs.mu);
  return rs.folder;
}

}  // namespace platform::sim
