/*
 * Writes the in-memory entries as a gzip-compressed tar file. WriteSupportTarGz owns the
 * descriptor: it creates the file, lets WriteStream produce the whole archive, then syncs and
 * closes. WriteStream sends each header and its data through libarchive and stops at the first
 * failure. The archive must be closed before the sync, because closing it still writes data.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/format.h"
#include "router/maintenance/detail/os_error.h"
#include "router/maintenance/detail/support_archive.h"

namespace corvane::maintenance::detail {

namespace {

// Freeing an archive that was not closed closes it first, which may still write; the descriptor
// must therefore outlive this object.
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive returns null when it has recorded no message.
base::Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(text != nullptr ? text : "archive write failed");
}

// The tar stream through gzip onto `fd`; the descriptor stays open.
base::Status WriteStream(int fd, const std::vector<SupportArchiveEntry>& entries,
                         base::Time mtime) {
  std::unique_ptr<archive, WriteFree> a(archive_write_new());
  if (!a) return std::unexpected(base::Error("create support bundle: out of memory"));
  // Format and filter have to be set before the archive is opened; the chain stops at the first
  // failure, whose message is then reported.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
    return std::unexpected(base::Errorf("create support bundle: %w", ArchiveError(a.get())));
  }
  for (const SupportArchiveEntry& e : entries) {
    std::unique_ptr<archive_entry, EntryFree> header(archive_entry_new());
    archive_entry_set_pathname(header.get(), e.entry.path.c_str());
    archive_entry_set_filetype(header.get(), AE_IFREG);
    archive_entry_set_perm(header.get(), 0600);
    // A tar header precedes its data and states the length, so the size must be set before the
    // header is written.
    archive_entry_set_size(header.get(), static_cast<la_int64_t>(e.data.size()));
    archive_entry_set_mtime(header.get(), mtime.UnixSeconds(), 0);
    // Anything but ARCHIVE_OK fails, including results libarchive counts as mere warnings.
    if (archive_write_header(a.get(), header.get()) != ARCHIVE_OK) {
      return std::unexpected(
          base::Errorf("write support bundle header %s: %w", e.entry.path, ArchiveError(a.get())));
    }
    // An empty entry is a header alone. Otherwise both an error and a short count differ from the
    // size and fail.
    if (!e.data.empty() && archive_write_data(a.get(), e.data.data(), e.data.size()) !=
                               static_cast<la_ssize_t>(e.data.size())) {
      return std::unexpected(
          base::Errorf("write support bundle entry %s: %w", e.entry.path, ArchiveError(a.get())));
    }
  }
  // Closing ends the tar stream and then the gzip stream, in one call.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    // Closing explicitly lets a late write error be reported; the deleter would discard it.
    return std::unexpected(base::Errorf("close support bundle tar: %w", ArchiveError(a.get())));
  }
  return {};
}

}  // namespace

base::Status WriteSupportTarGz(const std::string& path,
                               const std::vector<SupportArchiveEntry>& entries, base::Time mtime) {
  // O_EXCL refuses an existing file and also a symlink at that name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const base::Error cause = OsError("open", path, errno);
    return std::unexpected(base::Errorf("create support bundle: %w", cause));
  }
  if (auto wrote = WriteStream(fd, entries, mtime); !wrote) {
    ::close(fd);
    // The write error is the one returned; the result of close is ignored here.
    return wrote;
  }
  if (::fsync(fd) != 0) {
    // The error is built before close, which may change errno.
    const base::Error cause = OsError("fsync", path, errno);
    ::close(fd);
    return std::unexpected(base::Errorf("sync support bundle: %w", cause));
  }
  // A close can report a delayed write error, so its result counts too.
  if (::close(fd) != 0) {
    const base::Error cause = OsError("close", path, errno);
    return std::unexpected(base::Errorf("close support bundle: %w", cause));
  }
  return {};
}

}  // namespace corvane::maintenance::detail
