// A protection-set enforcer over sets kept in memory that answers as nft does on an
// interval set: an update is all or nothing; adding an element the set holds exactly is
// fine, one overlapping a held element is refused ("interval overlaps with an existing
// one"); deleting one the set lacks is refused ("element does not exist"); without the
// table every update fails. Records every call; a hook may fail a call first.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/ip.h"
#include "firewall/nft/protection_set_enforcer.h"

namespace corvane::testing {

class FakeProtectionEnforcer final : public nft::ProtectionSetEnforcer {
 public:
  struct Call {
    std::string action;  // "add" or "delete"
    std::string set;
    std::vector<std::string> elements;
    bool operator==(const Call&) const = default;
  };

  [[nodiscard]] base::Status AddProtectionSetElements(
      const base::Context& /*ctx*/, std::string_view set_name,
      const std::vector<std::string>& elements) override {
    return Update({"add", std::string(set_name), elements});
  }
  [[nodiscard]] base::Status DeleteProtectionSetElements(
      const base::Context& /*ctx*/, std::string_view set_name,
      const std::vector<std::string>& elements) override {
    return Update({"delete", std::string(set_name), elements});
  }

  // The calls of one action, in order.
  [[nodiscard]] std::vector<Call> CallsOf(std::string_view action) const {
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (c.action == action) out.push_back(c);
    }
    return out;
  }

  bool table_exists = true;
  std::map<std::string, std::set<std::string>> sets;  // what the kernel holds
  std::vector<Call> calls;
  std::function<std::optional<base::Error>(const Call&)> hook;  // a failure, or none

 private:
  static base::Error NftError(std::string_view message) {
    return base::Error("apply nftables protection set update: nft -f - failed: exit status 1: " +
                       std::string(message));
  }

  [[nodiscard]] bool Overlaps(const std::set<std::string>& held, const std::string& element) const {
    auto want = ParseElement(element);
    for (const std::string& h : held) {
      auto have = ParseElement(h);
      if (h != element && want && have && want->Overlaps(*have)) return true;
    }
    return false;
  }

  static std::optional<netaddr::Prefix> ParseElement(const std::string& text) {
    if (auto prefix = netaddr::ParsePrefix(text)) return *prefix;
    if (auto addr = netaddr::ParseAddr(text)) return netaddr::PrefixFrom(*addr, addr->BitLen());
    return std::nullopt;
  }

  base::Status Update(Call call) {
    calls.push_back(call);
    if (hook) {
      if (auto failure = hook(call)) return std::unexpected(*failure);
    }
    if (!table_exists) {
      return std::unexpected(NftError(
          "Error: No such file or directory; did you mean table 'vantel' in family inet?"));
    }
    for (const std::string& element : call.elements) {
      if (!ParseElement(element)) return std::unexpected(base::Error("invalid element " + element));
    }
    std::set<std::string>& held = sets[call.set];
    for (const std::string& element : call.elements) {
      if (call.action == "add" && Overlaps(held, element)) {
        return std::unexpected(NftError("Error: interval overlaps with an existing one"));
      }
      if (call.action == "delete" && !held.contains(element)) {
        return std::unexpected(NftError("Error: element does not exist"));
      }
    }
    for (const std::string& element : call.elements) {
      if (call.action == "add") {
        held.insert(element);
      } else {
        held.erase(element);
      }
    }
    return {};
  }
};

}  // namespace corvane::testing
