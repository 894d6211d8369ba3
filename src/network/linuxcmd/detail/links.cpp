/*
 * Builds and recognises the alias texts that mark devices as owned, reads small sysfs files whole,
 * and collects VLAN ids from bridge listings. The JSON and the plain text reader both end in one
 * range helper, which alone applies the id limits, so neither can put an id outside them into the
 * set. They differ in strictness: a JSON listing of the wrong shape fails as a whole, while
 * unusable words in the text form are passed over.
 */
#include "network/linuxcmd/detail/links.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/json/value.h"
#include "base/text.h"

namespace corvane::linuxcmd::detail {
namespace {

// The VLAN id field has 12 bits, and its values 0 and 4095 are reserved.
constexpr int64_t kMaxVLANID = 4094;

// Decimal digits only: the listing's own form, so "+5" or " 5" is not an id.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  // Nine digits reach at most 999999999, so the sum below cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (!base::IsAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

void AddRange(VLANSet& set, int64_t start, int64_t end) {
  if (start < 1 || start > kMaxVLANID) return;
  // An end of 0 means a single id: (10, 0) adds just 10.
  if (end == 0) {
    set.insert(start);
    return;
  }
  // A range reaching past the limit is dropped whole, not cut: 4000 to 5000 adds nothing. With
  // both ends bounded, the loop below stays short.
  if (end < start || end > kMaxVLANID) return;
  for (int64_t id = start; id <= end; ++id) set.insert(id);
}

std::optional<int64_t> IntegerOf(const json::Value& v) {
  if (v.kind() == json::Value::Kind::kInt64) return v.GetInt64();
  // The bound keeps the conversion to a signed number lossless; larger values count as no integer.
  if (v.kind() == json::Value::Kind::kUint64 && v.GetUint64() <= 1u << 31) {
    return static_cast<int64_t>(v.GetUint64());
  }
  return std::nullopt;
}

}  // namespace

bool IsOwnershipMark(std::string_view alias) {
  return alias == kBridgeMark || alias == kBondMark || alias.starts_with(kVRFMarkPrefix) ||
         alias.starts_with(kVLANMarkPrefix);
}

std::string VRFMark(int64_t table) { return base::Sprintf("%s%d", kVRFMarkPrefix, table); }

std::string VLANMark(std::string_view parent, int64_t id) {
  return base::Sprintf("%s%s:%d", kVLANMarkPrefix, parent, id);
}

std::expected<std::optional<std::string>, base::Error> ReadSysfsFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    // Only a missing file is a normal answer; a refused permission, for example, is returned as an
    // error.
    if (err == ENOENT) return std::optional<std::string>();
    return std::unexpected(base::Error(base::Sprintf("open %s: %s", path, std::strerror(err))));
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::Error(base::Sprintf("read %s: %s", path, std::strerror(err))));
    }
    // A file that exists but is empty yields an empty string, which callers can tell from the
    // missing file's empty optional.
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Sysfs attributes fit one page; anything longer is not one.
    if (bytes.size() > 65536) break;
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

std::expected<VLANSet, base::Error> ParseBridgeVLANJSON(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  const json::Value root = doc->Root();
  if (root.kind() != json::Value::Kind::kArray) {
    return std::unexpected(base::Error("bridge vlan listing is not a list"));
  }
  VLANSet set;
  // The callbacks can only say whether to go on, so an error is carried out through this variable,
  // and the ids gathered so far are then discarded.
  std::optional<base::Error> failure;
  root.ForEachElement([&](size_t, const json::Value& entry) {
    if (entry.kind() != json::Value::Kind::kObject) {
      failure = base::Error("bridge vlan entry is not an object");
      return false;
    }
    entry.ForEachMember([&](std::string_view key, const json::Value& vlans) {
      if (key != "vlans") return true;
      if (vlans.kind() != json::Value::Kind::kArray) {
        failure = base::Error("bridge vlan entry vlans is not a list");
        return false;
      }
      vlans.ForEachElement([&](size_t, const json::Value& record) {
        // Both members are collected before the range is added, so their order in the record does
        // not matter.
        std::optional<int64_t> vlan;
        int64_t end = 0;
        record.ForEachMember([&](std::string_view name, const json::Value& v) {
          if (name == "vlan") vlan = IntegerOf(v);
          // An end that is present but no integer becomes -1, which AddRange refuses; 0 would
          // wrongly turn the record into a single id.
          if (name == "vlanEnd") end = IntegerOf(v).value_or(-1);
          return true;
        });
        if (vlan) AddRange(set, *vlan, end);
        return true;
      });
      return !failure;
    });
    return !failure;
  });
  if (failure) return std::unexpected(*failure);
  return set;
}

VLANSet ParseBridgeVLANText(std::string_view text) {
  VLANSet set;
  for (std::string_view line : base::Split(text, '\n')) {
    for (std::string_view token : base::Fields(line)) AddBridgeVLANIDToken(set, token);
  }
  return set;
}

void AddBridgeVLANIDToken(VLANSet& set, std::string_view token) {
  const size_t dash = token.find('-');
  // Without a dash the whole token is the start. A port name or a word such as PVID fails here,
  // and "1-2-3" fails below because "2-3" is not a number.
  const std::optional<int64_t> start = ParseDecimal(token.substr(0, dash));
  if (!start) return;
  int64_t end = 0;
  if (dash != std::string_view::npos) {
    const std::optional<int64_t> parsed = ParseDecimal(token.substr(dash + 1));
    if (!parsed) return;
    end = *parsed;
  }
  AddRange(set, *start, end);
}

}  // namespace corvane::linuxcmd::detail
