/*
 * Builds the page half of the host bridge as one self-invoking script, with the allowed origin and
 * the framework global embedded as escaped JavaScript literals. The pending-call map and the
 * sequence counter live in the script's closure, so each document gets its own. Replies reach the
 * pending calls either through the host's message listener or through the exposed reply function.
 */
#include "commands/bridge_script.h"

#include "base/text.h"
#include "host/host_webview.h"
#include "platform/framework_globals.h"

namespace commands {

std::string bridge_script(std::string_view origin) {
  const std::string origin_literal = base::text::js_string_literal(origin);
  const std::string global = base::text::js_string_literal(platform::framework::kApiGlobal);
  std::string s;
  s += "(function(){";
  s += "var w=window;";
  s += "var host=w.chrome&&w.chrome.webview;";
  s += "if(!host)return;";
  // A frame, or a document of another origin (an error page, a foreign site), must not reach the host.
  s += "try{if(w.top!==w||w.location.origin!==" + origin_literal + ")return;}catch(e){return;}";
  s += "var pending=new Map();";
  s += "var seq=0;";
  // The session prefixes every request id. Because it is defined non-writable and
  // non-configurable, the transport's document check can read it back to match an id to the
  // document that sent it.
  s += "var session=w.crypto.randomUUID();";
  s += "Object.defineProperty(w,'__yibBridgeSession',{value:session,writable:false,configurable:false,"
       "enumerable:false});";
  s += "var reply=function(m){";
  // A reply with no string id, or one naming no pending call, is dropped, so a repeated reply
  // never settles a call twice.
  s += "if(!m||typeof m.id!=='string'||m.id===''||!pending.has(m.id))return;";
  s += "var settle=pending.get(m.id);pending.delete(m.id);settle(m);};";
  s += "w.__yibHostReply=reply;";
  s += "host.addEventListener('message',function(e){";
  s += "var d=e?e.data:undefined;reply(d===undefined||d===null?{}:d);});";
  s += "var invoke=function(cmd,args){return new Promise(function(resolve,reject){";
  s += "seq+=1;var id=session+':'+seq;";
  s += "pending.set(id,function(m){if(m.ok===true){resolve(m.result);}"
       "else{reject(new Error(m.error?String(m.error):'host error'));}});";
  // A failed post removes the entry at once, and the throw inside the Promise executor rejects the
  // call's promise.
  s += "try{host.postMessage({id:id,cmd:cmd,args:args||{}});}catch(e){pending.delete(id);throw e;}";
  s += "});};";
  s += "w[" + global + "]={core:{invoke:invoke}};";
  s += "w.__YIB_HOST__='webview2';";
  s += "})();";
  return s;
}

std::string host_bridge_script() { return bridge_script("https://" + std::string(host::kVirtualHostName)); }

}  // namespace commands
