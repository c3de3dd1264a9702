#include "shell/page_bridge.hpp"

#include <fmt/format.h>

#include "disclosure/host_disclosure.hpp"

namespace velmor::shell {

std::string page_bridge_script(const std::string& nonce) {
  // The nonce lives only in this closure; the message handler refuses any
  // message without it. Replies come back as a JSON envelope so that an
  // error settles the promise as a rejection with the error text itself.
  return fmt::format(R"JS((function () {{
  try {{
    var handlers = window.webkit && window.webkit.messageHandlers;
    var channel = handlers && handlers.{handler};
    if (!channel || window.{global}) return;
    var nonce = {nonce};
    var invoke = function (command, args) {{
      var message = JSON.stringify({{ nonce: nonce, command: String(command), args: args === undefined ? {{}} : args }});
      return channel.postMessage(message).then(function (reply) {{
        var envelope = JSON.parse(reply);
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      }});
    }};
    Object.defineProperty(window, {global_literal}, {{
      value: Object.freeze({{ core: Object.freeze({{ invoke: invoke }}) }}),
      writable: false, configurable: false, enumerable: false
    }});
  }} catch (e) {{}}
}})();
)JS",
                     fmt::arg("handler", kBridgeHandlerName), fmt::arg("global", disclosure::kShellPageApiGlobal),
                     fmt::arg("global_literal", nlohmann::json(std::string(disclosure::kShellPageApiGlobal)).dump()),
                     fmt::arg("nonce", nlohmann::json(nonce).dump()));
}

}  // namespace velmor::shell
