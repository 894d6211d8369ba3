/*
 * Resolves a configuration record to the stored configuration or the built-in default, and keeps
 * the locked tables of built views and served routes behind that.
 */
#include "router/service/core/config_views.h"

#include <utility>

#include "config/config.h"
#include "config/default.h"
#include "config/normalize.h"

namespace corvane::service {
namespace {

// The default's two forms, for the views of a store that holds no configuration.
struct DefaultAsRead {
  config::Config config;
};
// Kept apart from DefaultAsRead because Get finds slots by type: one shared type would return
// whichever form was built first.
struct DefaultNormal {
  config::Config config;
};

}  // namespace

ConfigViews::ConfigViews(ConfigInForce::Shared record) : record_(std::move(record)) {}

ConfigViews::~ConfigViews() = default;

bool ConfigViews::Stored() const { return record_ && record_->has_value(); }

const config::Config& ConfigViews::AsRead() const {
  if (Stored()) return (*record_)->config;
  return Get<DefaultAsRead>([] { return DefaultAsRead{config::Default()}; }).config;
}

const config::Config& ConfigViews::Normal() const {
  if (Stored()) return (*record_)->config;
  return Get<DefaultNormal>([] { return DefaultNormal{config::Normalize(config::Default())}; })
      .config;
}

bool ConfigViews::Served(std::string_view route) const {
  std::lock_guard lock(mu_);
  return served_.contains(route);
}

void ConfigViews::NoteServed(std::string_view route) const {
  std::lock_guard lock(mu_);
  if (!served_.contains(route)) served_.emplace(route);
}

// The lock covers only finding the slot. Building runs later under the slot's once_flag, so a
// build can ask for another view without deadlock. Slots sit behind pointers and are not erased,
// so the reference stays valid.
ConfigViews::Slot& ConfigViews::SlotOf(const void* key) const {
  std::lock_guard lock(mu_);
  std::unique_ptr<Slot>& slot = slots_[key];
  if (!slot) slot = std::make_unique<Slot>();
  return *slot;
}

}  // namespace corvane::service
