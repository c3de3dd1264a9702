#include "shell/page_messages.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "context/command_access.hpp"
#include "shell/application.hpp"
#include "shell/dispatch.hpp"
#include "shell/page_bridge.hpp"

namespace velmor::shell {
namespace {

// Settles one page call exactly once, on the main thread; a reply that is
// dropped unanswered settles as an error instead of leaving the page waiting.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    if (reply_) settle(fail("the command ended without a reply"));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void settle(Result<nlohmann::ordered_json> result) {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    if (reply == nullptr) return;
    // Replies keep their keys in the order the command built them.
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["ok"] = result.has_value();
    if (result) {
      envelope["value"] = std::move(*result);
    } else {
      envelope["error"] = result.error().text();
    }
    std::string text = envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    post([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Command arguments are shallow. Copying and comparing JSON values recurses
// once per level, so a page could exhaust the main thread's stack with a
// message nested deeply enough; the parser itself does not recurse.
constexpr int kMaxMessageDepth = 128;

// The page's message, or a discarded value when it is not JSON or nests too deeply.
nlohmann::ordered_json parse_bridge_message(const char* text, bool& too_deep) {
  too_deep = false;
  using Event = nlohmann::ordered_json::parse_event_t;
  auto within_depth = [&too_deep](int depth, Event event, nlohmann::ordered_json&) {
    // `depth` counts the containers around the event: 0 for the message itself.
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxMessageDepth) too_deep = true;
    return !too_deep;
  };
  auto message = nlohmann::ordered_json::parse(text, within_depth, false);
  return too_deep ? nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded) : message;
}

}  // namespace

void answer_page_message(Application& app, const PageMessageSource& source, JSCValue* value,
                         WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  nlohmann::ordered_json message;
  bool too_deep = false;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = parse_bridge_message(text ? text : "", too_deep);
    g_free(text);
  }
  if (too_deep) {
    pending->settle(fail(fmt::format("malformed command message: nested more than {} levels deep", kMaxMessageDepth)));
    return;
  }
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
    pending->settle(fail("malformed command message"));
    return;
  }
  const std::string command = message["command"].get<std::string>();
  // Only the bridge script of this webview's top frame knows the nonce.
  if (!message.contains("nonce") || message["nonce"] != source.nonce) {
    pending->settle(fail(fmt::format("Command {} not allowed by ACL", command)));
    return;
  }
  CommandCall call{command, message.value("args", nlohmann::ordered_json::object()), source.label, source.page_url};
  auto grant = context::authorize(app.context().command_access,
                                  context::CommandCall{call.command, call.webview_label, call.webview_label, call.page_url});
  if (!grant) {
    pending->settle(std::unexpected(grant.error()));
    return;
  }
  if (context::needs_program_scope(command)) {
    if (auto scoped = context::check_program_scope(command, *grant); !scoped) {
      pending->settle(std::unexpected(scoped.error()));
      return;
    }
  }
  const auto& handler = app.command_handler();
  const bool handled = handler && handler(app, call, [pending](Result<nlohmann::ordered_json> result) {
                         pending->settle(std::move(result));
                       });
  if (!handled) pending->settle(fail(fmt::format("Command {} not found", command)));
}

}  // namespace velmor::shell
