// The manager's file work: comparisons, files put aside and back, the shared directories.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "dhcpdns/dnsmasq/detail/manager_files.h"
#include "host/supervise/files.h"

namespace corvane::dnsmasq::detail {
namespace {

// The error number is a parameter so that callers capture errno at the failing call, before later
// calls can overwrite it. For ENOENT the text reads like "open /x: No such file or directory".
base::Error SystemError(std::string_view op, std::string_view path, int err) {
  return base::Error(base::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// A bare file name has an empty parent path, so "." stands in; otherwise Parent(path) + "/" + name
// would point into the root directory.
std::string Parent(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

std::string Name(const std::string& path) { return std::filesystem::path(path).filename(); }

// The names in `dir` that dnsmasq reads (not hidden, regular files), in byte order.
std::expected<std::vector<std::string>, base::Error> VisibleFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A directory that does not exist counts as one without files, so callers get an empty list
    // and no error.
    if (errno == ENOENT) return names;
    return std::unexpected(SystemError("open", dir, errno));
  }
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    // lstat does not follow links, so a symlink is left out even if it leads to a regular file. An
    // entry that vanishes after readdir is skipped as well.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names.push_back(name);
    }
  }
  ::closedir(d);
  // readdir promises no order; sorting gives the same list, and so the same joined text, for the
  // same files.
  std::ranges::sort(names);
  return names;
}

// A text held whole, followed by texts made from parts: the pieces one after another.
class JoinedText final : public base::TextSource {
 public:
  explicit JoinedText(std::vector<base::SharedText> parts) : texts_(std::move(parts)) {
    for (const base::SharedText& text : texts_) {
      size_ += text.size();
      const base::TextSource* source = text.source();
      // An empty text adds no piece, a plain string adds one, and a text with a source adds as
      // many as that source has. A plain string followed by a three-part source thus gives four
      // index entries.
      const size_t n = text.empty() ? 0 : (source == nullptr ? 1 : source->parts());
      for (size_t i = 0; i < n; ++i) index_.emplace_back(&text, i);
    }
  }
  [[nodiscard]] size_t size() const override { return size_; }
  [[nodiscard]] size_t parts() const override { return index_.size(); }
  [[nodiscard]] std::string_view Part(size_t i, std::string& scratch) const override {
    const auto& [text, part] = index_[i];
    const base::TextSource* source = text->source();
    return source == nullptr ? std::string_view(text->str()) : source->Part(part, scratch);
  }

 private:
  std::vector<base::SharedText> texts_;
  // The pointers lead into the elements of texts_, so that vector must not change after the
  // constructor has filled the index.
  std::vector<std::pair<const base::SharedText*, size_t>> index_;
  size_t size_ = 0;
};

}  // namespace

bool FileHolds(const std::string& path, const base::SharedText& text) {
  struct stat st {};
  // An empty text matches a missing file too, so a file that is absent and has nothing to hold
  // does not count as a difference. Any other lstat failure goes on to the full comparison.
  if (text.empty() && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  return supervise::FileHolds(path, text);
}

// Returns 0 for a missing file, a symlink or a directory, so a caller cannot tell these from an
// empty file.
uint64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Puts a file aside as a hard link beside it, so the original stays in place under its own name:
// "/a/x.conf" gets "/a/x.conf.prev", or "/a/.x.conf.prev" when hidden. Both names share one inode,
// so a new version must come in by rename; writing into the file would change the backup as well.
// An empty backup in the result records that there was no file.
std::expected<KeptFile, base::Error> Keep(const std::string& path, bool hidden) {
  KeptFile kept{.path = path, .backup = {}};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return kept;
    return std::unexpected(SystemError("inspect", path, errno));
  }
  // A backup that a killed change left goes first.
  const std::string backup = Parent(path) + "/" + (hidden ? "." : "") + Name(path) + ".prev";
  // link fails with EEXIST if the backup name is taken, so the old one must be gone first.
  if (auto removed = supervise::RemoveFile(backup); !removed)
    return std::unexpected(removed.error());
  if (::link(path.c_str(), backup.c_str()) != 0) {
    return std::unexpected(SystemError("link", path, errno));
  }
  kept.backup = backup;
  return kept;
}

// Undoes a change recorded by Keep. Without a backup the file did not exist before, so restoring
// means removing whatever is there now.
base::Status PutBack(const KeptFile& kept) {
  if (kept.backup.empty()) return supervise::RemoveFile(kept.path);
  return supervise::RenameFile(kept.backup, kept.path);
}

void Drop(const KeptFile& kept) {
  if (!kept.backup.empty()) (void)supervise::RemoveFile(kept.backup);
}

// The prefix is compared with the whole name, dot included: "x" does not match ".x.conf.prev", so
// hidden leftovers need a prefix that starts with a dot.
void RemoveLeftovers(const std::string& dir, std::string_view prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(prefix) && (name.ends_with(".prev") || name.ends_with(".tmp"))) {
      left.emplace_back(name);
    }
  }
  ::closedir(d);
  // Removal waits until the listing is done, because changing a directory while reading it leaves
  // open which entries readdir still returns.
  for (const std::string& name : left) (void)supervise::RemoveFile(dir + "/" + name);
}

// Tries the group "dip", then the primary group of "nobody", then the fixed number 65534. A failed
// lookup is treated like a missing entry, so the caller gets some group in every case.
gid_t DnsmasqGroup() {
  std::array<char, 4096> buf{};
  group gr{};
  group* found = nullptr;
  if (::getgrnam_r("dip", &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
  passwd pw{};
  passwd* user = nullptr;
  if (::getpwnam_r("nobody", &pw, buf.data(), buf.size(), &user) == 0 && user != nullptr) {
    return user->pw_gid;
  }
  return 65534;
}

base::Status EnsureShareDir(const std::string& dir, gid_t group, std::string_view label) {
  if (auto made = supervise::MkdirAll(dir, 0750); !made) {
    return std::unexpected(base::Errorf("create %s: %w", label, made.error()));
  }
  struct stat st {};
  // MkdirAll may have found an existing path, so its type and mode are checked here. lstat shows a
  // symlink as itself, and the checks come before chown, which would follow one.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(base::Errorf("inspect %s: %w", label, SystemError("lstat", dir, errno)));
  }
  if (S_ISLNK(st.st_mode))
    return std::unexpected(base::Errorf("%s %q must not be a symlink", label, dir));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(base::Errorf("%s %q is not a directory", label, dir));
  const unsigned perm = st.st_mode & 0777U;
  // The mask covers group write and all access for others. 0750 & 0027 is 0 and passes; 0755 &
  // 0027 is 0005 and is refused with "755" in the message. The mode is reported, not corrected.
  if ((perm & 0027U) != 0) {
    std::array<char, 8> mode{};
    std::snprintf(mode.data(), mode.size(), "%03o", perm);
    return std::unexpected(base::Errorf(
        "%s %q must be closed to others and read-only to its group; mode %s grants more", label,
        dir, std::string(mode.data())));
  }
  // An owner of -1 leaves the user unchanged, and chown is skipped when the group already fits.
  if (st.st_gid != group && ::chown(dir.c_str(), static_cast<uid_t>(-1), group) != 0) {
    return std::unexpected(
        base::Errorf("set the group of %s: %w", label, SystemError("chown", dir, errno)));
  }
  return {};
}

// Writes the text to a temporary file in the target's own directory, since a rename works within
// one file system. The leading dot keeps dnsmasq from reading it before it gets its final name. On
// success the caller owns the file and must rename or remove it.
std::expected<std::string, base::Error> WriteSharedAside(const std::string& path,
                                                         const base::SharedText& text,
                                                         gid_t group) {
  auto temp = supervise::WritePrivateTempText(Parent(path), "." + Name(path) + ".*.tmp", text);
  if (!temp) return std::unexpected(temp.error());
  // The group is set before the mode: opening the file to 0640 first would let its previous group
  // read it for a moment.
  if (::chown(temp->c_str(), static_cast<uid_t>(-1), group) != 0 ||
      ::chmod(temp->c_str(), 0640) != 0) {
    // The error is built before the removal, which could overwrite errno.
    const base::Error error = SystemError("set the mode of", *temp, errno);
    (void)supervise::RemoveFile(*temp);
    return std::unexpected(error);
  }
  return temp;
}

// Unlike the shared variant, the name gets no leading dot, and owner and mode stay as the
// temporary file was created.
std::expected<std::string, base::Error> WritePrivateAside(const std::string& path,
                                                          const base::SharedText& text) {
  return supervise::WritePrivateTempText(Parent(path), Name(path) + ".*.tmp", text);
}

base::Status WriteShared(const std::string& path, const base::SharedText& text, gid_t group) {
  auto temp = WriteSharedAside(path, text, group);
  if (!temp) return std::unexpected(temp.error());
  supervise::TempFileGuard guard(*temp);
  return supervise::RenameFile(*temp, path);
}

base::Status WritePrivate(const std::string& path, const base::SharedText& text) {
  auto temp = WritePrivateAside(path, text);
  if (!temp) return std::unexpected(temp.error());
  supervise::TempFileGuard guard(*temp);
  return supervise::RenameFile(*temp, path);
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// blank lines inside count: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Compares by count, not just by presence, and keeps the order of `from`: with {a, a, b} against
// {a}, the first a is used up and {a, b} remains.
std::vector<std::string_view> Missing(const std::vector<std::string_view>& from,
                                      const std::vector<std::string_view>& of) {
  std::unordered_map<std::string_view, size_t> held;
  for (std::string_view line : of) ++held[line];
  std::vector<std::string_view> out;
  for (std::string_view line : from) {
    auto it = held.find(line);
    if (it != held.end() && it->second > 0) {
      --it->second;
    } else {
      out.push_back(line);
    }
  }
  return out;
}

std::expected<DHCPHostsDir, base::Error> ReadDHCPHostsDir(const std::string& dir) {
  DHCPHostsDir out;
  auto files = VisibleFiles(dir);
  if (!files) return std::unexpected(files.error());
  out.files = std::move(*files);
  for (const std::string& name : out.files) {
    auto read = supervise::ReadRegularFile(dir + "/" + name, "dnsmasq DHCP hosts");
    if (!read) return std::unexpected(read.error());
    out.text += read->bytes;
    // Ends each file's text with a newline so that its last line does not run into the next file's
    // first. Leading empty files add nothing.
    if (!out.text.empty() && out.text.back() != '\n') out.text.push_back('\n');
  }
  struct stat st {};
  // The marker's mere existence is the signal; its content is not read.
  out.sighup_owed = ::lstat((dir + "/" + std::string(kSighupOwed)).c_str(), &st) == 0;
  return out;
}

std::string HostsAsConfig(const std::vector<std::string_view>& hosts_lines) {
  std::string out;
  for (std::string_view line : hosts_lines) {
    const std::vector<std::string_view> fields = base::Fields(line);
    if (fields.empty()) continue;
    out += "host-record=";
    for (size_t i = 1; i < fields.size(); ++i) {
      out += fields[i];
      out += ',';
    }
    out += fields[0];
    out += '\n';
  }
  return out;
}

std::string DHCPHostsAsConfig(const std::vector<std::string_view>& dhcp_lines) {
  std::string out;
  for (std::string_view line : dhcp_lines) {
    out += "dhcp-host=";
    out += line;
    out += '\n';
  }
  return out;
}

// Empty texts are dropped first, so a single remaining text is returned as it is, without a
// wrapper around it.
base::SharedText Joined(std::vector<base::SharedText> parts) {
  std::erase_if(parts, [](const base::SharedText& text) { return text.empty(); });
  if (parts.empty()) return {};
  if (parts.size() == 1) return parts.front();
  return base::SharedText(std::make_shared<const JoinedText>(std::move(parts)));
}

std::vector<std::string> Values(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(text)) {
    // The length test comes first so that line[key.size()] is in range. For the key "port",
    // "port=53" gives "53" and "port=" gives an empty value, while "port" and "ports=1" do not
    // match.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      out.emplace_back(line.substr(key.size() + 1));
    }
  }
  return out;
}

}  // namespace corvane::dnsmasq::detail
