// A reserve of storage: a file of the daemon's own beside its database whose blocks are
// allocated (posix_fallocate), so that the room it holds can be given back to the
// operations that must go through on a full file system, and taken again when room
// returns. Not thread-safe (DataStorage guards it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::storage {

// "<db_path>-reserve": the reserve of the database at `db_path`, in its directory. The
// control tool leaves it out of backups and removes it with the database's file set.
[[nodiscard]] std::string ReservePath(std::string_view db_path);
// The directory of the database at `db_path`: "." for a bare file name.
[[nodiscard]] std::string DataDirOf(std::string_view db_path);

class Reserve {
 public:
  // The reserve at `path`, holding what the file holds now (none when there is no file).
  explicit Reserve(std::string path);

  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] uint64_t Held() const { return held_; }

  // Makes the reserve hold `bytes`: the file, made private (0600) when missing and never
  // through a symbolic link, grows to them with its blocks allocated, or shrinks to them;
  // 0 removes it. On failure it holds what it held before: kNoRoom (wrapped with the
  // call's error) when the file system had too little room, "<call> <path>: <reason>"
  // otherwise.
  [[nodiscard]] base::Status Resize(uint64_t bytes);

 private:
  std::string path_;
  uint64_t held_ = 0;
};

}  // namespace corvane::storage
