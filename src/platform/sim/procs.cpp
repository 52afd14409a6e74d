// The simulated desktop's process table as the window-side code reads it, and the version resources of
// image files. Details live beside the window manager's process records, under its lock.
#include <algorithm>
#include <cstring>
#include <map>

#include "base/clock.h"
#include "platform/desktop_process.h"
#include "platform/sim/process_control.h"
#include "platform/sim/wm_state.h"

namespace platform {

using namespace sim::wm;
using sim::DesktopProcessDetails;
using sim::VersionResource;

namespace {

// Milliseconds from the FILETIME epoch to the Unix epoch. creation_filetime adds it before scaling
// to 100-ns units.
constexpr std::int64_t kUnixEpochAsFiletimeMs = 11'644'473'600'000;

// Per-pid details kept beside State::processes rather than inside it. Every reader and writer
// takes s.mu, so the window manager's lock also guards this state.
struct ProcState {
  std::map<std::uint32_t, DesktopProcessDetails> details;
  std::vector<desktop_process::ProcessEntry> extra_entries;
  std::map<std::string, VersionResource> versions;  // by lower-case path
};

// A singleton that is built on first use and never freed. The reset hook it registers reassigns
// the whole state under s.mu; this empties details, extra entries and version resources together.
ProcState& proc_state() {
  static ProcState* const st = [] {
    auto* p = new ProcState();
    add_reset_hook([] {
      State& s = state();
      Lock lk(s.mu);
      proc_state() = ProcState();
    });
    return p;
  }();
  return *st;
}

// The details of a live process, defaults filled in on first sight.
DesktopProcessDetails& details_of(ProcState& st, const Process& p) {
  // operator[] creates the entry on first sight. Defaults are filled only while the fields are
  // empty, so a creation time is stamped once and then stays fixed. For example, "Notepad.EXE"
  // yields "C:\Program Files\Notepad\Notepad.EXE". The explorer and ".exe" tests ignore case, and
  // a name of exactly ".exe" keeps no stem cut.
  DesktopProcessDetails& d = st.details[p.pid];
  if (!d.image_path) {
    std::string exe = p.exe;
    if (lower(exe) == "explorer.exe") {
      d.image_path = "C:\\Windows\\explorer.exe";
    } else {
      std::string stem = exe;
      if (stem.size() > 4 && lower(stem.substr(stem.size() - 4)) == ".exe") stem.resize(stem.size() - 4);
      d.image_path = "C:\\Program Files\\" + stem + "\\" + exe;
    }
  }
  if (!d.created_unix_ms) d.created_unix_ms = base::clock::unix_ms();
  return d;
}

// Little-endian, least significant byte first; get_u32 reads it back the same way.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// No bounds check happens here. ver_query_value ensures that four bytes exist at `at` before
// calling.
std::uint32_t get_u32(const std::vector<std::uint8_t>& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
  return v;
}

// The simulation's block: "QVER", then (key length, key, value length, value) records, zero padding.
std::vector<std::uint8_t> encode(const VersionResource& r) {
  // Keys are lower-cased, so lookups ignore case. String values become UTF-16LE plus two zero
  // bytes for the terminator. Records come out in the map's key order after the fixed and
  // translation entries.
  std::vector<std::uint8_t> out = {'Q', 'V', 'E', 'R'};
  auto add = [&](std::string key, const std::vector<std::uint8_t>& value) {
    key = lower(key);
    put_u32(out, static_cast<std::uint32_t>(key.size()));
    out.insert(out.end(), key.begin(), key.end());
    put_u32(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  };
  if (r.fixed) add("\\", *r.fixed);
  if (r.translation) add("\\VarFileInfo\\Translation", *r.translation);
  for (const auto& [key, units] : r.strings) {
    std::vector<std::uint8_t> bytes;
    for (char16_t u : units) {
      bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    add(key, bytes);
  }
  return out;
}

}  // namespace

namespace desktop_process {

// The exe name is cut to 259 UTF-16 units. A process with no details entry reports parent 0. Extra
// entries are appended after the live ones, so a pid can appear twice.
SysResult<std::vector<ProcessEntry>> snapshot() {
  constexpr std::string_view kCall = "CreateToolhelp32Snapshot";
  State& s = state();
  Lock lk(s.mu);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  ProcState& st = proc_state();
  std::vector<ProcessEntry> out;
  for (const auto& [pid, p] : s.processes) {
    const auto d = st.details.find(pid);
    out.push_back({pid, d == st.details.end() ? 0 : d->second.parent_pid, cut_utf16(p.exe, 259)});
  }
  out.insert(out.end(), st.extra_entries.begin(), st.extra_entries.end());
  return out;
}

// Checks run in the order the real calls would fail: injected OpenProcess failure, then pid 0 or
// unknown, then denial, then injected query failure. details_of runs before the denial check, so
// even a refused call fills in defaults and stamps a creation time.
SysResult<std::string> image_path(std::uint32_t pid, std::size_t buffer_units) {
  State& s = state();
  Lock lk(s.mu);
  if (auto code = take_injection(s, "OpenProcess")) return sys_error("OpenProcess", code);
  auto p = s.processes.find(pid);
  if (pid == 0 || p == s.processes.end()) return sys_error("OpenProcess", kErrorInvalidParameter);
  DesktopProcessDetails& d = details_of(proc_state(), p->second);
  if (d.open_denied) return sys_error("OpenProcess", kErrorAccessDenied);
  constexpr std::string_view kCall = "QueryFullProcessImageNameW";
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  // The buffer must hold the path plus a terminator. A 20-unit path needs buffer_units of at least
  // 21.
  if (utf16_length(*d.image_path) + 1 > buffer_units) return sys_error(kCall, kErrorInsufficientBuffer);
  return *d.image_path;
}

SysResult<std::uint64_t> creation_filetime(std::uint32_t pid) {
  State& s = state();
  Lock lk(s.mu);
  if (auto code = take_injection(s, "OpenProcess")) return sys_error("OpenProcess", code);
  auto p = s.processes.find(pid);
  if (pid == 0 || p == s.processes.end()) return sys_error("OpenProcess", kErrorInvalidParameter);
  DesktopProcessDetails& d = details_of(proc_state(), p->second);
  if (d.open_denied) return sys_error("OpenProcess", kErrorAccessDenied);
  constexpr std::string_view kCall = "GetProcessTimes";
  // times_fail is checked before the injection, so a pending GetProcessTimes injection is not
  // consumed while times_fail is set.
  if (d.times_fail) return sys_error(kCall, kErrorAccessDenied);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  // For example, created_unix_ms = 0 gives 11644473600000 * 10000 = 116444736000000000
  // hundred-nanosecond units.
  return static_cast<std::uint64_t>(*d.created_unix_ms + kUnixEpochAsFiletimeMs) * 10'000;
}

// Every failure reads as 0: an injection, or a path with no resource. A nonzero declared_size
// overrides the encoded size.
std::uint32_t file_version_info_size(std::string_view path) {
  State& s = state();
  Lock lk(s.mu);
  if (take_injection(s, "GetFileVersionInfoSizeW")) return 0;
  const auto& versions = proc_state().versions;
  auto it = versions.find(lower(path));
  if (it == versions.end()) return 0;
  if (it->second.declared_size) return it->second.declared_size;
  return static_cast<std::uint32_t>(encode(it->second).size());
}

SysResult<std::vector<std::uint8_t>> file_version_info(std::string_view path, std::uint32_t size) {
  constexpr std::string_view kCall = "GetFileVersionInfoW";
  State& s = state();
  Lock lk(s.mu);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  const auto& versions = proc_state().versions;
  auto it = versions.find(lower(path));
  // An unknown path and info_fails report the same code.
  if (it == versions.end() || it->second.info_fails) return sys_error(kCall, desktop_process::kErrorResourceTypeNotFound);
  std::vector<std::uint8_t> block = encode(it->second);
  if (size < block.size()) return sys_error(kCall, kErrorInsufficientBuffer);
  // The block is zero-padded to the requested size. The padding reads as a zero key length, which
  // ends the walk in ver_query_value.
  block.resize(size, 0);
  return block;
}

std::optional<std::vector<std::uint8_t>> ver_query_value(const std::vector<std::uint8_t>& block,
                                                         std::string_view sub_block) {
  // The walk goes record by record and returns the first key equal to the lower-cased sub_block.
  // It stops without a match at a zero key length or at a record that would run past the block.
  if (block.size() < 4 || std::memcmp(block.data(), "QVER", 4) != 0) return std::nullopt;
  const std::string want = lower(sub_block);
  std::size_t at = 4;
  while (at + 4 <= block.size()) {
    const std::uint32_t key_len = get_u32(block, at);
    if (key_len == 0 || at + 4 + key_len + 4 > block.size()) break;
    const std::string key(block.begin() + static_cast<std::ptrdiff_t>(at + 4),
                          block.begin() + static_cast<std::ptrdiff_t>(at + 4 + key_len));
    at += 4 + key_len;
    const std::uint32_t value_len = get_u32(block, at);
    at += 4;
    if (at + value_len > block.size()) break;
    if (key == want) {
      return std::vector<std::uint8_t>(block.begin() + static_cast<std::ptrdiff_t>(at),
                                       block.begin() + static_cast<std::ptrdiff_t>(at + value_len));
    }
    at += value_len;
  }
  return std::nullopt;
}

}  // namespace desktop_process

// ---- control ----

namespace sim {

// Replaces the whole record, so fields left empty get their defaults again on the next read
// through details_of.
void set_desktop_process(std::uint32_t pid, DesktopProcessDetails details) {
  State& s = state();
  Lock lk(s.mu);
  if (!s.processes.contains(pid)) return;
  proc_state().details[pid] = std::move(details);
}

// Unknown pids and our_pid() are ignored. Handles are collected before destroying, because
// destroying erases from s.windows. Each handle is looked up again, since an earlier destruction
// may already have removed it as a child.
void reuse_pid(std::uint32_t pid, std::string exe, std::int64_t created_unix_ms) {
  State& s = state();
  Lock lk(s.mu);
  auto p = s.processes.find(pid);
  if (p == s.processes.end() || pid == our_pid()) return;
  std::vector<Hwnd> mine;
  for (const auto& [raw, w] : s.windows) {
    if (w.pid == pid) mine.push_back(w.h);
  }
  for (Hwnd h : mine) {
    if (Window* w = find(s, h)) erase_windows(s, plan_destroy(s, h, w->tid));
  }
  p->second.exe = std::move(exe);
  p->second.classes.clear();
  // Only the creation time is set; the image path is derived again from the new exe on the next
  // read.
  DesktopProcessDetails fresh;
  fresh.created_unix_ms = created_unix_ms;
  proc_state().details[pid] = fresh;
}

void add_snapshot_entry(desktop_process::ProcessEntry entry) {
  State& s = state();
  Lock lk(s.mu);
  proc_state().extra_entries.push_back(std::move(entry));
}

VersionResource version_resource(std::u16string product_name, std::uint16_t a, std::uint16_t b, std::uint16_t c,
                                 std::uint16_t d) {
  VersionResource r;
  desktop_process::FixedFileInfo fixed;
  fixed.file_version_ms = fixed.product_version_ms = (std::uint32_t{a} << 16) | b;
  fixed.file_version_ls = fixed.product_version_ls = (std::uint32_t{c} << 16) | d;
  std::vector<std::uint8_t> bytes(sizeof fixed);
  // The struct's bytes are copied as they sit in memory, to be read back byte for byte.
  std::memcpy(bytes.data(), &fixed, sizeof fixed);
  r.fixed = std::move(bytes);
  // Two little-endian 16-bit words, language then code page, matching the string table key set on
  // the next line.
  r.translation = std::vector<std::uint8_t>{0x09, 0x04, 0xB0, 0x04};
  r.strings["\\StringFileInfo\\040904b0\\ProductName"] = std::move(product_name);
  return r;
}

void set_version_resource(std::string path, VersionResource resource) {
  State& s = state();
  Lock lk(s.mu);
  // The path is lower-cased to match lookups, and a later resource replaces an earlier one for the
  // same path.
  proc_state().versions[lower(path)] = std::move(resource);
}

}  // namespace sim
}  // namespace platform
