// The DNS query log of the managed dnsmasq as the service's query view reads it: one record
// per query, newest first, its result, answer and upstream joined from the lines of the
// same serial number ("log-queries=extra"); and the bound on the log's size, which keeps
// its newest lines. dnsmasq writes the file; what the view makes of the records is left to
// the service.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/lines.h"
#include "base/time.h"

namespace corvane::dnsmasq {

// The default instance's query log (the renderer's "log-facility=").
inline constexpr std::string_view kQueryLogPath =
    "/var/log/vantel-router/dnsmasq/vantel-dnsmasq.log";
inline constexpr int64_t kDefaultQueryLogTail = int64_t{1} << 20;
inline constexpr int kMaxQueryLogEntries = 500;
inline constexpr int64_t kDefaultQueryLogMaxBytes = int64_t{64} << 20;

struct QueryLogEntry {
  base::Time at;       // the query line's time stamp, or the reader's reference time
  std::string client;  // canonical address
  std::string name;    // lower case, no leading or trailing dots
  std::string type;    // upper case: A, AAAA, PTR, ...
  std::string action;  // "query" until a result line joins it, then that line's verb
  std::string result;  // "reply", "cached", "config" or "forwarded"
  std::string answer;
  std::string resolver;  // the upstream of the last forwarded line
  std::string serial;    // dnsmasq's serial number, ASCII digits
  std::string raw_line;  // cleaned, at most 512 code points

  bool operator==(const QueryLogEntry&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = QueryLogEntry;
    return std::tuple{F("at", &R::at),
                      F("client", &R::client, kOmitEmpty),
                      F("name", &R::name),
                      F("type", &R::type, kOmitEmpty),
                      F("action", &R::action),
                      F("result", &R::result, kOmitEmpty),
                      F("answer", &R::answer, kOmitEmpty),
                      F("resolver", &R::resolver, kOmitEmpty),
                      F("serial", &R::serial, kOmitEmpty),
                      F("raw_line", &R::raw_line, kOmitEmpty)};
  }
};

class QueryLogReader {
 public:
  virtual ~QueryLogReader() = default;
  // At most `limit` queries (1 to 500; anything else means 500), newest first. Safe from
  // any thread.
  [[nodiscard]] virtual std::expected<std::vector<QueryLogEntry>, base::Error> ListQueries(
      const base::Context& ctx, int limit) = 0;
};

// The queries of a log text, newest first (equal times in log order), at most `limit` (1 to
// 500; anything else means 500) of the 5000 latest query lines. A result line joins the
// latest query of its serial unless it names another name; the last joined line sets the
// action, result, answer and resolver. Times are read in `reference`'s year and zone (no
// correction at the turn of the year) and returned in UTC; a line without one gets
// `reference`. Errors: the context's, unchanged, checked every 64 lines; "read dns query
// log: %w" for a line of 4096 bytes or more (wrapping base::kLineTooLong) or a read error.
// While reading it holds the lines from the 5000th-last query line on, at most those of
// some 45,000 query lines, and parses them once the text has ended.
[[nodiscard]] std::expected<std::vector<QueryLogEntry>, base::Error> ParseQueryLog(
    const base::Context& ctx, base::ByteReader& text, int limit, base::Time reference);

// Reads the end of one query log: `max_bytes` of it (0: 1 MiB; negative: the whole file),
// the partial line where that begins dropped; never the hole a trim punched at its start. The
// clock, borrowed and outliving the reader, gives the reference time (none: the system clock). An
// immutable value: calls may run at once from any thread while dnsmasq appends to the file; each
// holds a shared flock on the file while it reads, which a trim waits for.
class FileQueryLogReader final : public QueryLogReader {
 public:
  explicit FileQueryLogReader(std::string path = {}, int64_t max_bytes = 0,
                              const base::Clock* clock = nullptr)
      : path_(std::move(path)), max_bytes_(max_bytes), clock_(clock) {}

  // The log file read: its path, or kQueryLogPath when that is empty.
  [[nodiscard]] std::string Path() const;

  // ParseQueryLog of the file's end. A path that cannot be examined fails with lstat's error
  // unchanged: a missing file wraps base::kNotExist, which the caller may show as an empty
  // list. Errors besides ParseQueryLog's: "dns query log %q must not be a symlink", "dns
  // query log %q must be a regular file", "dns query log must be a regular file" (the opened
  // file), and the file system's own.
  [[nodiscard]] std::expected<std::vector<QueryLogEntry>, base::Error> ListQueries(
      const base::Context& ctx, int limit) override;

 private:
  std::string path_;
  int64_t max_bytes_;
  const base::Clock* clock_;
};

// What a trim of the query log did: the bytes cut from its start (0: it was within its
// bound, or missing, and left alone) and the bytes left after the cut.
struct QueryLogTrim {
  int64_t dropped_bytes = 0;
  int64_t kept_bytes = 0;

  bool operator==(const QueryLogTrim&) const = default;
};

// Bounds a query log that dnsmasq keeps appending to, in place: when the file at `path`
// (empty: the default one) holds more than `max_bytes` (0 or less: 64 MiB), its oldest part
// is cut from its start so that at least its newest `keep_bytes` (0 or less: the readers'
// tail, kDefaultQueryLogTail) remain. dnsmasq keeps its descriptor: a line it writes during
// the trim follows the kept ones, none is lost. Where the file system can collapse a range
// (ext4, XFS) it cuts whole blocks, so the rest of the oldest kept line before the first
// whole one is overwritten with blanks: the log holds whole lines only. Elsewhere (tmpfs,
// btrfs) the lines before the kept ones are punched out: the file keeps its size, their
// space is freed, the hole is not counted against the bound and FileQueryLogReader reads
// past it. Readers of FileQueryLogReader wait for the trim, so none reads across it. A
// missing file is no error. Errors, each leaving the file as it was: "dns query log %q must
// not be a symlink", "dns query log %q must be a regular file", "trim dns query log %q: %w"
// (the file system's errors), and "trim dns query log %q: no line end within 4096 bytes of
// the cut".
[[nodiscard]] std::expected<QueryLogTrim, base::Error> TrimQueryLog(std::string_view path,
                                                                    int64_t max_bytes,
                                                                    int64_t keep_bytes);

}  // namespace corvane::dnsmasq
