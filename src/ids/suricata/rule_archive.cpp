// Reading a rule archive with libarchive: gzip and tar only, members streamed block by
// block so that skipped members cost decompression and nothing else, and every block
// counted against the archive's caps.
#include "ids/suricata/rule_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/format.h"
#include "ids/suricata/rule_files.h"

namespace corvane::suricata {
namespace {

// Lets the unique_ptr release the reader on every return path, including the early ones after a
// failed open or a refused member.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

// libarchive may have no message for a failure, in which case the fallback is used. The text
// belongs to the archive, so it has to be copied into the error while the handle still lives.
base::Error ArchiveError(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return base::Error(text != nullptr ? text : std::string(fallback));
}

// The last element of a member's name: "rules/emerging-scan.rules" -> "emerging-scan.rules".
std::string_view BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // A name without a slash is returned whole. The result is a view into the argument, so a caller
  // that keeps it must copy it, as TakeMember does.
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return name;
}

// What has been taken so far, held in memory until the whole archive is accepted. `taken` mirrors
// the names in `updates` for the duplicate check, and `bytes` is the sum of real data sizes that
// the shared cap is measured against.
struct Selected {
  std::vector<RuleFileUpdate> updates;
  std::set<std::string> taken;
  int64_t bytes = 0;
  int64_t rules = 0;
};

// Borrows the context and the archive handle, so it must not outlive them. The methods are const,
// yet Skip and Read move the archive's read position: one of them handles a member once, after its
// header.
class Reader {
 public:
  Reader(const base::Context& ctx, archive* a) : ctx_(ctx), a_(a) {}

  // Fails once the archive's uncompressed bytes pass the cap or the context ended.
  [[nodiscard]] base::Status CheckProgress() const {
    // Filter 0 counts the bytes after decompression, which includes tar headers, padding and
    // skipped members. Exactly the cap still passes; one byte more fails.
    if (archive_filter_bytes(a_, 0) > kMaxRuleArchiveBytes) {
      return std::unexpected(
          base::Errorf("rule archive exceeds %d uncompressed bytes", kMaxRuleArchiveBytes));
    }
    if (auto err = ctx_.Err()) return std::unexpected(*err);
    return {};
  }

  // Reads past the current member's data.
  [[nodiscard]] base::Status Skip() const {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      const int rc = archive_read_data_block(a_, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) return {};
      // libarchive's codes fall with severity, so anything below ARCHIVE_WARN is a failure, while
      // a warning still delivers a block and reading goes on.
      if (rc < ARCHIVE_WARN) return std::unexpected(ArchiveError(a_, "read rule archive"));
      // Checked after each block, so a huge unwanted member is stopped on the way and not only at
      // its end.
      if (auto ok = CheckProgress(); !ok) return ok;
    }
  }

  // The current member's bytes; `name` for the size error, `selected` the bytes taken from
  // earlier members, so that neither cap is passed in memory.
  [[nodiscard]] std::expected<std::string, base::Error> Read(const std::string& name,
                                                             int64_t declared,
                                                             int64_t selected) const {
    std::string data;
    // The declared size comes from the archive, so it is used as a hint only within the cap; a
    // false value cannot cause a giant allocation. 0 stands for an unset size.
    if (declared > 0 && declared <= kMaxRuleFileBytes) data.reserve(static_cast<size_t>(declared));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      const int rc = archive_read_data_block(a_, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) return data;
      if (rc < ARCHIVE_WARN) return std::unexpected(ArchiveError(a_, "read rule archive"));
      if (auto ok = CheckProgress(); !ok) return std::unexpected(ok.error());
      // Blocks must come in rising order. An offset inside the data already read would make the
      // resize below cut off bytes.
      if (offset < 0 || static_cast<uint64_t>(offset) < data.size()) {
        return std::unexpected(base::Errorf("rule file %s has overlapping data", name));
      }
      // Both caps are checked on the block's end before the buffer grows, so a sparse member with
      // a block far out allocates nothing for the hole.
      const uint64_t end = static_cast<uint64_t>(offset) + size;
      if (end > static_cast<uint64_t>(kMaxRuleFileBytes)) {
        return std::unexpected(
            base::Errorf("rule file %s exceeds %d bytes", name, kMaxRuleFileBytes));
      }
      // With 1 byte taken earlier, a member of 134217728 bytes is within its own cap but brings
      // the sum to 134217729 and fails here.
      if (static_cast<int64_t>(end) + selected > kMaxRuleFileBytes) {
        return std::unexpected(
            base::Errorf("selected rule files exceed %d bytes", kMaxRuleFileBytes));
      }
      // A sparse member's holes read as zero bytes.
      data.resize(static_cast<size_t>(offset));
      data.append(static_cast<const char*>(block), size);
    }
  }

 private:
  const base::Context& ctx_;
  archive* a_;
};

// Takes the current member or skips it. Type and name are settled before the duplicate check, so a
// link or folder under a wanted name is passed over instead of refused.
base::Status TakeMember(const Reader& reader, archive_entry* entry,
                        const std::set<std::string>& wanted, Selected& selected) {
  // A hard link can be reported with a regular file type, so the link target has to be asked for
  // too.
  const bool regular =
      archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
  const char* path = archive_entry_pathname(entry);
  // Skipped explicitly although the next header call would pass over the data as well: only Skip
  // checks the cap and the context between blocks.
  if (!regular || path == nullptr) return reader.Skip();
  const std::string name(BaseName(path));
  if (!SafeRuleFilename(name) || !wanted.contains(name)) return reader.Skip();
  if (selected.taken.contains(name)) {
    return std::unexpected(base::Errorf("rule archive contains duplicate rule file %s", name));
  }
  // The declared size tells a member over a cap before it is decompressed; the reading
  // checks again, as a sparse member's data may differ from it.
  const int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  if (declared > kMaxRuleFileBytes) {
    return std::unexpected(base::Errorf("rule file %s exceeds %d bytes", name, kMaxRuleFileBytes));
  }
  if (declared + selected.bytes > kMaxRuleFileBytes) {
    return std::unexpected(base::Errorf("selected rule files exceed %d bytes", kMaxRuleFileBytes));
  }
  auto data = reader.Read(name, declared, selected.bytes);
  if (!data) return std::unexpected(data.error());
  // Adds the size really read, not the declared one. This and the rule count must come before the
  // data is moved into the update.
  selected.bytes += static_cast<int64_t>(data->size());
  selected.rules += CountRuleLines(*data);
  selected.taken.insert(name);
  selected.updates.push_back(RuleFileUpdate{.filename = name, .data = std::move(*data)});
  return {};
}

// Walks the archive once and returns what was taken, or the first error with nothing kept. A
// wanted name that never turned up is no error here; the caller finds it by comparing with
// `taken`.
std::expected<Selected, base::Error> ReadArchive(const base::Context& ctx, std::string_view data,
                                                 const std::set<std::string>& wanted) {
  Archive a(archive_read_new());
  if (!a) return std::unexpected(base::Error("rule archive: out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return std::unexpected(ArchiveError(a.get(), "open rule archive"));
  }
  // libarchive reads an uncompressed tar as well; a rule archive is gzip.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return std::unexpected(base::Error("rule archive is not gzip compressed"));
  }
  const Reader reader(ctx, a.get());
  Selected selected;
  for (int64_t entries = 0;;) {
    if (auto ok = reader.CheckProgress(); !ok) return std::unexpected(ok.error());
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(ArchiveError(a.get(), "read rule archive"));
    // Skipped members count too. Entry 100000 is still accepted, entry 100001 is refused.
    if (++entries > kMaxRuleArchiveEntries) {
      return std::unexpected(
          base::Errorf("rule archive exceeds %d entries", kMaxRuleArchiveEntries));
    }
    // Reading the header has itself decompressed data, so progress is checked again before the
    // member is handled.
    if (auto ok = reader.CheckProgress(); !ok) return std::unexpected(ok.error());
    if (auto ok = TakeMember(reader, entry, wanted, selected); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return selected;
}

}  // namespace

// Works in three steps: read and check everything, add a placeholder for each absent name, then
// write all files in one call. Real files and placeholders thus reach the directory together.
RuleInstallResult ExtractRuleTarGZ(const base::Context& ctx, std::string_view data,
                                   const std::set<std::string>& wanted,
                                   const std::string& rule_dir) {
  auto selected = ReadArchive(ctx, data, wanted);
  if (!selected) return RuleInstallResult{.files = 0, .rules = 0, .error = selected.error()};
  std::vector<std::string> missing;
  // The set is walked in sorted order, which is what sorts the names in the error.
  for (const std::string& name : wanted) {
    if (selected->taken.contains(name)) continue;
    missing.push_back(name);
    selected->updates.push_back(
        RuleFileUpdate{.filename = name,
                       .data = "# Generated placeholder: selected rule file " + name +
                               " was not present in the downloaded rule archive.\n"});
  }
  if (auto written = WriteRuleFiles(rule_dir, selected->updates); !written) {
    return RuleInstallResult{.files = 0, .rules = 0, .error = written.error()};
  }
  RuleInstallResult result{.files = static_cast<int64_t>(selected->updates.size()),
                           .rules = selected->rules,
                           .error = std::nullopt};
  // The files are already written at this point, so a caller can get an error together with counts
  // above 0.
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    result.error = base::Errorf("rule archive is missing selected rule file(s): %s", names);
  }
  return result;
}

}  // namespace corvane::suricata
