#include "router/api/store_changes.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "base/text.h"

namespace corvane::api {
namespace {

// Every way a file in the directory can change; reads and opens are left out. A commit
// writes the write-ahead log, a checkpoint the database file, a restore or a reset renames
// or removes files.
constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                              IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// After these the directory is no longer watched, or events were lost.
constexpr uint32_t kBlinding = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

std::string DirectoryOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

base::Error WatchError(std::string_view dir, int err) {
  return base::Errorf("watch store directory %s: %s", dir, base::AsciiLower(strerrordesc_np(err)));
}

}  // namespace

struct StoreChanges::Watch {
  int inotify = -1;
  int stop = -1;
  std::thread thread;

  ~Watch() {
    if (thread.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop, &one, sizeof one);
      thread.join();
    }
    if (inotify >= 0) ::close(inotify);
    if (stop >= 0) ::close(stop);
  }

  // Notes a change for every batch of events until stopped; blind once the directory can
  // no longer be watched.
  void Run(StoreChanges& changes) const {
    alignas(inotify_event) std::array<char, 16384> events{};
    for (;;) {
      std::array<pollfd, 2> fds{{{inotify, POLLIN, 0}, {stop, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        changes.Blind();
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify, events.data(), events.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        changes.Blind();
        return;
      }
      bool blinded = false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
        blinded = blinded || (event->mask & kBlinding) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      changes.Note();
      if (blinded) {
        changes.Blind();
        return;
      }
    }
  }
};

StoreChanges::StoreChanges() = default;

StoreChanges::~StoreChanges() = default;

std::expected<std::unique_ptr<StoreChanges>, base::Error> StoreChanges::WatchDatabase(
    const std::string& path) {
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed == ":memory:" || trimmed.starts_with("file::memory:")) return nullptr;
  const std::string dir = DirectoryOf(trimmed);
  auto watch = std::make_unique<Watch>();
  watch->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch->inotify < 0) return std::unexpected(WatchError(dir, errno));
  if (::inotify_add_watch(watch->inotify, dir.c_str(), kChanges | IN_ONLYDIR) < 0) {
    return std::unexpected(WatchError(dir, errno));
  }
  watch->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watch->stop < 0) return std::unexpected(WatchError(dir, errno));
  std::unique_ptr<StoreChanges> changes(new StoreChanges());
  watch->thread = std::thread([w = watch.get(), c = changes.get()] { w->Run(*c); });
  changes->watch_ = std::move(watch);
  return changes;
}

std::optional<ChangeMark> StoreChanges::Mark() const {
  // The generation before the flag: a mark taken just as the watch ends is refused by the
  // flag, or by the note that comes before it.
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (!trusted_.load(std::memory_order_acquire)) return std::nullopt;
  return ChangeMark{generation, std::chrono::steady_clock::now()};
}

void StoreChanges::Note() { generation_.fetch_add(1, std::memory_order_acq_rel); }

void StoreChanges::Blind() {
  trusted_.store(false, std::memory_order_release);
  Note();
}

}  // namespace corvane::api
