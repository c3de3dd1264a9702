#include "disclosure/permissions.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/strict_json.hpp"

namespace velmor::disclosure {
namespace {

using json = nlohmann::json;

// Object member lookup that treats a non-object like an object without it, so
// a malformed manifest reads as "nothing there" rather than throwing.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Members inside a manifest are relative to it; the app's own stay bare.
std::string qualify(std::string_view ns, const std::string& member_id) {
  if (member_id.find(':') != std::string::npos || ns == kAppAclNamespace) return member_id;
  return fmt::format("{}:{}", ns, member_id);
}

Status expand(const std::string& identifier, const json& manifests, std::set<std::string>& visited, std::size_t depth) {
  // Before the visited test on purpose: a name reached too deep fails even if
  // it was seen higher up, so the limit does not depend on walking order.
  if (depth > kMaxPermissionDepth) return fail(fmt::format("permission {} nests too deeply", identifier));
  // Each identifier is expanded once, which also ends every cycle.
  if (!visited.insert(identifier).second) return {};

  PermissionId id = split_identifier(identifier);
  const json* manifest = member(manifests, id.ns);
  if (manifest == nullptr) return fail(fmt::format("no ACL manifest for plugin {} ({})", id.ns, identifier));

  const json* members = member_list(*manifest, id.name);
  if (members == nullptr) {
    const json* permissions = member(*manifest, "permissions");
    if (permissions != nullptr && member(*permissions, id.name) != nullptr) return {};
    return fail(fmt::format("{} is neither a permission nor a set in the {} manifest", identifier, id.ns));
  }
  for (const json& entry : *members) {
    if (!entry.is_string()) return fail(fmt::format("{}: a member is not a string", identifier));
    if (auto status = expand(qualify(id.ns, entry.get<std::string>()), manifests, visited, depth + 1); !status) {
      return status;
    }
  }
  return {};
}

}  // namespace

PermissionId split_identifier(std::string_view identifier) {
  auto colon = identifier.rfind(':');
  if (colon == std::string_view::npos) return {std::string(kAppAclNamespace), std::string(identifier)};
  return {std::string(identifier.substr(0, colon)), std::string(identifier.substr(colon + 1))};
}

const json* member_list(const json& manifest, std::string_view name) {
  const json* holder = nullptr;
  if (name == "default") {
    holder = member(manifest, "default_permission");
  } else if (const json* sets = member(manifest, "permission_sets")) {
    holder = member(*sets, name);
  }
  const json* members = holder ? member(*holder, "permissions") : nullptr;
  return members != nullptr && members->is_array() ? members : nullptr;
}

Result<std::vector<std::string>> resolve_permissions(std::string_view capability_json, std::string_view manifest_json) {
  auto capability = strict_json::read_value(capability_json);
  if (!capability) return fail(fmt::format("capability: {}", capability.error().text()));
  auto manifests = strict_json::read_value(manifest_json);
  if (!manifests) return fail(fmt::format("acl manifests: {}", manifests.error().text()));

  const json* entries = member(*capability, "permissions");
  if (entries == nullptr || !entries->is_array()) return fail("capability has no permissions array");

  std::set<std::string> visited;
  for (const json& entry : *entries) {
    const json* identifier = entry.is_string() ? &entry : member(entry, "identifier");
    if (identifier == nullptr || !identifier->is_string()) {
      return fail(fmt::format("capability permission {} has no identifier",
                              entry.dump(-1, ' ', false, json::error_handler_t::replace)));
    }
    if (auto status = expand(identifier->get<std::string>(), *manifests, visited, 0); !status) {
      return std::unexpected(status.error());
    }
  }
  // std::set<std::string> already orders by bytes.
  return std::vector<std::string>(visited.begin(), visited.end());
}

}  // namespace velmor::disclosure
