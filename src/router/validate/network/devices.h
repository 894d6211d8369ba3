// Checks of the device identities: each identity's own fields, the form of each binding's
// signal, no signal twice in one identity and no signal claimed by two identities, and the
// conditions for policy use. The static leases themselves are checked elsewhere. Pure
// apart from appending to the Result; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Every identity of `devices`, in list order, under devices[i]. `network_ids` are the
// non-empty network ids (Lookup::network_ids); `static_lease_keys` hold "<network id>|<lease
// id>" for every static lease whose id passed its own checks. The first identity that
// claims a signal keeps it; later identities with another id that use it are reported.
void ValidateDeviceIdentities(const std::vector<config::DeviceIdentity>& devices,
                              const IdSet& network_ids, const IdSet& static_lease_keys,
                              Result& result);

// The value of one binding of a known `type`, under its path `binding_path`. On success the
// signal key "<type>|<trimmed network_id>|<value in normal form>": MAC addresses in
// lower-case colon form, host names without outer dots in lower case, client ids in lower
// case, addresses in their standard text. On failure the message is appended and nothing
// is returned; so is it for a type outside the six.
[[nodiscard]] std::optional<std::string> ValidateDeviceIdentityBinding(
    std::string_view binding_path, const IdSet& static_lease_keys,
    const config::DeviceIdentityBinding& binding, Result& result);

}  // namespace corvane::validate
