// The manager's file work, shared by the files of this package only: comparing files with
// texts made from parts, putting files aside and back, the directories dnsmasq reads as its
// own user, the DHCP hosts directory, and the texts that check lines before they are used.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/shared_text.h"

namespace corvane::dnsmasq::detail {

// Whether the regular file at `path` holds exactly `text`, read beside the text's parts a
// piece at a time up to the first difference: a text of many megabytes is never made whole
// for it. A missing file holds the empty text.
[[nodiscard]] bool FileHolds(const std::string& path, const base::SharedText& text);

// The size of the regular file at `path`; 0 when there is none.
[[nodiscard]] uint64_t FileSize(const std::string& path);

// A file put aside before it is replaced or removed: a hard link to it beside it, so that
// the old bytes are neither read nor copied. `backup` is empty when there was no file.
struct KeptFile {
  std::string path;
  std::string backup;
};
// Links `path` aside as "<name>.prev" in its directory, with a leading '.' when `hidden` (in
// a directory dnsmasq watches, which passes over such names).
[[nodiscard]] std::expected<KeptFile, base::Error> Keep(const std::string& path, bool hidden);
// The old file back at its path, or no file when there was none.
[[nodiscard]] base::Status PutBack(const KeptFile& kept);
// The backup link gone, once the change stands.
void Drop(const KeptFile& kept);
// Removes what a change that was killed left in `dir`: the backups and the files written
// aside (names that start with `prefix` and end in ".prev" or ".tmp"). Only an apply writes
// them, and applies come one at a time.
void RemoveLeftovers(const std::string& dir, std::string_view prefix);

// The group dnsmasq runs as once it leaves root without a group= line: "dip" where there is
// one, else its user's ("nobody").
[[nodiscard]] gid_t DnsmasqGroup();

// The directory `dir` made when missing (mode 0750, root's, of `group`), of that group, and
// refused when it is a symbolic link or not a directory, or when its mode lets its group
// write or others do anything. `label` names it in the errors.
[[nodiscard]] base::Status EnsureShareDir(const std::string& dir, gid_t group,
                                          std::string_view label);

// Writes `text` beside `path` under a hidden temporary name and renames it onto `path`:
// mode 0640 and `group`, for dnsmasq to read as its own user.
[[nodiscard]] base::Status WriteShared(const std::string& path, const base::SharedText& text,
                                       gid_t group);
// The same with mode 0600 and a visible temporary name, for a file dnsmasq reads as root.
[[nodiscard]] base::Status WritePrivate(const std::string& path, const base::SharedText& text);
// The temporary files of both, written and left for the caller to rename onto `path` (or to
// remove); the path of each.
[[nodiscard]] std::expected<std::string, base::Error> WriteSharedAside(
    const std::string& path, const base::SharedText& text, gid_t group);
[[nodiscard]] std::expected<std::string, base::Error> WritePrivateAside(
    const std::string& path, const base::SharedText& text);

// The text's lines without their line feeds; an empty last line is left out.
[[nodiscard]] std::vector<std::string_view> Lines(std::string_view text);
// The entries of `from` that `of` does not hold, counting each entry as often as it
// occurs, in the order of `from`.
[[nodiscard]] std::vector<std::string_view> Missing(const std::vector<std::string_view>& from,
                                                    const std::vector<std::string_view>& of);

// What an instance's DHCP hosts directory holds: its files' names and lines (in byte order
// of the names), and whether a rewrite there waits for its SIGHUP (a change that was
// killed between them), after which dnsmasq may still hold lines the files no longer do.
struct DHCPHostsDir {
  std::vector<std::string> files;
  std::string text;  // every file's lines, each ending in a line feed
  bool sighup_owed = false;
};
inline constexpr std::string_view kDHCPHostsFile = "dhcp-hosts";
inline constexpr std::string_view kHostsFile = "hosts";
inline constexpr std::string_view kSighupOwed = ".sighup-owed";
[[nodiscard]] std::expected<DHCPHostsDir, base::Error> ReadDHCPHostsDir(const std::string& dir);

// dnsmasq's own check of fragment lines, which it would otherwise skip with a log line when
// it reads them: each hosts line as a host-record line, each DHCP hosts line as a dhcp-host
// line.
[[nodiscard]] std::string HostsAsConfig(const std::vector<std::string_view>& hosts_lines);
[[nodiscard]] std::string DHCPHostsAsConfig(const std::vector<std::string_view>& dhcp_lines);

// `parts` one after another, each read part by part: a check's text of many megabytes is
// never made whole.
[[nodiscard]] base::SharedText Joined(std::vector<base::SharedText> parts);

// The values of the lines "<key>=<value>" of a main text, in order.
[[nodiscard]] std::vector<std::string> Values(std::string_view text, std::string_view key);

}  // namespace corvane::dnsmasq::detail
