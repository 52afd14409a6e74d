// Scrubbing of logged and exported text: signed web tokens and the values of secret-looking JSON keys are
// masked before a page's command arguments reach the attach log and before log tails leave the machine in
// the troubleshooting export.
#pragma once

#include <string>
#include <string_view>

namespace app {

// Three passes over UTF-8 text, each over the output of the one before; everything not masked is copied
// unchanged and in order.
//   1. Every run of "eyJ" followed by characters of [A-Za-z0-9._-], at least 16 characters in all,
//      becomes "eyJ***" (a shorter run stays, and a later "eyJ" inside it is tested again).
//   2. For each key "code", "token", "secret", "signature", "password", "access_token", "authorization",
//      "apikey" in turn (the word in any letter case, in its double quotes, which may be escaped: JSON
//      carried inside a JSON string, once or more, counts too): after the first colon that follows it on
//      its line, the value becomes "***". A string value, its opening quote escaped as deep as it is (",
//      \", \\\" ...), loses its whole contents up to the closing quote of that same depth (or a shallower
//      one, or the end of its line): blanks and more deeply escaped quotes inside are masked with it, and an
//      empty string stays; it may open on a later line than the colon. Any other value starts on the colon's
//      line, keeps the blanks, quotes and backslashes before it and is masked up to its end (a comma, a
//      closing bracket, a blank, a quote), or to the end of the text.
//      No value reaches past its line's end, so in a log cut lines never mask the records after them.
//   3. In every address "<scheme>://...", the user name and password before "@" and the query after "?"
//      (up to "#" or the address's end: a blank, a quote, a backslash, "<" or ">") become "***".
// Pure: no state, no lock, any thread.
std::string redact_text(std::string_view text);

}  // namespace app
