/*
 * Judges an id, a family word and a WAN reference for one list element, writing any failure to the
 * caller's Result. The functions that return bool let the caller skip steps that need a good
 * value.
 */
#include "router/validate/detail/list_steps.h"

#include "base/format.h"
#include "base/text.h"
#include "router/validate/names.h"

namespace corvane::validate::detail {

bool CheckListID(std::string_view id, const std::string& path, std::string_view duplicate,
                 IdSet& ids, Result& result) {
  // Trimming serves the blank test only; ValidateID and the set get the id as written.
  if (base::TrimSpace(id).empty()) {
    result.AddErrorFragment(path, ".id is required");
    return false;
  }
  if (!result.Check(path + ".id", ValidateID(id))) return false;
  if (ids.contains(id)) {
    result.AddErrorMessage(base::Sprintf(duplicate, id));
    return false;
  }
  ids.emplace(id);
  return true;
}

void CheckFamily(std::string_view family, const std::string& path, Result& result) {
  if (family.empty()) return;
  result.Check(path + ".family", OneOf(family, {"ipv4", "ipv6"}));
}

bool IsWANNetwork(std::string_view value, const IdMap<std::string>& network_roles) {
  // An unknown id and a network with another role both give false, so CheckWANReference has one
  // sentence for the two.
  auto role = network_roles.find(value);
  return role != network_roles.end() && role->second == "wan";
}

bool CheckWANReference(std::string_view value, std::string_view key, const std::string& path,
                       const IdMap<std::string>& network_roles, Result& result) {
  if (value.empty()) {
    result.AddErrorMessage(base::Sprintf("%s.%s is required", path, key));
    return false;
  }
  if (!IsWANNetwork(value, network_roles)) {
    result.AddErrorMessage(
        base::Sprintf("%s.%s must reference a configured WAN network id", path, key));
    return false;
  }
  return true;
}

}  // namespace corvane::validate::detail
