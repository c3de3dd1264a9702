// Which URLs the side panel shows itself, which it hands to the system
// browser, and which it refuses. URLs are parsed with GLib's GUri; hosts are
// compared without regard to ASCII case, as browsers lower-case them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::window {

// The packaged starting page, served by our shell under its own scheme.
inline constexpr std::string_view kStartPageScheme = "velmor-app";
inline constexpr std::string_view kStartPageHost = "localhost";
inline constexpr std::string_view kStartPageUrl = "velmor-app://localhost/index.html";

// "http://127.0.0.1:{port}/sidepanel.html"
std::string relay_page_url(std::uint16_t port);

// The packaged page's origin (velmor-app://localhost, no port, no user name,
// no password) with the path "/" or "/index.html".
bool is_starting_page_url(std::string_view text);

// The scheme is http, https or mailto.
bool is_allowed_external_url(std::string_view text);

// Same origin and path as relay_page_url(port), no user name or password;
// query and fragment do not matter.
bool is_sidepanel_document_url(std::string_view text, std::uint16_t port);

// The origin is the relay's own: http on 127.0.0.1 or localhost at `port`.
// The only documents that may be given the relay session secret.
bool is_relay_origin_url(std::string_view text, std::uint16_t port);

enum class NavigationDecision : std::uint8_t {
  allow,            // the panel's own pages: the starting page and http(s) on 127.0.0.1 or localhost
  open_externally,  // http, https and mailto elsewhere: the system browser opens it
  block,            // everything else
};

// The decision for a top-level navigation of the side panel, without a log
// line (the panel asks it about frame loads as well).
NavigationDecision classify_navigation(std::string_view url);

// The decision for a top-level navigation of the side panel, logged:
// INFO "Intercepted external navigation, opening in system browser: {}" or
// WARN "Blocked navigation with disallowed scheme or host: {}".
NavigationDecision decide_navigation(std::string_view url);

enum class NewWindowDecision : std::uint8_t {
  open_externally,
  block,
};

// The decision for a page's request of a new window, which the panel itself
// always denies, logged: INFO "Opening requested new window in system
// browser: {}" or WARN "Blocked new window request with disallowed scheme: {}".
NewWindowDecision decide_new_window(std::string_view url);

}  // namespace velmor::window
