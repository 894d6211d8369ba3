// Network-security-monitoring events from the engine's EVE log: the protocol records
// (DNS, TLS, flows, HTTP, alerts, anomalies) of the newest files as intrusion::NSMEvent,
// newest first, with a summary of counts and top lists over the events returned. The
// client fields are left to the service; reading the files is eve_files.h's.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/lines.h"
#include "ids/intrusion/interfaces.h"
#include "ids/intrusion/records.h"

namespace corvane::suricata {

inline constexpr int kDefaultNSMLimit = 200;  // for a limit outside 1..kMaxNSMLimit
inline constexpr int kMaxNSMLimit = 1000;
inline constexpr int64_t kNSMReadBudget = int64_t{4} << 20;

// The events of one stream of EVE lines, newest first (equal times: the smaller id first),
// at most `limit` (1..1000; anything else means 200) of the last 10,000 taken, and their
// summary. Lines that are not JSON objects, hold a value of the wrong type, are of another
// event type or carry an unreadable time stamp are skipped. Errors: a line over 2 MiB
// (wrapping base::kLineTooLong) and the reader's own; an empty report then.
[[nodiscard]] std::expected<intrusion::NSMReport, base::Error> ParseEVENSM(base::ByteReader& reader,
                                                                           int limit);

// Reads the tails of the 96 newest files of its pattern (empty: the default pattern),
// 4 MiB in all, at most 1000 events from each file. An immutable value: any number of calls
// may run at once while the engine appends to the files.
class FileNSMReader final : public intrusion::NSMReader {
 public:
  explicit FileNSMReader(std::string path = {}) : path_(std::move(path)) {}

  [[nodiscard]] const std::string& path() const { return path_; }

  // At most `limit` events (1..1000; anything else means 200), newest first, equal times by
  // id; the summary describes exactly those. Any error of the files or of a file's lines
  // fails the whole call; the context is checked before each file.
  [[nodiscard]] std::expected<intrusion::NSMReport, base::Error> ListIntrusionNSM(
      const base::Context& ctx, int limit) override;

 private:
  std::string path_;
};

}  // namespace corvane::suricata
