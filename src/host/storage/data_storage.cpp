/*
 * Joins the file system's room with the keeper's reserve figures, and passes reserve requests on
 * to the keeper when there is one.
 */
#include "host/storage/data_storage.h"

namespace corvane::storage {

std::expected<StorageFigures, base::Error> DataStorage::Figures() const {
  auto room = ReadRoom(dir_);
  if (!room) return std::unexpected(room.error());
  const ReserveFigures reserve = Reserve();
  const uint64_t owed = reserve.Owed();
  // Floored at zero because the unsigned difference would wrap: 10 MiB free with 12 owed gives 0.
  return StorageFigures{.free = room->free > owed ? room->free - owed : 0,
                        .total = room->total,
                        .reserve_held = reserve.Held(),
                        .reserve_target = reserve.Target()};
}

ReserveFigures DataStorage::Reserve() const {
  return keeper_ != nullptr ? keeper_->Reserve() : ReserveFigures{};
}

void DataStorage::KeepReserve(const base::Context& ctx, const ReserveTargets& targets) {
  if (keeper_ != nullptr) keeper_->KeepReserve(ctx, targets);
}

DataStorage::ReserveUse DataStorage::UseReserve(uint64_t bytes) {
  // A null keeper makes the destructor do nothing, so no grant is ended.
  if (keeper_ == nullptr || bytes == 0) return ReserveUse(nullptr);
  keeper_->GrantReserve(bytes);
  return ReserveUse(keeper_);
}

}  // namespace corvane::storage
