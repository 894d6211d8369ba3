// The configuration record in force, kept in memory between reads: the record the service
// read last, with the store's configuration write mark taken before that read. While the
// mark stays the same nothing has written the record since, so the kept record is what the
// store would return; a write of the record by this daemon, or any commit by another
// process, makes it stale. The views derived from the kept record (config_views.h) are kept
// beside it and go with it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "router/store/config_record.h"
#include "router/store/config_store.h"

namespace corvane::service {

class ConfigViews;

// Safe to call from any thread; the lock is held only to swap the kept pointer.
class ConfigInForce {
 public:
  // The record as the store returned it: none when nothing is stored. Shared, so that a
  // reader keeps its copy while a later read replaces it.
  using Shared = std::shared_ptr<const std::optional<store::ConfigRecord>>;

  // The kept record when it was kept at `mark`; null otherwise.
  [[nodiscard]] Shared Find(const store::WriteMark& mark) const;
  // The kept record's views when it was kept at `mark`; null otherwise.
  [[nodiscard]] std::shared_ptr<const ConfigViews> KeptViews(const store::WriteMark& mark) const;
  // Keeps `record`, read after `mark` was taken, with new (empty) views of it.
  void Keep(const store::WriteMark& mark, Shared record);
  // The views of `record`: the kept ones while it is the kept record, else views of its own
  // that nothing keeps (a reader that still holds a replaced record). Never null.
  [[nodiscard]] std::shared_ptr<const ConfigViews> ViewsOf(const Shared& record) const;
  // Drops the kept record's views, built again when next asked for; a reader that holds
  // them keeps its own.
  void DropViews();
  // Drops the kept record and its views, for a writer that has just replaced the record:
  // they are stale, and a large document's would otherwise stay beside the new one until
  // the next read. Readers that hold them keep their own.
  void Forget();
  // Held by whoever reads and decodes the record from the store, so that one decode serves
  // every reader that found nothing kept. Taken before `mu_`, never while holding it.
  [[nodiscard]] std::mutex& DecodeLock() const { return decode_mu_; }

 private:
  mutable std::mutex decode_mu_;
  mutable std::mutex mu_;
  std::optional<store::WriteMark> mark_;      // guarded by mu_
  Shared record_;                             // guarded by mu_
  std::shared_ptr<const ConfigViews> views_;  // of record_; guarded by mu_
};

// The normal configuration of a record in force, read in place: the stored one (the store
// returns it normal, so normalising it again would only copy it), else the normalised
// default. Keeps the record alive for as long as it lives.
class NormalConfigOf {
 public:
  explicit NormalConfigOf(ConfigInForce::Shared record);
  [[nodiscard]] const config::Config& operator*() const { return *normal_; }
  [[nodiscard]] const config::Config* operator->() const { return normal_; }
  // A configuration is stored (else this is the default).
  [[nodiscard]] bool Stored() const { return default_ == nullptr; }

 private:
  ConfigInForce::Shared record_;
  std::unique_ptr<const config::Config> default_;
  const config::Config* normal_ = nullptr;
};

}  // namespace corvane::service
