// The reads of the stored configuration every area leans on: the record in force, kept in
// memory while the store has not written it (config_in_force.h), its views, and the
// configuration it holds. Apart from the core's shared parts (core.h), so that the many units
// that only read the configuration depend on this alone.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::store {
class ConfigStore;
struct ConfigRecord;
struct WriteMark;
}  // namespace corvane::store

namespace corvane::service {

class ConfigInForce;
class ConfigViews;

// Safe to call from any thread; takes no lock of the service's.
class ConfigReads {
 public:
  // Reads `store` and keeps what it read in `in_force`; both borrowed, set once.
  ConfigReads(store::ConfigStore& store, ConfigInForce& in_force);

  // The stored configuration exactly as the store returns it and true; the built-in
  // default and false when none is stored; a store error as it is. Shared, not copied: it
  // keeps the record in force (and its views) alive while it is held.
  [[nodiscard]] std::expected<std::pair<std::shared_ptr<const config::Config>, bool>, base::Error>
  GetConfig(const base::Context& ctx) const;
  // core/config_views.h: the views of the record in force, kept with it and shared by every
  // caller until the record is written; a store error as it is. Never null.
  [[nodiscard]] std::expected<std::shared_ptr<const ConfigViews>, base::Error> ConfigViewsInForce(
      const base::Context& ctx) const;
  // Drops the views of the record in force, which are kept only to answer faster and are
  // built again when next asked for: room for large work that would not fit beside them.
  void DropConfigViews() const;
  // The store's write mark (store::WriteMark): equal marks mean nothing was written in
  // between, by this daemon or another process. The store's error as it is.
  [[nodiscard]] std::expected<store::WriteMark, base::Error> StoreWriteMark(
      const base::Context& ctx) const;
  // The stored record (none when nothing is stored) from memory while the store has not
  // written it and no other process has committed since it was read, else read again and
  // kept; a store error as it is, and then nothing is kept.
  [[nodiscard]] std::expected<std::shared_ptr<const std::optional<store::ConfigRecord>>,
                              base::Error>
  LoadConfigInForce(const base::Context& ctx) const;

 private:
  store::ConfigStore& store_;
  ConfigInForce& in_force_;
};

}  // namespace corvane::service
