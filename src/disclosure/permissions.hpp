// Permission resolution: which permission identifiers a capability reaches
// through the permission manifests, default permissions and permission sets
// included. The host discloses them; which commands they allow is the
// command-access table's concern, not this resolver's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace velmor::disclosure {

// Namespace of the application's own permissions; identifiers without a colon
// belong to it.
inline constexpr std::string_view kAppAclNamespace = "__app-acl__";

// The capability's entries sit at depth 0; a member deeper than this fails.
inline constexpr std::size_t kMaxPermissionDepth = 16;

struct PermissionId {
  std::string ns;    // "core:window", "shell", or kAppAclNamespace
  std::string name;  // "default", a set name or a permission name
};

// Splits at the last colon; without one the identifier is the app's own.
PermissionId split_identifier(std::string_view identifier);

// The members of `name` in `manifest` when it names the default permission or
// a permission set with a member array; nullptr when `name` can only be a
// plain permission.
const nlohmann::json* member_list(const nlohmann::json& manifest, std::string_view name);

// Every identifier reached from the capability document's `permissions`
// through the permission-manifest document (namespace -> manifest), in
// ascending byte order without duplicates; or the first error.
Result<std::vector<std::string>> resolve_permissions(std::string_view capability_json, std::string_view manifest_json);

}  // namespace velmor::disclosure
