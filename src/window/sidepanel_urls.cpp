#include "window/sidepanel_urls.hpp"

#include <glib.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "context/command_access.hpp"
#include "log/log.hpp"

namespace velmor::window {

// The command-access table grants local pages by this origin; the starting
// page must be served under it or its page calls are refused.
static_assert(kStartPageUrl.starts_with(context::kAppOrigin) && kStartPageUrl[context::kAppOrigin.size()] == '/');

namespace {

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// The parts of a URL the side panel's rules look at. GUri lower-cases the
// scheme but keeps the host as written, strips IPv6 brackets from the host,
// gives -1 for a port that is absent (or empty, as in "host:"), and with
// HAS_PASSWORD splits the user information at its first colon.
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  int port = -1;
  std::string path;
  bool has_credentials = false;  // a non-empty user name or password
};

std::optional<ParsedUrl> parse(std::string_view text) {
  // GUri reads C strings: a NUL inside the text would silently cut it short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  // ENCODED keeps percent-escapes in the path as written instead of
  // decoding them, so paths compare as the browser sees them.
  std::unique_ptr<GUri, UriUnref> uri(
      g_uri_parse(owned.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED), nullptr));
  if (!uri) return std::nullopt;

  ParsedUrl url;
  url.scheme = g_uri_get_scheme(uri.get());
  if (const char* host = g_uri_get_host(uri.get())) url.host = host;
  url.port = g_uri_get_port(uri.get());
  url.path = g_uri_get_path(uri.get());
  const char* user = g_uri_get_user(uri.get());
  const char* password = g_uri_get_password(uri.get());
  url.has_credentials = (user && *user) || (password && *password);
  return url;
}

bool host_is(const ParsedUrl& url, std::string_view expected) {
  return url.host && url.host->size() == expected.size() &&
         g_ascii_strncasecmp(url.host->c_str(), expected.data(), expected.size()) == 0;
}

bool is_loopback_host(const ParsedUrl& url) { return host_is(url, "127.0.0.1") || host_is(url, "localhost"); }

bool is_web_scheme(const ParsedUrl& url) { return url.scheme == "http" || url.scheme == "https"; }

// The port a browser connects to: an absent port means the scheme's default.
int effective_port(const ParsedUrl& url) {
  if (url.port >= 0) return url.port;
  if (url.scheme == "http") return 80;
  if (url.scheme == "https") return 443;
  return -1;
}

}  // namespace

std::string relay_page_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/sidepanel.html", port); }

bool is_starting_page_url(std::string_view text) {
  const auto url = parse(text);
  return url && url->scheme == kStartPageScheme && host_is(*url, kStartPageHost) && url->port < 0 &&
         !url->has_credentials && (url->path == "/" || url->path == "/index.html");
}

bool is_allowed_external_url(std::string_view text) {
  const auto url = parse(text);
  return url && (url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto");
}

bool is_sidepanel_document_url(std::string_view text, std::uint16_t port) {
  const auto url = parse(text);
  return url && url->scheme == "http" && host_is(*url, "127.0.0.1") && effective_port(*url) == port &&
         !url->has_credentials && url->path == "/sidepanel.html";
}

bool is_relay_origin_url(std::string_view text, std::uint16_t port) {
  const auto url = parse(text);
  return url && url->scheme == "http" && is_loopback_host(*url) && effective_port(*url) == port;
}

NavigationDecision classify_navigation(std::string_view url) {
  // Local pages are allowed only over http(s): a file: or other URL that
  // merely names localhost would otherwise load in the window that has the
  // native bridge.
  const auto parsed = parse(url);
  if (is_starting_page_url(url) || (parsed && is_web_scheme(*parsed) && is_loopback_host(*parsed))) {
    return NavigationDecision::allow;
  }
  return is_allowed_external_url(url) ? NavigationDecision::open_externally : NavigationDecision::block;
}

NavigationDecision decide_navigation(std::string_view url) {
  const NavigationDecision decision = classify_navigation(url);
  if (decision == NavigationDecision::allow) return decision;
  if (decision == NavigationDecision::open_externally) {
    log::info(log::kWindow, fmt::format("Intercepted external navigation, opening in system browser: {}",
                                        log::clip_for_log(url)));
    return NavigationDecision::open_externally;
  }
  log::warn(log::kWindow, fmt::format("Blocked navigation with disallowed scheme or host: {}", log::clip_for_log(url)));
  return NavigationDecision::block;
}

NewWindowDecision decide_new_window(std::string_view url) {
  if (is_allowed_external_url(url)) {
    log::info(log::kWindow,
              fmt::format("Opening requested new window in system browser: {}", log::clip_for_log(url)));
    return NewWindowDecision::open_externally;
  }
  log::warn(log::kWindow, fmt::format("Blocked new window request with disallowed scheme: {}", log::clip_for_log(url)));
  return NewWindowDecision::block;
}

}  // namespace velmor::window
