// What the service derives from one configuration record alone (its normal form, the
// firewall analysis, the DNS filtering counts, the report's basis, ...), built on first use
// and kept with the record while it is in force, so that requests share one of each instead
// of deriving it again: a large stored document makes each derivation cost tens of
// milliseconds and megabytes. The areas declare their own views beside their code; this
// file only keeps them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "router/service/core/config_in_force.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::service {

// Immutable as seen from outside; safe to use from any thread. Every view is a pure
// function of the record (and of the service's fixed settings), so a kept view is exactly
// what building it again would give, and a new record gets new views.
class ConfigViews {
 public:
  explicit ConfigViews(ConfigInForce::Shared record);
  ConfigViews(const ConfigViews&) = delete;
  ConfigViews& operator=(const ConfigViews&) = delete;
  ~ConfigViews();

  // The record as the store returned it (none when nothing is stored).
  [[nodiscard]] const ConfigInForce::Shared& Record() const { return record_; }
  // A configuration is stored (else the views are those of the default).
  [[nodiscard]] bool Stored() const;
  // The stored configuration as stored (normal), else the default as config::Default()
  // gives it, not normalised.
  [[nodiscard]] const config::Config& AsRead() const;
  // The stored configuration (the store hands it out normal), else the normalised default.
  [[nodiscard]] const config::Config& Normal() const;

  // The view of type `View`, made by `build()` (which returns a View) on the first call for
  // this record and kept; a concurrent first call waits for that one build. One view per
  // type: an area declares a type of its own for each view it keeps. `build` may ask for
  // other views, never for its own.
  template <typename View, typename Build>
  [[nodiscard]] const View& Get(Build&& build) const {
    Slot& slot = SlotOf(&kKey<View>);
    std::call_once(slot.once, [&] { slot.value = std::make_shared<const View>(build()); });
    return *static_cast<const View*>(slot.value.get());
  }

  // Whether these views have answered a request of `route` ("GET /v1/alerts"): then what it
  // builds of them is built, and the next one costs what its answer costs. The memory
  // estimates ask (memory/large_work.h); whoever served the route notes it.
  [[nodiscard]] bool Served(std::string_view route) const;
  void NoteServed(std::string_view route) const;

 private:
  template <typename View>
  static constexpr char kKey = 0;

  struct Slot {
    std::once_flag once;
    std::shared_ptr<const void> value;
  };
  [[nodiscard]] Slot& SlotOf(const void* key) const;

  ConfigInForce::Shared record_;
  mutable std::mutex mu_;
  mutable std::map<const void*, std::unique_ptr<Slot>> slots_;  // guarded by mu_
  mutable std::set<std::string, std::less<>> served_;           // guarded by mu_
};

}  // namespace corvane::service
