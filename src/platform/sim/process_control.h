// Control of the simulated desktop's process table, for tests and tools: image paths, creation times,
// refused opens, snapshot quirks, pid reuse and the version resources of image files. Processes themselves
// come from add_process (control.h), the shell and add_desktop_layer_window (shell_control.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_process.h"

namespace platform::sim {

struct DesktopProcessDetails {
  // QueryFullProcessImageNameW's answer. Default: "C:\Windows\explorer.exe" for the shell, else
  // "C:\Program Files\<name without .exe>\<name>".
  std::optional<std::string> image_path;
  // The creation time; default: the clock's Unix ms when the process was first described.
  std::optional<std::int64_t> created_unix_ms;
  bool open_denied = false;       // OpenProcess fails with 5
  bool times_fail = false;        // GetProcessTimes fails with 5
  std::uint32_t parent_pid = 0;   // th32ParentProcessID
};
// Replaces the details of a process of the simulated desktop (no effect for an unknown pid).
void set_desktop_process(std::uint32_t pid, DesktopProcessDetails details);

// The process with this id ends and a new one gets the id: its windows go, the executable name and the
// creation time are the new ones, the other details return to their defaults.
void reuse_pid(std::uint32_t pid, std::string exe, std::int64_t created_unix_ms);

// A further entry at the end of every snapshot (a pid seen twice, a process without windows).
void add_snapshot_entry(desktop_process::ProcessEntry entry);

// A version resource, by the values VerQueryValueW gives.
struct VersionResource {
  // GetFileVersionInfoSizeW's answer; 0: the size of the content. Set it to 0x100001 to exceed 1 MiB.
  std::uint32_t declared_size = 0;
  bool info_fails = false;  // GetFileVersionInfoW fails with 1813
  std::optional<std::vector<std::uint8_t>> fixed;        // "\\"
  std::optional<std::vector<std::uint8_t>> translation;  // "\\VarFileInfo\\Translation"
  // "\\StringFileInfo\\llllcccc\\Name" -> UTF-16 units without the terminating NUL (it is added).
  std::map<std::string, std::u16string> strings;
};
// A well-formed resource: file version a.b.c.d, translation 0x0409 / 1200 ("040904b0"), ProductName.
VersionResource version_resource(std::u16string product_name, std::uint16_t a, std::uint16_t b, std::uint16_t c,
                                 std::uint16_t d);
// The resource of an image path (compared without regard to ASCII case); none by default.
void set_version_resource(std::string path, VersionResource resource);

}  // namespace platform::sim
