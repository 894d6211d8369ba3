// Steps that the checks of object and rule lists share: the id chain and, for NAT rules, the
// family word and the WAN network reference.
#pragma once

#include <string>
#include <string_view>

#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate::detail {

// The id of list element `path`: ".id is required" for a blank id, ".id " and ValidateID's
// sentence, or `duplicate` (a noun-first format with one %q for the id) when `ids` already
// holds it. Returns whether the id passed; only then is it added to `ids`.
bool CheckListID(std::string_view id, const std::string& path, std::string_view duplicate,
                 IdSet& ids, Result& result);

// An empty family passes; any other word must be "ipv4" or "ipv6" (".family " and OneOf's
// sentence).
void CheckFamily(std::string_view family, const std::string& path, Result& result);

// `value` of the key `key` ("interface" or "wan_interface") must be a network id whose role
// is exactly "wan": ".<key> is required" or ".<key> must reference a configured WAN network
// id". Returns whether it is one.
bool CheckWANReference(std::string_view value, std::string_view key, const std::string& path,
                       const IdMap<std::string>& network_roles, Result& result);

// Whether `value` is a network id whose role is exactly "wan"; no message.
[[nodiscard]] bool IsWANNetwork(std::string_view value, const IdMap<std::string>& network_roles);

}  // namespace corvane::validate::detail
