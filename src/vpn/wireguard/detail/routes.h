// The routes of a running interface's allowed IPs, moved as its peers change in place, by
// wg-quick's own rules (its add_route, add_default and del_if): with a numbered Table, each
// prefix in that table; with none (or "auto"), a prefix that no route of the interface's own
// addresses covers in the main table, and a default route through a table of its own
// (the interface's fwmark, from 51820 up), two rules and an nftables table
// "wg-quick-<name>"; with "off", none.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vpn/wireguard/detail/host.h"

namespace corvane::wireguard::detail {

class Routes {
 public:
  // `host` must outlive it; `table` is the file's Table setting (TableOf).
  Routes(const Host& host, std::string name, std::string table)
      : host_(&host), name_(std::move(name)), table_(std::move(table)) {}

  // Takes away the routes of the prefixes only `before` holds, then adds those of the
  // prefixes only `after` holds (ChangedRoutes). A route already gone, or already there
  // through the interface, is no failure; a route of the prefix through another device
  // fails the add, as it fails `wg-quick up`.
  [[nodiscard]] base::Status Move(const base::Context& ctx, const std::vector<std::string>& before,
                                  const std::vector<std::string>& after) const;

 private:
  [[nodiscard]] bool NumberedTable() const { return !table_.empty() && table_ != "auto"; }
  [[nodiscard]] base::Status Remove(const base::Context& ctx, const std::string& prefix) const;
  [[nodiscard]] base::Status Add(const base::Context& ctx, const std::string& prefix) const;
  [[nodiscard]] base::Status AddDefault(const base::Context& ctx, const std::string& prefix) const;
  [[nodiscard]] base::Status RemoveDefault(const base::Context& ctx,
                                           const std::string& prefix) const;
  // Whether a route that the kernel made for the interface's own addresses covers `prefix`,
  // as it would on an interface just brought up.
  [[nodiscard]] std::expected<bool, base::Error> CoveredByAddress(const base::Context& ctx,
                                                                  const std::string& prefix) const;
  // The interface's fwmark, 0 when off.
  [[nodiscard]] std::expected<int64_t, base::Error> Fwmark(const base::Context& ctx) const;
  // The fwmark wg-quick gives an interface without one: the first table from 51820 up that
  // holds no route, set on the interface.
  [[nodiscard]] std::expected<int64_t, base::Error> ChooseFwmark(const base::Context& ctx) const;
  [[nodiscard]] base::Status AddDefaultFirewall(const base::Context& ctx, bool ipv6,
                                                int64_t table) const;
  // `ip <args>`; with `tolerated`, a failure whose message holds it counts as done.
  [[nodiscard]] std::expected<std::string, base::Error> Ip(const base::Context& ctx,
                                                           std::vector<std::string> args,
                                                           std::string_view tolerated = {}) const;

  const Host* host_;
  std::string name_;
  std::string table_;
};

}  // namespace corvane::wireguard::detail
