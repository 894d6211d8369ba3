/*
 * Holds one record in memory with the mark it was read under and the views derived from it; Keep
 * and Forget change all three together under mu_. Lookups by mark answer only on an exact match,
 * while ViewsOf goes by the record's pointer. NormalConfigOf reads a stored record in place or
 * owns a normalised default.
 */
#include "router/service/core/config_in_force.h"

#include <utility>

#include "config/default.h"
#include "config/normalize.h"
#include "router/service/core/config_views.h"

namespace corvane::service {

ConfigInForce::Shared ConfigInForce::Find(const store::WriteMark& mark) const {
  std::lock_guard lock(mu_);
  if (!mark_ || *mark_ != mark) return nullptr;
  return record_;
}

std::shared_ptr<const ConfigViews> ConfigInForce::KeptViews(const store::WriteMark& mark) const {
  std::lock_guard lock(mu_);
  if (!mark_ || *mark_ != mark) return nullptr;
  return views_;
}

void ConfigInForce::Keep(const store::WriteMark& mark, Shared record) {
  // Allocated before the lock is taken, so readers do not wait for it.
  auto views = std::make_shared<const ConfigViews>(record);
  std::lock_guard lock(mu_);
  mark_ = mark;
  record_ = std::move(record);
  views_ = std::move(views);
}

void ConfigInForce::DropViews() {
  std::shared_ptr<const ConfigViews> dropped;  // freed once the lock is released
  std::lock_guard lock(mu_);
  // With nothing kept, views_ stays null rather than becoming views of a null record.
  if (!views_) return;
  dropped = std::exchange(views_, std::make_shared<const ConfigViews>(record_));
}

void ConfigInForce::Forget() {
  Shared record;  // both freed once the lock is released
  std::shared_ptr<const ConfigViews> views;
  std::lock_guard lock(mu_);
  mark_.reset();
  record = std::exchange(record_, nullptr);
  views = std::exchange(views_, nullptr);
}

std::shared_ptr<const ConfigViews> ConfigInForce::ViewsOf(const Shared& record) const {
  {
    std::lock_guard lock(mu_);
    // After Forget a null `record` equals record_, so the check of views_ keeps null from being
    // returned.
    if (record == record_ && views_) return views_;
  }
  return std::make_shared<const ConfigViews>(record);
}

NormalConfigOf::NormalConfigOf(ConfigInForce::Shared record) : record_(std::move(record)) {
  if (record_ && record_->has_value()) {
    normal_ = &(*record_)->config;
    return;
  }
  default_ = std::make_unique<const config::Config>(config::Normalize(config::Default()));
  normal_ = default_.get();
}

}  // namespace corvane::service
