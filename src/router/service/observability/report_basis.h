// What the observability report derives from one configuration revision alone, kept with
// the views of that record (core/config_views.h): the configuration in normal form, the
// management address in force, and the daemon renders the health list and the DNS section
// judge by.
// Every member is a pure function of the record and the service's fixed settings, so a
// kept basis is exactly what building it again would give; a new record builds a new one.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "router/service/core/config_in_force.h"
#include "router/service/observability/network_sections.h"
#include "router/service/observability/service_health.h"

namespace corvane::service {

// Immutable once built; safe from any thread.
class ReportBasis {
 public:
  // The basis of `record` (empty when nothing is stored) whose configuration is `effective`
  // when given, else the record's own (normal, as the store hands it out), and whose
  // management address is `management_listen` when given (the daemon's own, which it
  // imposes on every configuration), else the configuration's.
  ReportBasis(ConfigInForce::Shared record, std::optional<config::Config> effective,
              std::optional<std::string> management_listen);
  ReportBasis(const ReportBasis&) = delete;
  ReportBasis& operator=(const ReportBasis&) = delete;
  ~ReportBasis() = default;

  // Its system.management_listen is the document's; the report reads the address in force
  // from ManagementListen.
  [[nodiscard]] const config::Config& Config() const { return *config_; }
  [[nodiscard]] const std::string& ManagementListen() const {
    return management_listen_ ? *management_listen_ : config_->system.management_listen;
  }
  [[nodiscard]] const RenderedDaemons& Rendered() const { return rendered_; }
  [[nodiscard]] const DNSSECState& DNSSEC() const { return dnssec_; }

 private:
  ConfigInForce::Shared record_;             // keeps the record `config_` may point into
  std::optional<config::Config> effective_;  // when it differs from the record's
  const config::Config* config_;
  std::optional<std::string> management_listen_;
  RenderedDaemons rendered_;
  DNSSECState dnssec_;
};

}  // namespace corvane::service
