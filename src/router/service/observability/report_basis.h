// What the observability report derives from one configuration revision alone, kept while
// that revision is the record in force: the effective configuration in normal form and the
// daemon renders the health list and the DNS section judge by.
// Every member is a pure function of the record and the service's fixed settings, so a
// kept basis is exactly what building it again would give; a new record builds a new one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "router/config/config.h"
#include "router/service/core/config_in_force.h"
#include "router/service/observability/network_sections.h"
#include "router/service/observability/service_health.h"

namespace corvane::service {

// Immutable once built; safe from any thread.
class ReportBasis {
 public:
  // The basis of `record` (empty when nothing is stored) whose effective
  // configuration is `effective` when given, else the record's own (normal, as the store
  // hands it out).
  ReportBasis(ConfigInForce::Shared record, std::optional<config::Config> effective);
  ReportBasis(const ReportBasis&) = delete;
  ReportBasis& operator=(const ReportBasis&) = delete;
  ~ReportBasis() = default;

  [[nodiscard]] const config::Config& Config() const { return *config_; }
  [[nodiscard]] const RenderedDaemons& Rendered() const { return rendered_; }
  [[nodiscard]] const DNSSECState& DNSSEC() const { return dnssec_; }

 private:
  ConfigInForce::Shared record_;             // keeps the record `config_` may point into
  std::optional<config::Config> effective_;  // when it differs from the record's
  const config::Config* config_;
  RenderedDaemons rendered_;
  DNSSECState dnssec_;
};

// The basis of the record in force. Safe to call from any thread; the lock is held only to
// swap the kept pointers.
class ReportBasisInForce {
 public:
  using Shared = std::shared_ptr<const ReportBasis>;
  // The kept basis when it was built from this very record (the same shared object, which
  // the kept basis holds, so no later record can take its address); null otherwise.
  [[nodiscard]] Shared Find(const ConfigInForce::Shared& record) const;
  void Keep(ConfigInForce::Shared record, Shared basis);

 private:
  mutable std::mutex mu_;
  ConfigInForce::Shared record_;  // guarded by mu_
  Shared basis_;                  // guarded by mu_
};

}  // namespace corvane::service
