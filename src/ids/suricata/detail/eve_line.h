// What the alert and monitoring readers share of one EVE line: the time stamp forms, the
// text cleaning, the line hash behind both ids, strict JSON value reads, and the ring that
// keeps the last lines of a file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "base/lines.h"
#include "base/time.h"

namespace corvane::suricata::detail {

inline constexpr size_t kEVELineBuffer = size_t{64} << 10;
inline constexpr size_t kMaxEVELine = size_t{2} << 20;

// Calls `fn(line, document)` for each line of `reader` that is one JSON value, in order;
// the others are passed over. Errors: a line over 2 MiB and the reader's.
template <typename Fn>
[[nodiscard]] base::Status ForEachJSONLine(base::ByteReader& reader, Fn&& fn) {
  base::LineScanner lines(reader, kEVELineBuffer, kMaxEVELine);
  while (true) {
    auto line = lines.Next();
    if (!line) return std::unexpected(line.error());
    if (!*line) return {};
    if (auto doc = json::Document::Parse(**line)) fn(**line, *doc);
  }
}

// "2024-05-01T10:00:00.123456+0200" in UTC: a date, 'T', a time, an optional fraction of
// any length (kept to nanoseconds), and "Z", "+hh:mm" or "+hhmm". Error: "parse Suricata
// alert timestamp %q".
[[nodiscard]] std::expected<base::Time, base::Error> ParseSuricataTimestamp(std::string_view text);

// Trimmed, line breaks and tabs as spaces, runs of white space as one space, cut to
// `max_chars` code points.
[[nodiscard]] std::string SanitizeAlertText(std::string_view text, size_t max_chars);

// The 32-bit FNV-1a hash of the line's bytes as 8 lower-case hex digits.
[[nodiscard]] std::string LineHashDigits(std::string_view line);
// "suricata-" and the digits.
[[nodiscard]] std::string StableAlertID(std::string_view line);
// "nsm-" and the same digits.
[[nodiscard]] std::string StableNSMEventID(std::string_view line);

// Strict reads of one JSON value into a field. A null leaves the field as it was; a value
// of another kind gives false, which makes the whole line unreadable.
[[nodiscard]] inline bool ReadText(const json::Value& value, std::string_view& out) {
  if (value.kind() == json::Value::Kind::kString) {
    out = value.GetString();
    return true;
  }
  return value.IsNull();
}
// An integer literal that fits 64 bits.
[[nodiscard]] inline bool ReadInt(const json::Value& value, int64_t& out) {
  if (value.kind() == json::Value::Kind::kInt64) {
    out = value.GetInt64();
    return true;
  }
  return value.IsNull();
}
// A non-negative integer literal that fits 64 bits unsigned.
[[nodiscard]] inline bool ReadUnsigned(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::kInt64:
      return value.GetInt64() >= 0;
    case json::Value::Kind::kUint64:
    case json::Value::Kind::kNull:
      return true;
    default:
      return false;
  }
}
// An object to read members from, or null.
[[nodiscard]] inline bool IsObjectOrNull(const json::Value& value) {
  return value.kind() == json::Value::Kind::kObject || value.IsNull();
}

// Reads the members of `value` (an object or null) with `read`, which returns false for a
// value of the wrong type; false then, and for a value of another kind.
template <typename Read>
[[nodiscard]] bool ReadObject(const json::Value& value, Read read) {
  return IsObjectOrNull(value) && value.ForEachMember(read);
}

// The keys that alert and monitoring lines read alike, pointing into the parsed line.
struct CommonFields {
  std::string_view timestamp;
  std::string_view event_type;
  std::string_view proto;
  std::string_view src_ip;
  std::string_view dest_ip;
  int64_t src_port = 0;
  int64_t dest_port = 0;
};

// Reads `key` into `f` when it is one of the common keys: whether its value had the right
// type; nothing for another key.
[[nodiscard]] inline std::optional<bool> ReadCommonKey(std::string_view key, const json::Value& v,
                                                       CommonFields& f) {
  if (key == "timestamp") return ReadText(v, f.timestamp);
  if (key == "event_type") return ReadText(v, f.event_type);
  if (key == "proto") return ReadText(v, f.proto);
  if (key == "src_ip") return ReadText(v, f.src_ip);
  if (key == "dest_ip") return ReadText(v, f.dest_ip);
  if (key == "src_port") return ReadInt(v, f.src_port);
  if (key == "dest_port") return ReadInt(v, f.dest_port);
  if (key == "flow_id") return ReadUnsigned(v);
  return std::nullopt;
}

// `value` when it lies in [low, high], else 0.
[[nodiscard]] constexpr int64_t InRange(int64_t value, int64_t low, int64_t high) {
  return value >= low && value <= high ? value : 0;
}

// The last `capacity` items given. Slots are reused, also after Clear, so that items of
// strings stop allocating once the ring has filled.
template <typename T>
class Ring {
 public:
  explicit Ring(size_t capacity) : capacity_(capacity) {}

  // The slot for the next item: a fresh one, or the oldest, to be overwritten whole.
  T& Next() {
    if (count_ < capacity_) {
      if (count_ == items_.size()) items_.emplace_back();
      return items_[count_++];
    }
    T& slot = items_[head_];
    head_ = (head_ + 1) % capacity_;
    return slot;
  }
  [[nodiscard]] size_t size() const { return count_; }
  // The `i`-th oldest item.
  [[nodiscard]] T& operator[](size_t i) { return items_[(head_ + i) % capacity_]; }
  void Clear() {
    count_ = 0;
    head_ = 0;
  }

 private:
  size_t capacity_;
  std::vector<T> items_;
  size_t count_ = 0;
  size_t head_ = 0;  // the oldest item once the ring is full
};

// The positions of the `limit` items of `items` that `later` puts first, in that order,
// equal ones in the order of their positions.
template <typename Items, typename Later>
std::vector<uint32_t> NewestFirst(Items& items, size_t count, size_t limit, Later later) {
  std::vector<uint32_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
  std::ranges::stable_sort(order,
                           [&](uint32_t a, uint32_t b) { return later(items[a], items[b]); });
  if (order.size() > limit) order.resize(limit);
  return order;
}

}  // namespace corvane::suricata::detail
