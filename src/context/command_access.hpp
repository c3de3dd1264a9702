// Who may call which native command: the command-access table resolved from
// the compiled capability and permission-manifest documents, and the decision
// the page bridge asks for on every call.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/label_glob.hpp"
#include "context/url_pattern.hpp"

namespace velmor::context {

// The origin of the application's own pages (the start page is served as
// velmor-app://localhost/index.html). Grants for local pages cover exactly it.
inline constexpr std::string_view kAppOrigin = "velmor-app://localhost";

struct Grant {
  std::optional<UrlPattern> remote;  // none: local pages, the application's own origin
  std::vector<LabelGlob> windows;
  std::vector<LabelGlob> webviews;
  std::optional<std::string> scope;  // scope id; no grant of this build has one

  bool operator==(const Grant&) const = default;
};

struct CommandAccessTable {
  // Command name ("pick_files", "plugin:window|is_visible") -> its grants.
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
};

// Resolves the capability through the manifests: every plain permission
// reached adds its allowed and denied commands, each with one grant per
// execution context of the capability (local first, then each remote URL
// pattern in order).
Result<CommandAccessTable> resolve_command_access(std::string_view capability_json, std::string_view manifest_json);

struct CommandCall {
  std::string_view command;
  std::string_view webview;   // label of the calling webview
  std::string_view window;    // label of its window
  std::string_view page_url;  // URL (or origin) of the calling document
};

// The grant that lets the call through, or "Command {} not allowed by ACL".
Result<Grant> authorize(const CommandAccessTable& table, const CommandCall& call);

// spawn, stdin_write and kill act on programs, and only a scope naming the
// programs may open them. The command bodies call this with the grant that
// authorize() returned; a grant without a scope reaches no program.
bool needs_program_scope(std::string_view command);
Status check_program_scope(std::string_view command, const Grant& grant);

}  // namespace velmor::context
