/*
 * Every fact follows one pattern: under the override mutex a value set by a test seam is returned;
 * otherwise the lock is released and the platform layer is asked. All seams and readers share one
 * Overrides object, so an override applies to every thread from the moment it is set until nullopt
 * clears it. Platform calls run outside the lock, so a slow system query never blocks a seam or
 * another reader.
 */
#include "core/host_facts.h"

#include <array>
#include <mutex>

#include "base/once.h"
#include "platform/process.h"
#include "platform/system.h"

namespace app {
namespace {

// creation is doubly optional: the outer level says whether a test set it, and the inner level
// carries "cannot be read". folders is indexed by the KnownFolder value, so its size of 3 must
// match the enum's three members.
struct Overrides {
  std::mutex mu;
  std::optional<std::vector<std::string>> args;
  std::optional<std::optional<std::int64_t>> creation;
  std::optional<std::filesystem::path> temp;
  std::array<std::optional<base::Result<std::filesystem::path>>, 3> folders;
  std::optional<std::uint16_t> langid;
};

Overrides& overrides() {
  // NoDestructor keeps the object alive through process exit for threads that still read a fact.
  static base::NoDestructor<Overrides> o;
  return *o;
}

}  // namespace

std::vector<std::string> process_args() {
  {
    // The inner block ends the lock before the platform call, so the system query runs unlocked.
    std::lock_guard<std::mutex> lk(overrides().mu);
    if (overrides().args) return *overrides().args;
  }
  return platform::process::args();
}

std::optional<std::int64_t> process_creation_unix_ms() {
  {
    std::lock_guard<std::mutex> lk(overrides().mu);
    if (overrides().creation) return *overrides().creation;
  }
  auto created = platform::process::current_creation_unix_ms();
  if (!created) return std::nullopt;
  return *created;
}

std::filesystem::path temp_dir() {
  {
    std::lock_guard<std::mutex> lk(overrides().mu);
    if (overrides().temp) return *overrides().temp;
  }
  return platform::system::temp_dir();
}

base::Result<std::filesystem::path> known_folder(KnownFolder folder) {
  {
    std::lock_guard<std::mutex> lk(overrides().mu);
    // A stored error Result is returned as the lookup's own failure.
    if (const auto& o = overrides().folders[static_cast<std::size_t>(folder)]) return *o;
  }
  // The variable starts with a value, so it is defined even for a value the switch does not match;
  // each case maps to the platform member of the same name.
  platform::system::KnownFolder which = platform::system::KnownFolder::Desktop;
  switch (folder) {
    case KnownFolder::Desktop:
      which = platform::system::KnownFolder::Desktop;
      break;
    case KnownFolder::PublicDesktop:
      which = platform::system::KnownFolder::PublicDesktop;
      break;
    case KnownFolder::RoamingAppData:
      which = platform::system::KnownFolder::RoamingAppData;
      break;
  }
  auto path = platform::system::known_folder(which);
  // The platform error is flattened to its full text, which becomes the Result's error string.
  if (!path) return base::err(path.error().full_text());
  return *path;
}

std::uint16_t user_default_ui_language() {
  {
    std::lock_guard<std::mutex> lk(overrides().mu);
    if (overrides().langid) return *overrides().langid;
  }
  return platform::system::user_default_ui_language();
}

void set_process_args_for_testing(std::optional<std::vector<std::string>> args) {
  std::lock_guard<std::mutex> lk(overrides().mu);
  overrides().args = std::move(args);
}

void set_process_creation_for_testing(std::optional<std::optional<std::int64_t>> unix_ms) {
  std::lock_guard<std::mutex> lk(overrides().mu);
  overrides().creation = unix_ms;
}

void set_temp_dir_for_testing(std::optional<std::filesystem::path> dir) {
  std::lock_guard<std::mutex> lk(overrides().mu);
  overrides().temp = std::move(dir);
}

void set_known_folder_for_testing(KnownFolder folder, std::optional<base::Result<std::filesystem::path>> answer) {
  std::lock_guard<std::mutex> lk(overrides().mu);
  overrides().folders[static_cast<std::size_t>(folder)] = std::move(answer);
}

void set_user_default_ui_language_for_testing(std::optional<std::uint16_t> langid) {
  std::lock_guard<std::mutex> lk(overrides().mu);
  overrides().langid = langid;
}

}  // namespace app
