// The scripts the side panel runs in its pages: the initialisation script
// every document of the panel receives, and the call that hands the relay
// session secret to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/js_literal.hpp"

namespace velmor::window {

using velmor::js_string_literal;

// "window.__VelmorSetRelaySessionSecret(" + the secret as a string literal + ");"
std::string build_relay_secret_delivery_js(std::string_view secret);

struct InitScriptInputs {
  // HostDisclosure::page_script() of the current disclosure; empty when there
  // is none yet.
  std::string host_disclosure_script;
  // The system locale; empty when the system reports none ("en" is used).
  std::string locale;
  // The relay session secret, when one is known.
  std::optional<std::string> relay_secret;
  // Whether the panel's first document will be the relay's own page. The
  // secret is baked in only then; the baked call also checks at run time
  // that the document's origin is the relay's (http on 127.0.0.1 or
  // localhost at relay_port) and that it is the top frame, because the
  // script runs again in every later document of the panel.
  bool document_is_relay_origin = false;
  std::uint16_t relay_port = 0;
};

// The four parts, in order: the host disclosure script, locale and link
// opening, the relay-secret bootstrap, and the error reporter. Each of ours
// is a self-running function with its own try/catch, so no part leaks names
// and a failure in one does not keep the next from running.
std::string build_sidepanel_init_script(const InitScriptInputs& inputs);

}  // namespace velmor::window
