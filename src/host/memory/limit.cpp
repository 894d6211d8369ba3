#include "host/memory/limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"

namespace corvane::memory {
namespace {

// The kernel's files are small; more than this is not one of them.
constexpr size_t kMaxFileBytes = size_t{1} << 20;
// No count of memory in bytes comes near it.
constexpr uint64_t kMaxCount = uint64_t{1} << 62;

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
  // Takes the limit `value` of the file `path` of cgroup `dir` as a level, and as the limit
  // when it is lower than what was found: on a tie the nearer cgroup, offered first.
  void Offer(std::optional<uint64_t> value, const std::string& path, const std::string& dir,
             bool v2) {
    if (!value || *value >= machine_) return;
    levels_.push_back({.bytes = *value, .dir = dir, .v2 = v2});
    if (!best_ || *value < best_->bytes) {
      best_ = Limit{.bytes = *value, .source = path, .cgroup_dir = dir, .v2 = v2};
    }
  }
  [[nodiscard]] std::optional<std::string> Read(const std::string& path) const {
    return ReadSmallFile(root_ + path);
  }
  [[nodiscard]] std::optional<uint64_t> LowestBytes() const {
    return best_ ? std::optional(best_->bytes) : std::nullopt;
  }
  [[nodiscard]] std::optional<Limit> Best() const {
    if (!best_) return std::nullopt;
    Limit best = *best_;
    best.levels = levels_;
    return best;
  }

 private:
  std::string root_;
  uint64_t machine_;
  std::optional<Limit> best_;
  std::vector<CgroupLimit> levels_;
};

// Offers the limit file `name` of the cgroup `dir` and of each cgroup above it up to the
// hierarchy's mount point `point`, or of `dir` alone.
void OfferUp(Lowest& lowest, std::string dir, std::string_view point, std::string_view name,
             bool v2, bool up) {
  while (true) {
    const std::string path = (dir == "/" ? "" : dir) + "/" + std::string(name);
    if (auto text = lowest.Read(path); text && base::TrimSpace(*text) != "max") {
      lowest.Offer(ParseCount(*text), path, dir, v2);
    }
    if (!up || dir.size() <= point.size()) return;
    dir.resize(dir.rfind('/') == 0 ? 1 : dir.rfind('/'));
  }
}

void OfferV1(Lowest& lowest, const std::string& dir, std::string_view point) {
  const std::string base = dir == "/" ? "" : dir;
  // Without the hierarchy (kernels before 5.16 allowed it), a parent's limit holds only
  // the parent's own pages.
  const auto hierarchy = lowest.Read(base + "/memory.use_hierarchy");
  const bool up = !hierarchy || base::TrimSpace(*hierarchy) != "0";
  OfferUp(lowest, dir, point, "memory.limit_in_bytes", false, up);
  // A limit lower than every one in sight is of an ancestor above the mount's root (a
  // container's view): its charge cannot be read, and this cgroup's stands for it, which
  // is all of it where nothing else lives beside this one.
  if (auto text = lowest.Read(base + "/memory.stat")) {
    const auto hierarchical = KeyedCount(*text, "hierarchical_memory_limit");
    if (hierarchical && (!lowest.LowestBytes() || *hierarchical < *lowest.LowestBytes())) {
      lowest.Offer(hierarchical, base + "/memory.stat", dir, false);
    }
  }
}

// The charge of the cgroup `dir` less what the kernel takes back at once; nothing when the
// charge cannot be read.
std::optional<uint64_t> CgroupUsed(const std::string& dir, bool v2) {
  auto charge = ReadSmallFile(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
  const auto charged = charge ? ParseCount(*charge) : std::nullopt;
  if (!charged) return std::nullopt;
  auto stat = ReadSmallFile(dir + "/memory.stat");
  const uint64_t reclaimable = stat ? ReclaimableBytes(*stat, v2) : 0;
  return *charged > reclaimable ? *charged - reclaimable : 0;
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
    OfferUp(lowest, *dir, FindMount(mountinfo, true)->point, "memory.max", true, true);
  }
  if (auto dir = CgroupDir(self, mountinfo, false)) {
    OfferV1(lowest, *dir, FindMount(mountinfo, false)->point);
  }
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

uint64_t ReclaimableBytes(std::string_view memory_stat, bool v2) {
  // Clean file pages go back without being written anywhere, and only a read of the file
  // again pays for them; dirty ones wait for their write, and mapped ones are in a
  // program's use (its code among them), which would fault them straight back in.
  static constexpr std::array<std::array<std::string_view, 5>, 2> kKeys = {{
      {"total_active_file", "total_inactive_file", "total_dirty", "total_writeback",
       "total_mapped_file"},
      {"active_file", "inactive_file", "file_dirty", "file_writeback", "file_mapped"},
  }};
  std::array<uint64_t, 5> counts{};
  for (size_t i = 0; i < counts.size(); ++i) {
    auto count = KeyedCount(memory_stat, kKeys[v2 ? 1 : 0][i]);
    // Each is at most the cgroup's charge, far below 2^62: a sum past it is not the kernel's.
    if (!count || *count > kMaxCount) return 0;
    counts[i] = *count;
  }
  const uint64_t file = counts[0] + counts[1];
  const uint64_t kept = counts[2] + counts[3] + counts[4];
  return file > kept ? file - kept : 0;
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
  std::vector<CgroupLimit> levels = limit.levels;
  if (levels.empty()) {
    levels.push_back({.bytes = limit.bytes, .dir = limit.cgroup_dir, .v2 = limit.v2});
  }
  // A cgroup's charge counts what lives beside this process below it, which a lower limit
  // further down does not see: each limit is met by its own charge.
  std::optional<uint64_t> least_room;
  for (const CgroupLimit& level : levels) {
    auto used = CgroupUsed(prefix + (level.dir == "/" ? "" : level.dir), level.v2);
    if (!used) continue;
    const uint64_t room = level.bytes > *used ? level.bytes - *used : 0;
    least_room = std::min(least_room.value_or(room), room);
  }
  // The charge counts this process already: its resident set is read only without one.
  if (!least_room) return ResidentBytes();
  return limit.bytes > *least_room ? limit.bytes - *least_room : 0;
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
