// The storage area: the room changes take of the data directory's file system, and the
// reserve kept for what must go through (a rollback, the bookkeeping of logins and sessions);
// storage/room.h holds the kinds of change and the use of the reserve. Without a storage
// nothing is counted and nothing is kept in reserve.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "router/service/storage/room.h"

namespace corvane::base {
class Logger;
}  // namespace corvane::base
namespace corvane::store {
class ConfigStore;
struct CommitStorage;
}  // namespace corvane::store

namespace corvane::service {

class Core;
struct FeedSettings;
class ScheduledRefreshFailures;
struct ServiceDependencies;

// Every operation may be called from many tasks at once; the reserve's lock is a leaf lock,
// held only for its fields.
class Storage {
 public:
  explicit Storage(Core& core);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Sizes the reserve for the largest of what must go through (a rollback of the stored
  // document) and takes it where the file system has the room; without a storage nothing.
  // For the daemon at start and from time to time: the room a deletion freed comes back.
  void KeepStorageReserve(const base::Context& ctx);
  // KeepStorageReserve at once, then every minute (on the schedulers' wait) until `ctx`
  // ends.
  void RunStorageReserveScheduler(const base::Context& ctx);
  // What a background task's write found: for one that found no room (storage::kNoRoom), a
  // warning event of `task` from `source` with the error's figures and `retry_at`, kept for
  // the event stream until the task's next outcome, as a refused refresh is
  // (feeds/refresh.h); for anything else the task's event goes.
  void NoteBackgroundStorage(std::string_view task, std::string_view source,
                             std::string_view summary, base::Time retry_at,
                             const std::optional<base::Error>& error);
  // Before `change` plans: nothing when its commit fits what is free beyond the reserve (or
  // no storage is known); otherwise, first, the oldest automatic snapshots pruned for it
  // (audited by `actor`, logged with the figures), and when it still does not fit
  // storage::ShortageError with them. `document_bytes`: the size of the document the change
  // stores, where it is not the stored one's (a whole document applied). A store error as it
  // is.
  [[nodiscard]] std::optional<base::Error> RefuseWithoutRoom(const base::Context& ctx,
                                                             StoredChange change,
                                                             std::string_view actor,
                                                             uint64_t document_bytes = 0);
  // What an operation that must go through may take of the reserve for the commit of
  // `change`: its count, all of it when that is unknown.
  [[nodiscard]] uint64_t ReserveFor(const base::Context& ctx, StoredChange change) const;

 private:
  // Whether a run records where it is heading before it starts (Linux mode): a whole
  // document more for the store.
  [[nodiscard]] bool StoresLiveTargets() const;
  // What the commit of `change` on the stored document takes of the file system now
  // (store::ConfigStore::CommitStorageBytes), for a new document of `document_bytes` when
  // that is larger than the stored one; the store's error.
  [[nodiscard]] std::expected<store::CommitStorage, base::Error> CommitStorageNeed(
      const base::Context& ctx, StoredChange change, uint64_t document_bytes = 0) const;

  store::ConfigStore& store_;
  const ServiceDependencies& deps_;
  const std::function<base::Time()>& now_;
  const FeedSettings* feeds_;
  ScheduledRefreshFailures* refresh_failures_;
  storage::DataStorage* storage_;  // may be null
  const base::Logger* logger_;     // may be null
  // The reserve's count, with the configuration's write mark it was made at, and the
  // targets it set.
  std::mutex reserve_mu_;
  std::optional<std::pair<int64_t, int64_t>> reserve_mark_;  // guarded by reserve_mu_
  storage::ReserveTargets reserve_need_;                     // guarded by reserve_mu_
  storage::ReserveTargets reserve_targets_;                  // guarded by reserve_mu_
};

}  // namespace corvane::service
