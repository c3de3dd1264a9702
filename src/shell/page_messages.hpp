// The host's end of the page bridge: answers the command messages of a
// view's page (shell/page_bridge.hpp). Private to the shell. Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace velmor::shell {

class Application;

// The view a message came from: its label, the page it shows and the nonce
// its bridge script was given.
struct PageMessageSource {
  std::string label;
  std::string page_url;
  std::string nonce;
};

// Checks one message (its form, the nonce, the command-access table), hands
// an allowed call to the application's command handler, and settles `reply`
// exactly once, whatever happens to the call.
void answer_page_message(Application& app, const PageMessageSource& source, JSCValue* value,
                         WebKitScriptMessageReply* reply);

}  // namespace velmor::shell
