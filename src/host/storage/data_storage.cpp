#include "host/storage/data_storage.h"

#include <algorithm>

namespace corvane::storage {

DataStorage::DataStorage(std::string dir, std::string reserve_path)
    : dir_(std::move(dir)), reserve_(std::move(reserve_path)), target_(reserve_.Held()) {}

std::expected<StorageFigures, base::Error> DataStorage::Figures() const {
  auto room = ReadRoom(dir_);
  if (!room) return std::unexpected(room.error());
  std::lock_guard lock(mu_);
  const uint64_t owed = target_ > reserve_.Held() ? target_ - reserve_.Held() : 0;
  return StorageFigures{.free = room->free > owed ? room->free - owed : 0,
                        .total = room->total,
                        .reserve_held = reserve_.Held(),
                        .reserve_target = target_};
}

void DataStorage::SetReserveTarget(uint64_t bytes) {
  auto room = ReadRoom(dir_);
  std::lock_guard lock(mu_);
  target_ = room ? std::min(bytes, room->total / 4) : bytes;
  if (reserve_.Held() > target_) (void)reserve_.Resize(target_);
  (void)KeepReserveLocked();
}

bool DataStorage::KeepReserve() {
  std::lock_guard lock(mu_);
  return KeepReserveLocked();
}

bool DataStorage::KeepReserveLocked() {
  if (reserve_.Held() >= target_) return true;
  auto room = ReadRoom(dir_);
  if (!room || room->free < target_ - reserve_.Held()) return false;
  return reserve_.Resize(target_).has_value();
}

uint64_t DataStorage::GiveBack(uint64_t bytes) {
  std::lock_guard lock(mu_);
  const uint64_t held = reserve_.Held();
  const uint64_t given = std::min(bytes, held);
  if (given == 0) return 0;
  if (!reserve_.Resize(held - given)) return 0;
  return given;
}

}  // namespace corvane::storage
