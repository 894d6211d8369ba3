// What keepalived's reload (SIGHUP) takes and how it is seen: the instances of a
// configuration text as this package writes it, and of keepalived's data dump (SIGUSR1),
// which says each instance's state. Pure; safe from any thread. Telling and proving are the
// manager's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::vrrp {

// One vrrp_instance block of a configuration text.
struct InstanceBlock {
  std::string name;
  std::string text;  // the whole block, its own lines only
  int64_t vrid = 0;
  int64_t priority = 0;
  int64_t advert_interval_ms = 0;
  std::vector<std::string> virtual_ips;  // the address of each line, "192.0.2.1/24"
};

// The text before the first block (global_defs) and the blocks in their order.
struct ConfigBlocks {
  std::string header;
  std::vector<InstanceBlock> instances;
};
[[nodiscard]] ConfigBlocks ParseConfig(std::string_view text);

// One instance as the data dump shows it.
struct InstanceState {
  std::string name;
  std::string state = {};  // "MASTER", "BACKUP", "FAULT", "INIT"
  int64_t vrid = 0;
  int64_t priority = 0;
  int64_t advert_interval_ms = 0;  // 0 when shown in another form than "N sec", "N milli-sec"

  bool operator==(const InstanceState&) const = default;
};

// The instances of the dump's "VRRP Topology" section; nothing while that section is not
// followed by another one (the file still being written).
[[nodiscard]] std::optional<std::vector<InstanceState>> ParseDataDump(std::string_view dump);

// Why one SIGHUP cannot take the change from `previous` to `next`, or "" when it can:
// global_defs changed, or a virtual address moved from one instance to another (keepalived
// needs two reloads for that where both are masters).
[[nodiscard]] std::string ReloadBlocker(std::string_view previous, std::string_view next);

// Whether the dump shows the change to `next` in effect, or why not: each instance of
// `next` there with its router id, priority and interval, no other, and each instance of
// `next` whose block is unchanged since `previous` and was MASTER in `before` MASTER still.
[[nodiscard]] std::string NotInEffect(std::string_view previous, std::string_view next,
                                      const std::vector<InstanceState>& before,
                                      const std::vector<InstanceState>& now);

}  // namespace corvane::vrrp
