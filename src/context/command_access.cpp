/*
 * Turns the compiled capability and permission-manifest documents into a table from command names
 * to grants, and decides each call against it. resolve_command_access takes the permission
 * identifiers from the disclosure resolver and collects the allowed and denied commands of every
 * plain permission among them. Each command then receives the whole grant list built from the
 * capability. authorize parses the calling page's URL and takes the first allowed grant whose page
 * context and window and webview labels match. It refuses the call if any denied grant for the
 * command matches too, and program commands also need a scope on the returned grant.
 */
#include "context/command_access.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"
#include "disclosure/host_disclosure.hpp"
#include "disclosure/permissions.hpp"

namespace velmor::context {
namespace {

using json = nlohmann::json;

// The commands that act on programs and so need a scope on their grant.
constexpr std::array<std::string_view, 3> kProgramCommands = {"plugin:shell|spawn", "plugin:shell|stdin_write",
                                                              "plugin:shell|kill"};

// Returns null both for a missing key and when the value is not an object, so callers treat a
// non-object like an absent member instead of throwing.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An optional array of strings; absent gives an empty list.
Result<std::vector<std::string>> strings(const json& object, std::string_view key, std::string_view what) {
  std::vector<std::string> out;
  const json* value = member(object, key);
  if (value == nullptr) return out;
  // A present member of any other type, or any non-string entry, fails with the same text.
  if (!value->is_array()) return fail(fmt::format("capability {} must be an array of {}", key, what));
  for (const json& entry : *value) {
    if (!entry.is_string()) return fail(fmt::format("capability {} must be an array of {}", key, what));
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// One unparsable pattern fails the whole capability.
Result<std::vector<LabelGlob>> label_globs(const json& capability, std::string_view key) {
  auto texts = strings(capability, key, "label patterns");
  if (!texts) return std::unexpected(texts.error());
  std::vector<LabelGlob> globs;
  for (const auto& text : *texts) {
    auto glob = LabelGlob::parse(text);
    if (!glob) return std::unexpected(glob.error());
    globs.push_back(std::move(*glob));
  }
  return globs;
}

// The grants of the capability: local pages first (unless the capability
// turns them off), then one per remote URL pattern in the capability's order.
Result<std::vector<Grant>> capability_grants(const json& capability) {
  // Without a "platforms" member the capability applies on every platform; a present but empty
  // list excludes this one.
  auto platforms = strings(capability, "platforms", "platform names");
  if (!platforms) return std::unexpected(platforms.error());
  // A capability limited to other platforms grants nothing here.
  if (member(capability, "platforms") != nullptr &&
      std::ranges::find(*platforms, disclosure::kPlatform) == platforms->end()) {
    // Every command of such a capability still gets a table entry, but with no grants, so
    // authorize refuses all its calls.
    return std::vector<Grant>{};
  }
  // An absent "windows" or "webviews" gives an empty list, and a grant with an empty list matches
  // no call, since grant_matches needs at least one glob to match each label.
  auto windows = label_globs(capability, "windows");
  if (!windows) return std::unexpected(windows.error());
  auto webviews = label_globs(capability, "webviews");
  if (!webviews) return std::unexpected(webviews.error());

  // Local pages are granted unless "local" is explicitly false.
  bool local = true;
  if (const json* value = member(capability, "local")) {
    if (!value->is_boolean()) return fail("capability local must be a boolean");
    local = value->get<bool>();
  }
  std::vector<std::string> urls;
  if (const json* remote = member(capability, "remote")) {
    if (!remote->is_object()) return fail("capability remote must be an object");
    // A "remote" object without "urls" adds no remote grants.
    auto listed = strings(*remote, "urls", "URL patterns");
    if (!listed) return std::unexpected(listed.error());
    urls = std::move(*listed);
  }

  std::vector<Grant> grants;
  // Every grant shares the capability's window and webview globs and carries no scope, so
  // check_program_scope refuses program commands under any of them.
  if (local) grants.push_back(Grant{std::nullopt, *windows, *webviews, std::nullopt});
  for (const auto& url : urls) {
    auto pattern = UrlPattern::parse(url);
    if (!pattern) return std::unexpected(pattern.error());
    grants.push_back(Grant{std::move(*pattern), *windows, *webviews, std::nullopt});
  }
  return grants;
}

// How the page bridge names a permission's command: the app's own bare,
// "core:window" + "is_visible" as "plugin:window|is_visible", "shell" + "open"
// as "plugin:shell|open".
std::string command_name(std::string_view ns, std::string_view command) {
  if (ns == disclosure::kAppAclNamespace) return std::string(command);
  // Only a leading "core:" is dropped, so the namespaces "core:window" and "window" give the same
  // command names.
  if (ns.starts_with("core:")) ns.remove_prefix(5);
  return fmt::format("plugin:{}|{}", ns, command);
}

Status collect_commands(const std::string& identifier, const json& permission, std::string_view ns,
                        std::set<std::string>& allowed, std::set<std::string>& denied) {
  const json* commands = member(permission, "commands");
  // A permission without a "commands" member contributes nothing.
  if (commands == nullptr) return {};
  // The same loop fills either set. Duplicates across permissions collapse in the std::set, and a
  // command can land in both sets, in which case the denial wins in authorize.
  for (auto [key, into] : {std::pair{"allow", &allowed}, std::pair{"deny", &denied}}) {
    const json* list = member(*commands, key);
    if (list == nullptr) continue;
    if (!list->is_array()) return fail(fmt::format("permission {}: commands.{} is not an array", identifier, key));
    for (const json& command : *list) {
      if (!command.is_string()) return fail(fmt::format("permission {}: a command is not a string", identifier));
      into->insert(command_name(ns, command.get<std::string>()));
    }
  }
  return {};
}

bool grant_matches(const Grant& grant, const CommandCall& call, const std::optional<PageUrl>& page,
                   const PageUrl& app_origin) {
  // A page URL that PageUrl::parse rejects matches no grant, so such calls are always refused.
  if (!page) return false;
  // A remote grant tests its URL pattern; a local grant tests same-origin with the application
  // origin.
  bool context = grant.remote ? grant.remote->matches(*page) : page->same_origin(app_origin);
  auto any = [](const std::vector<LabelGlob>& globs, std::string_view label) {
    return std::ranges::any_of(globs, [&](const LabelGlob& glob) { return glob.matches(label); });
  };
  return context && any(grant.windows, call.window) && any(grant.webviews, call.webview);
}

bool any_grant_matches(const std::map<std::string, std::vector<Grant>, std::less<>>& map, const CommandCall& call,
                       const std::optional<PageUrl>& page, const PageUrl& app_origin, const Grant** found) {
  // Grants are tried in their stored order, local first, and the first match is reported through
  // found.
  auto it = map.find(call.command);
  if (it == map.end()) return false;
  for (const Grant& grant : it->second) {
    if (grant_matches(grant, call, page, app_origin)) {
      if (found) *found = &grant;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<CommandAccessTable> resolve_command_access(std::string_view capability_json, std::string_view manifest_json) {
  // The same expansion the host disclosure uses, so the granted commands and
  // the disclosed permissions can never disagree.
  auto identifiers = disclosure::resolve_permissions(capability_json, manifest_json);
  if (!identifiers) return std::unexpected(identifiers.error());
  // Both texts parsed inside resolve_permissions already.
  json capability = *strict_json::read_value(capability_json);
  json manifests = *strict_json::read_value(manifest_json);

  // Grant parsing errors surface only after the identifiers have resolved.
  auto grants = capability_grants(capability);
  if (!grants) return std::unexpected(grants.error());

  // The sets keep each command name once, in sorted order.
  std::set<std::string> allowed, denied;
  for (const auto& identifier : *identifiers) {
    auto id = disclosure::split_identifier(identifier);
    // Resolution has checked that the namespace exists and that a name which
    // is not a set is one of its permissions; re-checked without throwing.
    const json* manifest = member(manifests, id.ns);
    if (manifest == nullptr) return fail(fmt::format("no ACL manifest for plugin {} ({})", id.ns, identifier));
    if (disclosure::member_list(*manifest, id.name) != nullptr) continue;  // a set: its members are listed too
    const json* permissions = member(*manifest, "permissions");
    const json* permission = permissions ? member(*permissions, id.name) : nullptr;
    if (permission == nullptr) {
      return fail(fmt::format("{} is neither a permission nor a set in the {} manifest", identifier, id.ns));
    }
    if (auto status = collect_commands(identifier, *permission, id.ns, allowed, denied); !status) {
      return std::unexpected(status.error());
    }
  }

  CommandAccessTable table;
  // Each command gets its own copy of the full grant list, since the one capability governs all of
  // them.
  for (const auto& command : allowed) table.allowed.emplace(command, *grants);
  for (const auto& command : denied) table.denied.emplace(command, *grants);
  return table;
}

Result<Grant> authorize(const CommandAccessTable& table, const CommandCall& call) {
  // The application origin is parsed on each call; only local grants compare against it.
  const PageUrl app_origin = *PageUrl::parse(kAppOrigin);
  auto page = PageUrl::parse(call.page_url);
  const Grant* grant = nullptr;
  // Denial takes precedence: the call passes only when some allowed grant matches and no denied
  // grant for the same command matches the same page and labels. The allowed grant is returned so
  // command bodies can check its scope.
  if (any_grant_matches(table.allowed, call, page, app_origin, &grant) &&
      !any_grant_matches(table.denied, call, page, app_origin, nullptr)) {
    return *grant;
  }
  return fail(fmt::format("Command {} not allowed by ACL", call.command));
}

bool needs_program_scope(std::string_view command) {
  // Exact name comparison against the three program commands.
  return std::ranges::find(kProgramCommands, command) != kProgramCommands.end();
}

Status check_program_scope(std::string_view command, const Grant& grant) {
  // Other commands pass whatever the scope; the three program commands pass only when the grant
  // has one.
  if (needs_program_scope(command) && !grant.scope) {
    return fail(fmt::format("Command {} refused: no program scope is configured", command));
  }
  return {};
}

}  // namespace velmor::context
