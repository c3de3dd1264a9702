// The native command bridge of the side panel's page: one page global,
// window.__velmorShell, whose core.invoke(command, args) returns a Promise.
// Every call is checked against the compiled command-access table with the
// webview's label and the calling document's origin before a handler runs.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace velmor::shell {

class Application;

struct CommandCall {
  std::string command;
  nlohmann::ordered_json args;  // an object; {} when the page passed none
  std::string webview_label;
  std::string page_url;
};

// Settles the page's promise: a JSON value, or the error text it rejects
// with. Callable once, from any thread.
using CommandReply = std::function<void(Result<nlohmann::ordered_json>)>;

// Handles an allowed call and returns true, or returns false for a command it
// does not have (the page's promise then rejects as an unknown command).
using CommandHandler = std::function<bool(Application& app, const CommandCall& call, CommandReply reply)>;

// The bridge's script for one webview: defines window.__velmorShell in the
// top frame, bound to `nonce` so that frames without the script cannot post
// calls of their own.
std::string page_bridge_script(const std::string& nonce);

// Name of the script message handler behind the bridge.
inline constexpr const char* kBridgeHandlerName = "velmorShell";

}  // namespace velmor::shell
