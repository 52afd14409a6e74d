// The page half of the host bridge: the script every document of a host web view receives at creation
// (AddScriptToExecuteOnDocumentCreated). In the pond's own top-level document it gives the page the same
// call shape as the framework's command channel: `<framework global>.core.invoke(cmd, args)` returns a
// promise, the request goes to the host as a web message {id, cmd, args}, and the host's web message
// {id, ok, result|error} settles it. The framework global is platform::framework::kApiGlobal.
#pragma once

#include <string>
#include <string_view>

namespace commands {

// The script for documents served from `origin` ("https://<virtual host>"). It does nothing in a document
// without the WebView2 host object, in a frame, or in a document of any other origin; otherwise it
// defines, in this order: `__yibBridgeSession` (a random UUID, read-only, not configurable), the pending
// call map, `__yibHostReply` (settles the pending call a reply names; other replies are ignored), a
// listener of the host's web messages, the framework global {core: {invoke}}, and `__YIB_HOST__` =
// "webview2". Request ids are the session, ":" and a per-document sequence from 1.
std::string bridge_script(std::string_view origin);

// The script for the host pages of this program (the origin of the host's virtual host).
std::string host_bridge_script();

}  // namespace commands
