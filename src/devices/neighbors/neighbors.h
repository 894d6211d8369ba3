// The host's neighbour table (IPv4 ARP and IPv6 neighbour discovery): which address was
// seen with which link-layer address on which interface, in what state, and whether it
// counts as a live neighbour. Asks `ip -j neigh show`, falls back to the kernel's ARP
// file; host texts are cleaned and bounded, the list capped. Changes nothing.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "host/executil/process_runner.h"

namespace corvane::neighbors {

struct Neighbor {
  std::string ip{};
  std::string mac{};
  std::string interface{};
  std::string state{};
  std::string source{};  // "ip-neigh" or "arp"
  bool active = false;

  bool operator==(const Neighbor&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("ip", &Neighbor::ip),         F("mac", &Neighbor::mac),
                      F("interface", &Neighbor::interface), F("state", &Neighbor::state),
                      F("source", &Neighbor::source), F("active", &Neighbor::active)};
  }
};

class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual std::expected<std::vector<Neighbor>, base::Error> ListNeighbors(
      const base::Context& ctx) = 0;
};

// Runs a program: its standard output, or the failure.
using RunCommand = std::function<std::expected<std::string, base::Error>(
    const base::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;

inline constexpr size_t kMaxSourceBytes = 1 << 20;
inline constexpr size_t kMaxNeighbors = 4096;

class OSReader final : public Reader {
 public:
  std::string proc_arp_path{};  // "/proc/net/arp" when empty
  std::string ip_command{};     // "ip" when empty
  RunCommand run_command{};     // empty: the program itself, bounded at 5 s when the
                                // caller's context has no deadline

  [[nodiscard]] std::expected<std::vector<Neighbor>, base::Error> ListNeighbors(
      const base::Context& ctx) override;

 private:
  executil::ProcessRunner runner_;  // keeps where the program was found between reads
};

// The rows of `ip -j neigh show`; nothing when the output is unusable.
[[nodiscard]] std::optional<std::vector<Neighbor>> ParseIPNeighborJSON(std::string_view text);
// The kernel's ARP file: a header line, then one row per entry.
[[nodiscard]] std::expected<std::vector<Neighbor>, base::Error> ParseProcNetARP(std::string_view text);
// Trimmed, control characters removed, white space runs as one blank, at most `limit`
// code points.
[[nodiscard]] std::string SanitizeNeighborField(std::string_view text, int limit);
[[nodiscard]] std::string NormalizeIPNeighborState(const std::vector<std::string>& words);
[[nodiscard]] bool ActiveIPNeighborState(std::string_view state);

}  // namespace corvane::neighbors
