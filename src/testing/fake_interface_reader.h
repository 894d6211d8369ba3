// A host interface reader with scripted interfaces or a scripted listing error; it
// remembers the names it was asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "network/interfaces/interfaces.h"

namespace corvane::testing {

class FakeInterfaceReader final : public interfaces::Reader {
 public:
  [[nodiscard]] std::expected<std::vector<interfaces::Interface>, base::Error> List(
      const base::Context& /*ctx*/) override {
    if (error) return std::unexpected(*error);
    return interfaces;
  }
  [[nodiscard]] std::expected<std::pair<interfaces::Interface, bool>, base::Error> Get(
      const base::Context& ctx, std::string_view name) override {
    gets.emplace_back(name);
    auto listed = List(ctx);
    if (!listed) return std::unexpected(listed.error());
    for (const auto& iface : *listed) {
      if (iface.name == name) return std::pair{iface, true};
    }
    return std::pair{interfaces::Interface{}, false};
  }

  // An interface named `name` with these "address/length" entries.
  void Add(std::string name, const std::vector<std::string>& addresses) {
    interfaces::Interface iface;
    iface.name = std::move(name);
    for (const auto& a : addresses) iface.addresses.push_back({.address = a});
    interfaces.push_back(std::move(iface));
  }

  std::vector<interfaces::Interface> interfaces;
  std::optional<base::Error> error;
  std::vector<std::string> gets;
};

}  // namespace corvane::testing
