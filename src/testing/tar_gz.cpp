/*
 * Builds tar and gzip data in memory with libarchive. TarGz and Gzip follow the same path: choose
 * format and filters, open the writer with Append as its sink, write a header and then its data,
 * and close. The output string is complete only after the close. A failed step returns an error
 * made by Failed, and the partial output is dropped.
 */
#include "testing/tar_gz.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

#include "base/format.h"

namespace corvane::testing {
namespace {

struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The sink libarchive calls with each finished block; `user` is the caller's output string.
// Returning the full length reports the block as wholly taken.
la_ssize_t Append(archive* /*a*/, void* user, const void* buffer, size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Must run while `a` is still alive, since the text belongs to it. libarchive may have no text,
// and the result is then, for example, "open: failed".
base::Error Failed(archive* a, const char* what) {
  const char* text = archive_error_string(a);
  return base::Error(base::Sprintf("%s: %s", what, text != nullptr ? text : "failed"));
}

base::Status WriteData(archive* a, const TarMember& m) {
  if (m.repeat_to == 0) {
    if (!m.data.empty() && archive_write_data(a, m.data.data(), m.data.size()) < 0) {
      return std::unexpected(Failed(a, "write data"));
    }
    return {};
  }
  // Whole chunks of `data` repeated, so that a large member needs no large buffer.
  std::string chunk = m.data.empty() ? std::string(size_t{1} << 20, '\0') : std::string();
  while (chunk.size() < (size_t{1} << 20)) chunk += m.data;
  // The chunk holds whole copies of `data`, so each write starts where the pattern begins. With
  // "abc" the chunk is 1048578 bytes, and a `repeat_to` of 2000000 becomes writes of 1048578 and
  // 951422 bytes.
  for (uint64_t left = m.repeat_to; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if (archive_write_data(a, chunk.data(), n) < 0) return std::unexpected(Failed(a, "write data"));
    left -= n;
  }
  return {};
}

}  // namespace

std::expected<std::string, base::Error> TarGz(const std::vector<TarMember>& members, int level) {
  // Declared before the archive so that it is destroyed after it: freeing a writer that was not
  // closed, as on an error return, can still call Append.
  std::string out;
  std::unique_ptr<archive, WriteFree> a(archive_write_new());
  archive_write_set_format_ustar(a.get());
  if (level > 0) {
    archive_write_add_filter_gzip(a.get());
    archive_write_set_filter_option(a.get(), "gzip", "compression-level",
                                    std::to_string(level).c_str());
  }
  // No padding of the last block: the bytes are what a server would send.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open2(a.get(), &out, nullptr, Append, nullptr, nullptr) != ARCHIVE_OK) {
    return std::unexpected(Failed(a.get(), "open"));
  }
  for (const TarMember& m : members) {
    // A fresh entry for each member, so no link target or size carries over from the one before.
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), m.name.c_str());
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    switch (m.kind) {
      case TarMember::Kind::kFile:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        // Tar puts the size ahead of the content, so it must equal what WriteData will write.
        // `data` "ab" with `repeat_to` 5 gives size 5 and the content "ababa".
        archive_entry_set_size(
            e.get(), static_cast<la_int64_t>(m.repeat_to > 0 ? m.repeat_to : m.data.size()));
        break;
      case TarMember::Kind::kDir:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_perm(e.get(), 0755);
        break;
      case TarMember::Kind::kSymlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_perm(e.get(), 0777);
        archive_entry_set_symlink(e.get(), m.target.c_str());
        break;
      // A hard link is an entry that names another path and carries no content, hence the size of
      // 0 and no WriteData call.
      case TarMember::Kind::kHardlink:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_hardlink(e.get(), m.target.c_str());
        archive_entry_set_size(e.get(), 0);
        break;
    }
    // Each copy gets its own header and data under the same name; `copies` of 0 leaves the member
    // out.
    for (uint64_t copy = 0; copy < m.copies; ++copy) {
      if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) {
        return std::unexpected(Failed(a.get(), "write header"));
      }
      if (m.kind == TarMember::Kind::kFile) {
        if (auto ok = WriteData(a.get(), m); !ok) return std::unexpected(ok.error());
      }
    }
  }
  // Closing writes the end-of-archive blocks and flushes the compressor into `out`. Leaving it to
  // the destructor would be too late, as `out` has been moved into the result by then.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return std::unexpected(Failed(a.get(), "close"));
  return out;
}

std::expected<std::string, base::Error> Gzip(const std::string& data) {
  std::string out;
  std::unique_ptr<archive, WriteFree> a(archive_write_new());
  // The raw format writes its one entry's data alone, so the filter's output is plain gzip.
  archive_write_set_format_raw(a.get());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open2(a.get(), &out, nullptr, Append, nullptr, nullptr) != ARCHIVE_OK) {
    return std::unexpected(Failed(a.get(), "open"));
  }
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  // The writer needs a header before any data, but the raw format stores none of it, so this name
  // does not reach the output.
  archive_entry_set_pathname(e.get(), "data");
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
  if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) {
    return std::unexpected(Failed(a.get(), "write header"));
  }
  if (auto ok = WriteData(a.get(), TarMember{.name = "data", .data = data}); !ok) {
    return std::unexpected(ok.error());
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return std::unexpected(Failed(a.get(), "close"));
  return out;
}

}  // namespace corvane::testing
