#include "router/service/core/config_in_force.h"

#include <utility>

namespace corvane::service {

ConfigInForce::Shared ConfigInForce::Find(const store::WriteMark& mark) const {
  std::lock_guard lock(mu_);
  if (!mark_ || *mark_ != mark) return nullptr;
  return record_;
}

void ConfigInForce::Keep(const store::WriteMark& mark, Shared record) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  record_ = std::move(record);
}

}  // namespace corvane::service
