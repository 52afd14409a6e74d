// Bridge messages as a pond page posts them: the input is the message's JSON text. Whatever it holds, the
// dispatcher answers once, the reply envelope is JSON that carries the request's id and a boolean `ok`,
// and every logged form of the page's text is one line of bounded length.
#include "base/json.h"
#include "base/text.h"
#include "commands/bridge.h"
#include "commands/bridge_transport.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::private_profile();
  const auto text = fuzz::text_of(data, size);
  const std::string line = commands::log_shorten(text);
  fuzz::check(line.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos, "a logged text is one line");
  fuzz::check(base::text::count_chars(line) <= commands::kLogTextChars + 1, "a logged text is bounded");

  auto message = json::parse(text);
  if (!message || !message->as_object()) return 0;
  const json::Value* id = message->find("id");
  const json::Value* cmd = message->find("cmd");
  const json::Value* args = message->find("args");
  if (!cmd || !cmd->as_string()) return 0;
  const json::Value request_id = id ? *id : json::Value();
  const auto answer = commands::host_bridge_dispatch(*cmd->as_string(), args ? *args : json::Value(json::Object{}));
  auto reply = json::parse(commands::bridge_reply_json(request_id, answer));
  fuzz::check(reply.has_value() && reply->as_object(), "the reply is a JSON object");
  const json::Value* ok = reply->find("ok");
  fuzz::check(ok && (*ok == json::Value(true) || *ok == json::Value(false)), "the reply says ok or not");
  const json::Value* echoed = reply->find("id");
  fuzz::check(echoed && *echoed == request_id, "the reply carries the request's id");
  return 0;
}
