// The DNS query log of the managed dnsmasq as the service's query view reads it: one record
// per query, newest first. The file reader that implements it is still to come.
#pragma once

#include <expected>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::dnsmasq {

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

}  // namespace corvane::dnsmasq
