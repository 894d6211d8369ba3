// The host's process table as the DHCPv6-PD manager searches it for a dhcpcd it started
// and that wrote no pid file the manager knows: the pids, their parents, and liveness by
// signal 0 through the system call, so that a scan of hundreds of processes starts none.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::ipv6pd {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The pids of the table, in ascending order of their names as text; empty when it cannot
  // be listed.
  [[nodiscard]] virtual std::vector<int64_t> Pids() = 0;
  // The parent of `pid`, or nothing when it cannot be read.
  [[nodiscard]] virtual std::optional<int64_t> ParentPID(int64_t pid) = 0;
  // Whether `pid` is a live process (false for 0 or less, and for a zombie).
  [[nodiscard]] virtual bool Alive(int64_t pid) = 0;
};

// /proc, with liveness from supervise::SignalProcessProbe. Safe from any thread.
class ProcProcessTable final : public ProcessTable {
 public:
  [[nodiscard]] std::vector<int64_t> Pids() override;
  [[nodiscard]] std::optional<int64_t> ParentPID(int64_t pid) override;
  [[nodiscard]] bool Alive(int64_t pid) override;
};

}  // namespace corvane::ipv6pd
