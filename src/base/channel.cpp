/*
 * Gives each receive error its text for messages and logs.
 */
#include "base/channel.h"

namespace base {

std::string_view recv_error_text(RecvError e) {
  return e == RecvError::Timeout ? "timed out waiting on channel" : "channel is empty and sending half is closed";
}

}  // namespace base
