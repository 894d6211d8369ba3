#include "host/memory/limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"

namespace corvane::memory {
namespace {

// The kernel's files are small; more than this is not one of them.
constexpr size_t kMaxFileBytes = size_t{1} << 20;

std::optional<std::string> ReadSmallFile(const std::string& path) {
  auto file = base::File::Open(path, O_RDONLY);
  if (!file) return std::nullopt;
  std::string text;
  char buf[8192];
  while (true) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) return text;
    text.append(buf, *n);
    if (text.size() > kMaxFileBytes) return std::nullopt;
  }
}

// A decimal count without sign; nothing for anything else or a value past 64 bits.
std::optional<uint64_t> ParseCount(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!base::IsAsciiDigit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The value of the line "<key> <number>" in a file of such lines, as memory.stat and
// /proc/meminfo have them (a "kB" after the number multiplies by 1024).
std::optional<uint64_t> KeyedCount(std::string_view text, std::string_view key) {
  for (std::string_view line : base::Split(text, '\n')) {
    const std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() < 2) continue;
    std::string_view name = fields[0];
    if (name.ends_with(':')) name.remove_suffix(1);
    if (name != key) continue;
    auto value = ParseCount(fields[1]);
    if (!value) return std::nullopt;
    if (fields.size() == 2) return value;
    if (fields.size() == 3 && fields[2] == "kB" && *value <= UINT64_MAX / 1024) {
      return *value * 1024;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// A mount point or root of mountinfo, whose blanks and backslashes come as octal escapes.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view oct = field.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

struct Mount {
  std::string root;
  std::string point;
};

// The mount of a cgroup hierarchy: fstype "cgroup2" (v2), or "cgroup" with the super option
// `controller` (v1).
std::optional<Mount> FindMount(std::string_view mountinfo, bool v2) {
  for (std::string_view line : base::Split(mountinfo, '\n')) {
    const std::vector<std::string_view> f = base::Split(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), "-");
    // id, parent, device, root, mount point, options, optional fields; "-", type, source,
    // super options.
    if (f.size() < 10 || dash - f.begin() < 6 || f.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    bool match = false;
    if (v2) {
      match = type == "cgroup2";
    } else if (type == "cgroup") {
      const auto options = base::Split(dash[3], ',');
      match = std::find(options.begin(), options.end(), "memory") != options.end();
    }
    if (match) return Mount{Unescape(f[3]), Unescape(f[4])};
  }
  return std::nullopt;
}

// The process's cgroup path in one hierarchy of /proc/self/cgroup: v2's "0::<path>", or
// the v1 line whose controllers include memory.
std::optional<std::string> CgroupPath(std::string_view self, bool v2) {
  for (std::string_view line : base::Split(self, '\n')) {
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (!path.starts_with('/')) continue;
    if (v2 && line.substr(0, first) == "0" && controllers.empty()) return std::string(path);
    if (!v2) {
      const auto list = base::Split(controllers, ',');
      if (std::find(list.begin(), list.end(), "memory") != list.end()) return std::string(path);
    }
  }
  return std::nullopt;
}

// The directory of the process's cgroup in a hierarchy, as the process sees it; nothing
// when its path lies outside what the mount shows.
std::optional<std::string> CgroupDir(std::string_view self, std::string_view mountinfo, bool v2) {
  auto mount = FindMount(mountinfo, v2);
  auto path = CgroupPath(self, v2);
  if (!mount || !path) return std::nullopt;
  std::string_view rel = *path;
  if (mount->root != "/") {
    if (!rel.starts_with(mount->root) ||
        (rel.size() > mount->root.size() && rel[mount->root.size()] != '/')) {
      return std::nullopt;
    }
    rel.remove_prefix(mount->root.size());
  }
  if (rel.find("/../") != std::string_view::npos || rel.ends_with("/..")) return std::nullopt;
  while (rel.ends_with('/')) rel.remove_suffix(1);
  std::string point = mount->point;
  while (point.size() > 1 && point.ends_with('/')) point.pop_back();
  return point == "/" ? std::string(rel.empty() ? "/" : rel) : point + std::string(rel);
}

class Lowest {
 public:
  Lowest(std::string_view root, uint64_t machine) : root_(root), machine_(machine) {}
  // Takes the limit `value` of the file `path` of cgroup `dir` when it is lower than what
  // was found.
  void Offer(std::optional<uint64_t> value, const std::string& path, const std::string& dir,
             bool v2) {
    if (value && *value < machine_ && (!best_ || *value < best_->bytes)) {
      best_ = Limit{.bytes = *value, .source = path, .cgroup_dir = dir, .v2 = v2};
    }
  }
  [[nodiscard]] std::optional<std::string> Read(const std::string& path) const {
    return ReadSmallFile(root_ + path);
  }
  [[nodiscard]] std::optional<Limit> Best() const { return best_; }

 private:
  std::string root_;
  uint64_t machine_;
  std::optional<Limit> best_;
};

void OfferV2(Lowest& lowest, std::string dir, std::string_view point) {
  while (true) {
    const std::string path = (dir == "/" ? "" : dir) + "/memory.max";
    if (auto text = lowest.Read(path); text && base::TrimSpace(*text) != "max") {
      lowest.Offer(ParseCount(*text), path, dir, true);
    }
    if (dir.size() <= point.size()) return;
    dir.resize(dir.rfind('/') == 0 ? 1 : dir.rfind('/'));
  }
}

void OfferV1(Lowest& lowest, const std::string& dir) {
  const std::string base = dir == "/" ? "" : dir;
  if (auto text = lowest.Read(base + "/memory.limit_in_bytes")) {
    lowest.Offer(ParseCount(*text), base + "/memory.limit_in_bytes", dir, false);
  }
  // A parent's limit, whose own directory v1 does not name: the charge read for it is
  // this cgroup's, which is all of it where nothing else lives beside this one.
  if (auto text = lowest.Read(base + "/memory.stat")) {
    lowest.Offer(KeyedCount(*text, "hierarchical_memory_limit"), base + "/memory.stat", dir, false);
  }
}

}  // namespace

std::expected<Limit, base::Error> ReadLimit(std::string_view root) {
  const std::string prefix(root);
  auto meminfo = ReadSmallFile(prefix + "/proc/meminfo");
  const auto total = meminfo ? KeyedCount(*meminfo, "MemTotal") : std::nullopt;
  if (!total || *total == 0) {
    return std::unexpected(base::Error("read memory limit: no MemTotal in /proc/meminfo"));
  }
  Lowest lowest(root, *total);
  const std::string self = ReadSmallFile(prefix + "/proc/self/cgroup").value_or("");
  const std::string mountinfo = ReadSmallFile(prefix + "/proc/self/mountinfo").value_or("");
  if (auto dir = CgroupDir(self, mountinfo, true)) {
    OfferV2(lowest, *dir, FindMount(mountinfo, true)->point);
  }
  if (auto dir = CgroupDir(self, mountinfo, false)) OfferV1(lowest, *dir);
  if (auto best = lowest.Best()) return *best;
  return Limit{.bytes = *total, .source = "/proc/meminfo"};
}

std::string Describe(const Limit& limit) {
  if (limit.cgroup_dir.empty()) return "the machine's memory, " + limit.source;
  return "the limit of its memory cgroup, " + limit.source;
}

std::optional<Cgroup> OwnMemoryCgroup(std::string_view root) {
  const std::string prefix(root);
  const std::string self = ReadSmallFile(prefix + "/proc/self/cgroup").value_or("");
  const std::string mountinfo = ReadSmallFile(prefix + "/proc/self/mountinfo").value_or("");
  for (const bool v2 : {false, true}) {
    if (auto dir = CgroupDir(self, mountinfo, v2)) {
      return Cgroup{*dir, FindMount(mountinfo, v2)->point, v2};
    }
  }
  return std::nullopt;
}

uint64_t UsedBytes(const Limit& limit, std::string_view root) {
  const std::string prefix(root);
  if (limit.cgroup_dir.empty()) {
    const uint64_t own = ResidentBytes();
    auto meminfo = ReadSmallFile(prefix + "/proc/meminfo");
    const auto total = meminfo ? KeyedCount(*meminfo, "MemTotal") : std::nullopt;
    const auto available = meminfo ? KeyedCount(*meminfo, "MemAvailable") : std::nullopt;
    if (!total || !available || *available > *total) return own;
    return std::max(own, *total - *available);
  }
  const std::string dir = prefix + (limit.cgroup_dir == "/" ? "" : limit.cgroup_dir);
  auto charge = ReadSmallFile(dir + (limit.v2 ? "/memory.current" : "/memory.usage_in_bytes"));
  const auto charged = charge ? ParseCount(*charge) : std::nullopt;
  // The charge counts this process already: its resident set is read only without one.
  if (!charged) return ResidentBytes();
  // Clean page cache goes back without being written anywhere: only a read of the file
  // again pays for it. Everything else (anonymous memory, tmpfs, dirty pages) stays.
  auto stat = ReadSmallFile(dir + "/memory.stat");
  const auto reclaimable =
      stat ? KeyedCount(*stat, limit.v2 ? "inactive_file" : "total_inactive_file") : std::nullopt;
  const uint64_t inactive = reclaimable.value_or(0);
  return *charged > inactive ? *charged - inactive : 0;
}

uint64_t ResidentBytes() {
  auto text = ReadSmallFile("/proc/self/statm");
  if (!text) return 0;
  const std::vector<std::string_view> fields = base::Fields(*text);
  if (fields.size() < 2) return 0;
  const auto pages = ParseCount(fields[1]);
  const long page = ::sysconf(_SC_PAGESIZE);
  return pages && page > 0 ? *pages * static_cast<uint64_t>(page) : 0;
}

}  // namespace corvane::memory
