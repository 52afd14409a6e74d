// The transfer journal: the input is split at its first NUL byte into the journal and a display layout. The
// journal is a record written through the journal writer or, when it starts with "R", the raw bytes of the
// journal's save file. A written record of schema 1 reads back as itself; a recovery clears every journal
// that asks for one, including every journal that cannot be read, and leaves an aborted record that no
// layout asks to recover again.
#include "base/fs.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "host/transfer_journal.h"

namespace {

std::string phase_of(const json::Value& record) {
  const json::Value* phase = record.find("phase");
  return phase && phase->as_string() ? *phase->as_string() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = fuzz::private_profile() / ".quillmere";
  fuzz::reset_data_folder();
  const auto journal_dir = dir / std::string(host::kTransferJournalFolder);
  const auto text = fuzz::text_of(data, size);
  const auto nul = text.find('\0');
  const auto journal = text.substr(0, nul);
  auto layout = json::parse(nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1));

  std::optional<json::Value> written;
  if (journal.starts_with("R")) {
    (void)base::fs::create_dir_all(journal_dir);
    (void)base::fs::write_file(journal_dir / "save.json", journal.substr(1));
  } else if (auto record = json::parse(journal)) {
    if (!host::write_transfer_journal(journal_dir, *record)) return 0;
    written = std::move(*record);
  }

  auto read = host::read_transfer_journal(journal_dir);
  if (written) {
    const json::Value* schema = written->find("schema");
    const bool schema_one = written->is_object() && schema && schema->as_number() &&
                            schema->as_number()->as_u64() == std::optional<std::uint64_t>(1);
    if (schema_one) {
      fuzz::check(read && *read && **read == *written, "a written record reads back as itself");
    } else {
      fuzz::check(!read && read.error() == host::kJournalSchemaUnsupported, "a record of another schema is refused");
    }
  }
  const bool unreadable = !read && host::journal_unreadable(read.error());
  const json::Value no_layout{json::Object{}};
  const json::Value& against = layout ? *layout : no_layout;
  const bool asks = read && !host::check_transfer_recovery(*read, against);

  auto aborted = host::mark_transfer_aborted(dir);
  if (unreadable) fuzz::check(aborted.has_value(), "a journal that cannot be read is replaced");
  if (asks && *read) {
    const std::string phase = phase_of(**read);
    if (phase == host::kPhaseActive || phase == host::kPhaseCommitted || phase == host::kPhaseSourcePrepared ||
        phase == host::kPhaseTargetPrepared || phase == host::kPhaseRecoveryRequired) {
      fuzz::check(aborted.has_value(), "a journal the transfer wrote is cleared by a recovery");
    }
  }
  if (!aborted) return 0;
  auto after = host::read_transfer_journal(journal_dir);
  fuzz::check(after && *after && phase_of(**after) == host::kPhaseAborted, "a recovery leaves an aborted record");
  fuzz::check(host::check_transfer_recovery(*after, against).has_value(), "an aborted record asks for nothing");
  return 0;
}
