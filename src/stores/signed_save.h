// The signed game save: "save.json" in a save folder, every member of its `data` signed with
// HMAC-SHA256 under the folder's own random key "save.key". The data folder holds the game save; the
// folder "display-transfer" holds the transfer journal in the same form with a key of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"

namespace stores {

// Held-lock token of the one process-wide lock of every signed save (game save and transfer journal
// alike). Only the lock makes one, so a function taking it can only run under the lock.
class SignedSaveHeld {
  SignedSaveHeld() = default;
  friend class base::Mutex<SignedSaveHeld>;
};
using SignedSaveLock = base::Mutex<SignedSaveHeld>;
SignedSaveLock& signed_save_lock();

// A key shorter than this is replaced by a new random one of this length.
inline constexpr std::size_t kSaveKeyBytes = 32;
// The largest "save.json" that is written or read (64 MiB).
inline constexpr std::size_t kSaveDocumentCap = 67108864;
// A `save_write` whose `data` is missing or not an object: nothing is written.
inline constexpr std::string_view kSaveDataInvalid = "SAVE_DATA_INVALID";
// A signed save that would be larger than kSaveDocumentCap: nothing is written.
inline constexpr std::string_view kSaveTooLarge = "SAVE_TOO_LARGE";

// The secret key of one save folder. It never goes into a log line, an error text or an answer.
struct SaveKey {
  std::string bytes;
  bool made_now = false;  // the file was missing or short, and a new key was written
};

// "save.json" in `folder`, after creating the folder ("建数据目录失败(<folder>): <os text>").
base::Result<std::filesystem::path> save_json_path(const std::filesystem::path& folder);

// Loads "save.key" beside "save.json" (and takes the group's and others' permissions off it); a missing or
// short key is replaced by 32 random bytes, written owner-only through a temporary and a rename so a crash
// cannot leave a cut key behind. A key that exists but cannot be read is an error, never replaced.
// Errors: "读存档密钥失败: <os text>", "拿不到随机数: <why>", "写存档密钥失败: <os text>". The caller holds the
// signed-save lock.
base::Result<SaveKey> save_key_load(SignedSaveHeld& held, const std::filesystem::path& folder);

// The text a member is signed over: compact JSON, members in name order, numbers as written.
std::string save_value_json_text(const json::Value& value);
// 64 lower-case hex digits of HMAC-SHA256(key, text).
std::string save_hmac_hex(std::string_view key, std::string_view text);

// Writes {"data","sigs","v":2} compact to "save.json" in `folder`: temporary, the previous file renamed to
// "save.json.bak" (a failed backup is logged as a warning and the write goes on), rename. A `data` that is
// no object (only a read's re-sign of an old save passes one) is stored as given with empty `sigs`. On
// failure "save.json" is as it was.
// Errors: those of save_key_load and save_json_path, "建数据目录失败: <os text>", "SAVE_TOO_LARGE",
// "写临时存档失败: <os text>", "替换存档失败: <os text>". Slow: reads the key and fsyncs.
base::Result<void> write_signed_save(SignedSaveHeld& held, const std::filesystem::path& folder,
                                     const json::Value& data);

// The data a `save_write` text asks to store: its member `data`, which must be an object.
// Errors: "存档不是 JSON: <reason>", "OWNER_VALIDATION_REQUIRED" (the text carries `protocolVersion`),
// "SAVE_DATA_INVALID" (no object `data`, or the text is no object). Takes no lock.
base::Result<json::Value> save_write_data(std::string_view text);

// The body of the page command `save_write` and of the transfer journal writer: save_write_data of the
// text becomes the signed save of `folder`. Errors: those of save_write_data, the poisoned-lock text, and
// those of write_signed_save; on any of them both "save.json" and "save.json.bak" are as they were. Takes
// the signed-save lock.
base::Result<void> save_write_json(const std::filesystem::path& folder, std::string_view text);

// The body of `save_read` and of the transfer journal reader. None when there is no save (or it is
// blank); the stored text unchanged when it is not JSON or not an object with `data`; else the compact
// answer {"data","rekeyed","tampered","v":2}: members whose signature fails are withheld and named in
// `tampered`; unsigned members, and every member after the key was made anew (logged as a warning when the
// save carried signatures), are accepted and the save is re-signed without the tampered ones. A "save.json"
// over kSaveDocumentCap is a read error. Errors: "读存档失败: <os text>", the poisoned-lock text, and those
// of save_key_load and write_signed_save (a failed re-sign fails the read). Takes the signed-save lock.
base::Result<std::optional<std::string>> read_signed_save(const std::filesystem::path& folder);

// A file-system failure in the text form that callers put into their own messages; nothing for none.
std::optional<std::string> io_error_to_string(const std::optional<base::fs::IoError>& error);

// The same for a result: its value passes through, its error becomes the error's text.
template <class T>
base::Result<T> io_error_to_string(base::fs::IoResult<T> result) {
  if (!result) return base::err(result.error().text());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace stores
