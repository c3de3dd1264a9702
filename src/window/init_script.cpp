#include "window/init_script.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "disclosure/host_disclosure.hpp"

namespace velmor::window {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Locale, zoom and link opening. Links never open inside the panel: the
// relay's /api/open-url hands them to the system browser. The alert names
// neither the URL nor the error, since either may carry a token.
constexpr std::string_view kLinkScript = R"JS((function () {
  try {
    try { document.body.style.zoom = '1'; } catch (e) {}
    window.__velmorHostLanguage = @LANGUAGE@;
    var openInSystemBrowser = function (url) {
      return fetch('/api/open-url', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ url: url })
      }).then(function (response) {
        if (response.ok) return undefined;
        return Promise.resolve()
          .then(function () { return response.json(); })
          .then(null, function () { return null; })
          .then(function (body) {
            var message = body !== null && typeof body === 'object' && typeof body.error === 'string' ? body.error : '';
            throw new Error(message || 'Failed to open URL in system browser (HTTP ' + response.status + ')');
          });
      });
    };
    var showOpenFailure = function (error) {
      try { console.error('[velmor-link-bridge] opening a link in the system browser failed:', error); } catch (e) {}
      try { window.alert('Failed to open link in the system browser. Please try again.'); } catch (e) {}
    };
    window.open = function (url) {
      try {
        if (url === undefined || url === null || String(url) === '') return null;
        var target = new URL(String(url), window.location.href).href;
        openInSystemBrowser(target).then(null, showOpenFailure);
      } catch (error) {
        showOpenFailure(error);
      }
      return null;
    };
    if (!window[@SHELL_API@]) {
      window[@SHELL_API@] = {
        core: {
          invoke: function (command, args) {
            try {
              if (command === 'plugin:shell|open' && args && typeof args.path === 'string' && args.path !== '') {
                return openInSystemBrowser(args.path);
              }
            } catch (error) {
              return Promise.reject(error);
            }
            return Promise.reject(new Error('Command ' + String(command) + ' is not available in the side panel'));
          }
        }
      };
    }
  } catch (e) {}
})();
)JS";

// The page's relay-auth module may load after the secret arrives; the secret
// then waits in __VelmorPendingRelaySecret for the module to pick it up.
constexpr std::string_view kSecretBootstrapScript = R"JS((function () {
  try {
    if (typeof window.__VelmorSetRelaySessionSecret !== 'function') {
      window.__VelmorSetRelaySessionSecret = function (secret) {
        var auth = window.__VelmorRelayAuthModule;
        if (auth && typeof auth.setRelaySessionSecret === 'function') {
          auth.setRelaySessionSecret(secret);
        } else {
          window.__VelmorPendingRelaySecret = secret;
        }
      };
    }
@DELIVERY@  } catch (e) {}
})();
)JS";

// This script runs in every document the panel loads, not only the first,
// so the baked secret goes only to the relay's own origin in the top frame.
constexpr std::string_view kBakedDeliveryScript = R"JS(    if (window.top === window && (window.location.origin === @ORIGIN_IP@ || window.location.origin === @ORIGIN_NAME@)) {
      @CALL@
    }
)JS";

// At most 30 reports per document, so a page stuck in an error loop cannot
// flood the relay's log; failures of the report itself are swallowed.
constexpr std::string_view kErrorReporterScript = R"JS((function () {
  try {
    var RESOURCE = 'webview-resource-error';
    var SCRIPT = 'webview-script-error';
    var REJECTION = 'webview-unhandled-rejection';
    var sent = 0;
    var report = function (payload) {
      if (sent >= 30) return;
      sent += 1;
      try {
        fetch('/api/client-log', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          keepalive: true,
          body: JSON.stringify(payload)
        }).then(null, function () {});
      } catch (e) {}
    };
    window.addEventListener('error', function (event) {
      try {
        var target = event.target;
        if (target && target !== window && (target.src || target.href)) {
          var tag = target.tagName ? String(target.tagName).toLowerCase() : 'resource';
          report({ level: 'error', source: RESOURCE, message: 'Failed to load <' + tag + '>', url: String(target.src || target.href) });
          return;
        }
        var error = event.error;
        report({
          level: 'error',
          source: SCRIPT,
          message: String(event.message || error || 'unknown error'),
          url: event.filename ? [event.filename, event.lineno, event.colno].join(':') : undefined,
          stack: error && error.stack ? String(error.stack) : undefined
        });
      } catch (e) {}
    }, true);
    window.addEventListener('unhandledrejection', function (event) {
      try {
        var reason = event.reason;
        var hasMessage = reason !== null && reason !== undefined && reason.message !== undefined;
        report({
          level: 'error',
          source: REJECTION,
          message: hasMessage ? String(reason.message) : String(reason),
          stack: reason !== null && reason !== undefined && reason.stack ? String(reason.stack) : undefined
        });
      } catch (e) {}
    });
  } catch (e) {}
})();
)JS";

// The origin text a page at http://{host}:{port} reports: the default port
// is left out.
std::string web_origin(std::string_view host, std::uint16_t port) {
  return port == 80 ? fmt::format("http://{}", host) : fmt::format("http://{}:{}", host, port);
}

std::string link_script(std::string_view locale) {
  std::string script(kLinkScript);
  replace_all(script, "@SHELL_API@", js_string_literal(disclosure::kShellPageApiGlobal));
  // Last, so that no placeholder text inside the locale is ever replaced.
  replace_all(script, "@LANGUAGE@", js_string_literal(locale.empty() ? std::string_view("en") : locale));
  return script;
}

std::string secret_bootstrap_script(const InitScriptInputs& inputs) {
  std::string delivery;
  if (inputs.relay_secret && inputs.document_is_relay_origin) {
    delivery = kBakedDeliveryScript;
    replace_all(delivery, "@ORIGIN_IP@", js_string_literal(web_origin("127.0.0.1", inputs.relay_port)));
    replace_all(delivery, "@ORIGIN_NAME@", js_string_literal(web_origin("localhost", inputs.relay_port)));
    // Last, so that no placeholder text inside the secret is ever replaced.
    replace_all(delivery, "@CALL@", build_relay_secret_delivery_js(*inputs.relay_secret));
  }
  std::string script(kSecretBootstrapScript);
  replace_all(script, "@DELIVERY@", delivery);
  return script;
}

}  // namespace

std::string build_relay_secret_delivery_js(std::string_view secret) {
  return "window.__VelmorSetRelaySessionSecret(" + js_string_literal(secret) + ");";
}

std::string build_sidepanel_init_script(const InitScriptInputs& inputs) {
  // The passed-in part gets a try/catch of its own like ours, and line breaks
  // so that a trailing line comment cannot swallow what follows.
  std::string script;
  if (!inputs.host_disclosure_script.empty()) {
    script = "(function () { try {\n" + inputs.host_disclosure_script + "\n} catch (e) {} })();\n";
  }
  script += link_script(inputs.locale);
  script += secret_bootstrap_script(inputs);
  script += kErrorReporterScript;
  return script;
}

}  // namespace velmor::window
