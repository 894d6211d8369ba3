// The room of a change, counted before it plans, and the reserve's size.
#include "router/service/storage/room.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/log.h"
#include "router/apply/executor.h"
#include "router/service/core/core.h"
#include "router/service/core/tasks.h"
#include "router/service/detail/common.h"
#include "router/service/feeds/refresh.h"
#include "router/service/storage/storage.h"
#include "router/store/config_store.h"

namespace corvane::service {
namespace {

// How often the reserve is taken again where room came back.
constexpr std::chrono::minutes kReservePeriod{1};

}  // namespace

Storage::Storage(Core& core)
    : store_(core.Store()),
      deps_(core.Dependencies()),
      now_(core.Clock()),
      feeds_(&core.Tasks()),
      refresh_failures_(&core.TaskFailures()),
      storage_(core.DataStorage()),
      logger_(core.Logger()) {}

bool Storage::StoresLiveTargets() const {
  return deps_.executor != nullptr && deps_.executor->Mode() == apply::kModeLinux;
}

std::expected<store::CommitStorage, base::Error> Storage::CommitStorageNeed(
    const base::Context& ctx, StoredChange change, uint64_t document_bytes) const {
  if (change == StoredChange::kRecords) return store_.CommitStorageBytes(ctx, 0, false);
  auto document = store_.ConfigDocumentBytes(ctx);
  if (!document) return std::unexpected(document.error());
  uint64_t bytes = change == StoredChange::kSnapshot ? 0 : std::max(*document, document_bytes);
  // A live run first records where it is heading: the document once more.
  if (change != StoredChange::kSnapshot && StoresLiveTargets()) bytes *= 2;
  return store_.CommitStorageBytes(ctx, bytes, change != StoredChange::kRuntimeState);
}

std::optional<base::Error> Storage::RefuseWithoutRoom(const base::Context& ctx, StoredChange change,
                                                      std::string_view actor,
                                                      uint64_t document_bytes) {
  if (storage_ == nullptr) return std::nullopt;
  auto figures = storage_->Figures();
  if (!figures) return std::nullopt;  // the room unknown: the commit finds out
  // Room for more than any commit of the document could take (its texts twice, a snapshot
  // never larger than the document, the small pages) needs no count of the store's.
  uint64_t document = 0;
  if (change != StoredChange::kRecords) {
    auto stored = store_.ConfigDocumentBytes(ctx);
    if (!stored) return stored.error();
    document = std::max(*stored, document_bytes);
  }
  const uint64_t texts = (StoresLiveTargets() ? 3 : 2) * document;
  if (figures->free / 21 * 10 > texts + detail::kMiB) return std::nullopt;
  auto counted = CommitStorageNeed(ctx, change, document_bytes);
  if (!counted) return counted.error();
  uint64_t need = counted->Total();
  if (need <= figures->free) return std::nullopt;
  // Pruning makes room in the database file for a document or a snapshot, not for records.
  if (change == StoredChange::kDocument || change == StoredChange::kSnapshot) {
    const uint64_t bytes =
        change == StoredChange::kSnapshot ? 0 : (StoresLiveTargets() ? 2 : 1) * document;
    // A deletion writes a few pages: from the reserve when nothing else is free.
    auto pruned = ThroughReserve(storage_, kSmallReserveUse, [&] {
      return store_.PruneSnapshotsForRoom(
          ctx, bytes, true, figures->free,
          {std::string(actor), "config.snapshot.prune", "pruned automatic snapshots for room"});
    });
    if (!pruned) return pruned.error();
    if (!pruned->deleted.empty()) {
      if (logger_ != nullptr) {
        logger_->Warn("pruned automatic snapshots for room",
                      {{"snapshots", static_cast<int64_t>(pruned->deleted.size())},
                       {"need", pruned->need},
                       {"free", figures->free},
                       {"total", figures->total}});
      }
      // Owed to the reserve when the pruning took from it.
      auto after = storage_->Figures();
      if (after && pruned->need <= after->free) return std::nullopt;
      if (after) figures = after;
      need = pruned->need;
    }
  }
  return storage::ShortageError({.need = need, .free = figures->free, .total = figures->total});
}

void Storage::KeepStorageReserve(const base::Context& ctx) {
  if (storage_ == nullptr) return;
  // The largest of what must go through: a rollback, which stores a snapshot's document
  // and snapshots the stored one; its log, which the commit needs to stand, and the pages
  // it takes beyond the text it frees. Counted again when the document changed.
  std::optional<storage::ReserveTargets> need;
  if (auto mark = store_.CurrentConfigWriteMark(ctx)) {
    const std::pair<int64_t, int64_t> at{mark->foreign, mark->own};
    {
      std::lock_guard lock(reserve_mu_);
      if (reserve_mark_ == at) need = reserve_need_;
    }
    if (!need) {
      if (auto counted = CommitStorageNeed(ctx, StoredChange::kDocument)) {
        need = storage::ReserveTargets{.log = counted->log, .pages = counted->pages};
        std::lock_guard lock(reserve_mu_);
        reserve_mark_ = at;
        reserve_need_ = *need;
      }
    }
  }
  auto figures = storage_->Figures();
  if (!need || !figures) return;
  const storage::ReserveTargets sized =
      storage::SizeReserve(need->log, need->pages, figures->total);
  storage::ReserveTargets targets;
  {
    // A part is sized again when it grew past its target or fell below half of it, so
    // that the reserve does not move at every change.
    std::lock_guard lock(reserve_mu_);
    auto keep = [](uint64_t& target, uint64_t want) {
      if (want > target || want < target / 2) target = want;
    };
    keep(reserve_targets_.log, sized.log);
    keep(reserve_targets_.pages, sized.pages);
    targets = reserve_targets_;
  }
  storage_->KeepReserve(ctx, targets);
}

void Storage::RunStorageReserveScheduler(const base::Context& ctx) {
  if (storage_ == nullptr) return;
  KeepStorageReserve(ctx);
  while (!feeds_->wait(ctx, kReservePeriod)) KeepStorageReserve(ctx);
}

void Storage::NoteBackgroundStorage(std::string_view task, std::string_view source,
                                    std::string_view summary, base::Time retry_at,
                                    const std::optional<base::Error>& error) {
  if (!error || !base::Is(*error, storage::kNoRoom)) {
    refresh_failures_->Clear(task);
    return;
  }
  refresh_failures_->Record({.task = std::string(task),
                             .source = std::string(source),
                             .summary = std::string(summary),
                             .at = now_(),
                             .retry_at = retry_at,
                             .error = error->Text()});
}

uint64_t Storage::ReserveFor(const base::Context& ctx, StoredChange change) const {
  if (storage_ == nullptr) return 0;
  auto need = CommitStorageNeed(ctx, change);
  return need ? need->Total() : UINT64_MAX;
}

}  // namespace corvane::service
