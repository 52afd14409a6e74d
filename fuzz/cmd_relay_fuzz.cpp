// The command relay: the input is split at NUL bytes into up to four values a panel leaves under
// "yib.cmd.v1", relayed in turn. A value equal to the one before is not relayed again; every other one
// reaches the pond page once, stamped with an `n` that keeps rising (objects keep every other member, null
// becomes {"n"}, anything else goes on as written), and each log line of the relay is one line of text,
// cut at a whole character.
#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "commands/cmd_relay.h"
#include "core/attach_log.h"
#include "fuzz_support.h"

namespace {

std::vector<std::string>& stored() {
  static std::vector<std::string> values;
  return values;
}

std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}

std::optional<std::uint64_t> stamp_of(const json::Value& v) {
  const json::Value* n = v.find("n");
  return n && n->as_number() ? n->as_number()->as_u64() : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool wired = [] {
    (void)fuzz::private_profile();
    app::set_echo_sink_for_testing([](std::string_view line) { log_lines().emplace_back(line); });
    commands::CmdRelayServices services;
    services.host_active = [] { return true; };
    services.local_storage_set_script = [](std::string_view, std::string_view value, bool) {
      stored().emplace_back(value);
      return std::string("void 0");
    };
    commands::set_cmd_relay_services(std::move(services));
    return true;
  }();
  (void)wired;
  commands::reset_cmd_relay_for_testing();

  std::string_view rest = fuzz::text_of(data, size);
  std::optional<std::string> previous;
  std::uint64_t last_n = 0;
  for (int values = 0; values < 4; ++values) {
    const auto nul = rest.find('\0');
    const std::string value(rest.substr(0, nul));
    stored().clear();
    log_lines().clear();
    commands::yib_cmd_relay(value);

    if (previous == value) {
      fuzz::check(stored().empty(), "a repeated value is not relayed again");
    } else {
      fuzz::check(stored().size() == 1, "a new value is relayed once");
      const std::string& out = stored().front();
      auto in = json::parse(value);
      if (in && (in->is_object() || in->is_null())) {
        auto stamped = json::parse(out);
        fuzz::check(stamped && stamped->is_object(), "a stamped value is an object");
        const std::optional<std::uint64_t> n = stamp_of(*stamped);
        fuzz::check(n && *n > last_n, "the stamp keeps rising");
        last_n = *n;
        json::Value expected = in->is_null() ? json::Value(json::Object{}) : *in;
        (*expected.as_object())["n"] = *stamped->find("n");
        fuzz::check(*stamped == expected, "stamping changes nothing but n");
      } else {
        fuzz::check(out == value, "a value that cannot carry n goes on as written");
      }
    }
    for (const std::string& line : log_lines()) {
      const std::string_view body = std::string_view(line).substr(0, line.size() - 1);
      // Values reach the relay as JSON texts of the page, so they are UTF-8; a cut keeps them so.
      const bool utf8_in = base::text::is_valid_utf8(value);
      fuzz::check(line.ends_with('\n') && (!utf8_in || base::text::is_valid_utf8(body)) &&
                      std::none_of(body.begin(), body.end(), [](char c) {
                        const auto u = static_cast<unsigned char>(c);
                        return u < 0x20 || u == 0x7f;
                      }),
                  "a relay log line is one line of text");
    }
    previous = value;
    if (nul == std::string_view::npos) break;
    rest = rest.substr(nul + 1);
  }
  return 0;
}
