// What the shell's core services read of the process and the user's system: the argument list, the
// process's creation time, the temporary folder, the shell's known folders and the default UI language.
// One narrow place, so the services below stay free of platform detail and tests can pin each fact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace app {

// GetCommandLineW split as CommandLineToArgvW does: the program path first, then the arguments.
std::vector<std::string> process_args();

// GetProcessTimes of the current process as Unix milliseconds (a creation time before 1970 counts as 0);
// nullopt when it cannot be read.
std::optional<std::int64_t> process_creation_unix_ms();

// GetTempPathW: the user's temporary folder.
std::filesystem::path temp_dir();

// The shell's known folders the core services use.
enum class KnownFolder { Desktop, PublicDesktop, RoamingAppData };
// SHGetKnownFolderPath (flags 0, no token). The error is the call's text.
base::Result<std::filesystem::path> known_folder(KnownFolder folder);

// GetUserDefaultUILanguage: a LANGID; its low 10 bits are the primary language (0x04 is Chinese).
std::uint16_t user_default_ui_language();

// ---- test seams: a set value replaces the system's answer for the whole process; nullopt restores it ----

void set_process_args_for_testing(std::optional<std::vector<std::string>> args);
// An inner nullopt means "cannot be read".
void set_process_creation_for_testing(std::optional<std::optional<std::int64_t>> unix_ms);
void set_temp_dir_for_testing(std::optional<std::filesystem::path> dir);
// An error text makes the lookup fail with it.
void set_known_folder_for_testing(KnownFolder folder, std::optional<base::Result<std::filesystem::path>> answer);
void set_user_default_ui_language_for_testing(std::optional<std::uint16_t> langid);

}  // namespace app
