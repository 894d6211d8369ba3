#include "router/service/observability/report_basis.h"

#include <utility>

namespace corvane::service {

ReportBasis::ReportBasis(ConfigInForce::Shared record, std::optional<config::Config> effective)
    : record_(std::move(record)), effective_(std::move(effective)) {
  config_ = effective_ ? &*effective_ : &(*record_)->config;
  rendered_ = RenderDaemons(*config_);
  dnssec_ = DNSSECOfNormal(*config_);
}

ReportBasisInForce::Shared ReportBasisInForce::Find(const ConfigInForce::Shared& record) const {
  std::lock_guard lock(mu_);
  if (record_ == nullptr || record_ != record) return nullptr;
  return basis_;
}

void ReportBasisInForce::Keep(ConfigInForce::Shared record, Shared basis) {
  std::lock_guard lock(mu_);
  record_ = std::move(record);
  basis_ = std::move(basis);
}

}  // namespace corvane::service
