// The appliers of dnsmasq, which the plan executor holds: the default instance alone, a whole
// artifact, and what an artifact would run on. Declared apart from the manager, so that the
// executor names them without the manager's header.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::dnsmasq {

struct Artifact;

// The default dnsmasq instance alone.
class Applier {
 public:
  virtual ~Applier() = default;
  [[nodiscard]] virtual base::Status ApplyDNSMasq(const base::Context& ctx, bool enabled,
                                                  std::string_view config) = 0;
};

// A whole dnsmasq artifact, one instance per VRF group. A capability of the object in the
// dnsmasq slot: when it offers this, the executor never calls ApplyDNSMasq.
class SetApplier {
 public:
  virtual ~SetApplier() = default;
  [[nodiscard]] virtual base::Status ApplyDNSMasqSet(const base::Context& ctx,
                                                     const Artifact& artifact) = 0;
};

// What the instances of a dnsmasq artifact that must restart run on: the bytes of their new
// texts (main configuration and block list), and of the files the running ones among them
// were started on, how many of them run no process now (a new one starts beside the
// others), and the most one check of their texts reads (a long block list is checked in
// slices). All 0 when no instance restarts (a change of DNS hosts and DHCP hosts alone,
// which the instances read again while they run).
struct RestartBytes {
  uint64_t text_bytes = 0;
  uint64_t running_bytes = 0;
  uint64_t new_processes = 0;
  uint64_t check_bytes = 0;
  bool operator==(const RestartBytes&) const = default;
};

// A set applier that can tell, without running dnsmasq, that the host runs exactly
// `artifact` already: each instance's files hold its texts and its proven process runs, and
// no other instance is there, so that applying it again runs nothing; and which instances
// of it would restart. A capability of the object in the dnsmasq slot; asked for a plan's
// memory estimate.
class InForce {
 public:
  virtual ~InForce() = default;
  [[nodiscard]] virtual bool ArtifactInForce(const Artifact& artifact) = 0;
  [[nodiscard]] virtual RestartBytes RestartOf(const Artifact& artifact) = 0;
};

}  // namespace corvane::dnsmasq
