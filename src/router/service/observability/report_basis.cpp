/*
 * Fixes which configuration a basis describes, then derives the daemon renders and the DNSSEC
 * state from it.
 */
#include "router/service/observability/report_basis.h"

#include <utility>

namespace corvane::service {

ReportBasis::ReportBasis(ConfigInForce::Shared record, std::optional<config::Config> effective,
                         std::optional<std::string> management_listen)
    : record_(std::move(record)),
      effective_(std::move(effective)),
      management_listen_(std::move(management_listen)) {
  // Reads the members, as the parameters are moved from. An empty record requires `effective`.
  config_ = effective_ ? &*effective_ : &(*record_)->config;
  rendered_ = RenderDaemons(*config_);
  dnssec_ = DNSSECOfNormal(*config_);
}

}  // namespace corvane::service
