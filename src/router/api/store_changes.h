// What the API keeps in memory between requests (answers read from the store) holds only
// while the store stays as it was. StoreChanges is the generation that says so: it moves
// whenever a file of the database may have changed, as the kernel reports every write in
// the database's directory (this daemon's commits and another process's alike), and
// whenever the API has answered a request that may have written. A reader takes a mark
// before it reads the store and keeps what it read under that mark.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace corvane::api {

// The generation, and when it was taken.
struct ChangeMark {
  uint64_t generation = 0;
  std::chrono::steady_clock::time_point at;
};

class StoreChanges {
 public:
  // Watches the directory of the database file `path` from a thread of its own; null for
  // an in-memory database (":memory:", "file::memory:..."), which has no files. Error: the
  // directory cannot be watched ("watch store directory <dir>: <reason>").
  [[nodiscard]] static std::expected<std::unique_ptr<StoreChanges>, base::Error> WatchDatabase(
      const std::string& path);

  StoreChanges(const StoreChanges&) = delete;
  StoreChanges& operator=(const StoreChanges&) = delete;
  ~StoreChanges();  // ends the watch

  // The mark now; nothing once the directory can no longer be watched (removed, moved, or
  // the watch failed), and from then on nothing kept is trusted. Safe from any thread, no
  // system call.
  [[nodiscard]] std::optional<ChangeMark> Mark() const;
  // Something may have changed: every mark taken before is stale.
  void Note();

 private:
  struct Watch;
  StoreChanges();
  void Blind();

  std::atomic<uint64_t> generation_{1};
  std::atomic<bool> trusted_{true};
  std::unique_ptr<Watch> watch_;
};

}  // namespace corvane::api
