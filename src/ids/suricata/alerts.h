// The engine's alerts from its EVE log: the newest alert lines of the newest files, each
// turned into an intrusion::Alert whose id is a hash of its line, so that the same line
// gives the same id on every read. Reads only; the engine writes the log, retention prunes
// it (eve_files.h).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/lines.h"
#include "ids/intrusion/interfaces.h"
#include "ids/intrusion/records.h"

namespace corvane::suricata {

inline constexpr int kDefaultAlertLimit = 100;  // for a limit outside 1..kMaxAlertLimit
inline constexpr int kMaxAlertLimit = 1000;
inline constexpr int64_t kAlertReadBudget = int64_t{32} << 20;

// The alerts of one stream of EVE lines, newest first (equal times in stream order), at
// most `limit` of them (1..1000; anything else means 100), taken from the last 5000 alert
// lines. Lines that are not JSON objects, hold a value of the wrong type, are of another
// event type or carry an unreadable time stamp are skipped. Errors: a line over 2 MiB
// ("line longer than %d bytes", wrapping base::kLineTooLong) and the reader's own; no
// alerts then.
[[nodiscard]] std::expected<std::vector<intrusion::Alert>, base::Error> ParseEVEAlerts(
    base::ByteReader& reader, int limit);

// Reads the tails of the 96 newest files of its pattern (empty: the default pattern),
// 32 MiB in all, at most 1000 alerts from each file. An immutable value: any number of
// calls may run at once while the engine appends to the files.
class FileAlertReader final : public intrusion::AlertReader {
 public:
  explicit FileAlertReader(std::string path = {}) : path_(std::move(path)) {}

  [[nodiscard]] const std::string& path() const { return path_; }

  // Newest first (equal times: the newer file first, then ParseEVEAlerts' order), at most
  // `limit` (1..1000; anything else means 100). Any error of the files (eve_files.h) or of
  // a file's lines fails the whole call; the context is checked before each file.
  [[nodiscard]] std::expected<std::vector<intrusion::Alert>, base::Error> ListIntrusionAlerts(
      const base::Context& ctx, int limit) override;

 private:
  std::string path_;
};

}  // namespace corvane::suricata
