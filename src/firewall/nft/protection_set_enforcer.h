// What the intrusion protection of the service needs of the firewall: adding and removing
// elements of a named protection set. Header only; the nftables applier implements it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::nft {

class ProtectionSetEnforcer {
 public:
  virtual ~ProtectionSetEnforcer() = default;
  // Adds the elements (addresses or prefixes) to the set in one update, or none of them.
  // A failure's text carries the firewall's own words, e.g. that an element exists.
  [[nodiscard]] virtual base::Status AddProtectionSetElements(
      const base::Context& ctx, std::string_view set_name,
      const std::vector<std::string>& elements) = 0;
  // Removes the elements in one update, or none of them; a failure's text says when an
  // element was not in the set.
  [[nodiscard]] virtual base::Status DeleteProtectionSetElements(
      const base::Context& ctx, std::string_view set_name,
      const std::vector<std::string>& elements) = 0;
};

}  // namespace corvane::nft
