// The invoke dispatcher as the framework hands it page calls: the input is one JSON object {"cmd", "args",
// "label", "origin"}. Every call the dispatcher takes is answered exactly once, and a call it does not take
// is not answered at all.
#include "base/json.h"
#include "commands/invoke.h"
#include "fuzz_support.h"
#include "platform/framework.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::private_profile();
  auto input = json::parse(fuzz::text_of(data, size));
  if (!input || !input->as_object()) return 0;
  static const std::string own = platform::framework::custom_scheme_origin("yib");

  commands::InvokeCall call;
  if (const auto* cmd = input->find("cmd"); cmd && cmd->as_string()) call.name = *cmd->as_string();
  if (const auto* args = input->find("args"); args && args->as_object()) call.args = *args->as_object();
  if (const auto* label = input->find("label"); label && label->as_string()) call.window_label = *label->as_string();
  call.page_origin = own;
  if (const auto* origin = input->find("origin"); origin && origin->as_string()) call.page_origin = *origin->as_string();

  commands::InvokeServices services;
  services.own_origins = {own};
  int answers = 0;
  const bool taken = commands::app_invoke_handler(call, services, [&](commands::CommandAnswer) { ++answers; });
  fuzz::check(answers == (taken ? 1 : 0), "a taken call is answered once, another not at all");
  return 0;
}
