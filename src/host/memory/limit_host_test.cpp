// The memory count against the kernel's: processes in memory cgroups of the test harness
// fill them with page cache, tmpfs pages and mapped files, and what UsedBytes leaves free
// is then taken by one of them without the kernel killing it; a parent cgroup's limit is
// met with the charge of all below it.
#include "host/memory/limit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testing/memory_cgroup.h"
#include "testing/temp_dir.h"

namespace corvane::memory {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kLimit = 256 * kMiB;
// What the kernel charges a process beside the pages it asks for (its page tables, its
// stack, the slabs of its files), and the daemon's floor beside its own count.
constexpr uint64_t kBeside = 16 * kMiB;

// A process forked into a cgroup that does what it is told, one command at a time, with
// system calls alone: it is forked from a test process that may have threads.
class Filler {
 public:
  enum class Op : char {
    kRead = 'r',   // read the file three times, as a reader of logs does
    kShmem = 's',  // write `bytes` to a memfd and keep it: tmpfs pages
    kMap = 'm',    // map `bytes` of the file and read every page: mapped file pages
    kAnon = 'a',   // allocate `bytes` and write every page
  };

  explicit Filler(const testing::MemoryCgroup& cg) {
    std::array<int, 2> commands{};
    std::array<int, 2> acks{};
    if (pipe2(commands.data(), O_CLOEXEC) != 0 || pipe2(acks.data(), O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(commands[1]);
      close(acks[0]);
      Serve(cg, commands[0], acks[1]);
    }
    close(commands[0]);
    close(acks[1]);
    commands_ = commands[1];
    acks_ = acks[0];
  }
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;
  ~Filler() {
    if (commands_ >= 0) close(commands_);
    if (acks_ >= 0) close(acks_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // Whether the process did it; false when it failed or was killed.
  bool Do(Op op, uint64_t bytes, const std::string& path = "") {
    Command c{.op = op, .bytes = bytes};
    std::strncpy(c.path.data(), path.c_str(), c.path.size() - 1);
    if (pid_ <= 0 || write(commands_, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) {
      return false;
    }
    char ack = 0;
    return read(acks_, &ack, 1) == 1 && ack == 'k';
  }

  // Ends it: whether it exited on its own, with 0.
  bool End() {
    close(commands_);
    commands_ = -1;
    int status = 0;
    const bool ended = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  struct Command {
    Op op;
    uint64_t bytes;
    std::array<char, 256> path{};
  };

  [[noreturn]] static void Serve(const testing::MemoryCgroup& cg, int commands, int acks) {
    if (!cg.Enter()) _exit(2);
    Command c{};
    while (read(commands, &c, sizeof c) == static_cast<ssize_t>(sizeof c)) {
      const char ack = Run(c) ? 'k' : 'e';
      if (write(acks, &ack, 1) != 1) _exit(3);
    }
    _exit(0);
  }

  static bool Run(const Command& c) {
    static std::array<char, 1 << 16> buf{};
    switch (c.op) {
      case Op::kRead:
        for (int round = 0; round < 3; ++round) {
          const int fd = open(c.path.data(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return false;
          while (read(fd, buf.data(), buf.size()) > 0) {
          }
          close(fd);
        }
        return true;
      case Op::kShmem: {
        const int fd = memfd_create("filler", MFD_CLOEXEC);
        for (uint64_t done = 0; fd >= 0 && done < c.bytes; done += buf.size()) {
          if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return false;
        }
        return fd >= 0;  // kept open: its pages stay
      }
      case Op::kMap:
      case Op::kAnon: {
        const int fd = c.op == Op::kMap ? open(c.path.data(), O_RDONLY | O_CLOEXEC) : -1;
        if (c.op == Op::kMap && fd < 0) return false;
        void* at = c.op == Op::kMap ? mmap(nullptr, c.bytes, PROT_READ, MAP_SHARED, fd, 0)
                                    : mmap(nullptr, c.bytes, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return false;
        auto* pages = static_cast<volatile char*>(at);
        for (uint64_t off = 0; off < c.bytes; off += 4096) {
          if (c.op == Op::kMap) {
            (void)pages[off];
          } else {
            pages[off] = 1;
          }
        }
        return true;  // kept mapped
      }
    }
    return false;
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int acks_ = -1;
};

// A reader of a file of 128 MiB read three times (all of it on the active list), 48 MiB of
// tmpfs and 32 MiB of a file mapped: the page cache is free, the rest is not, and a
// process takes what is free beside it without being killed. Counting only the inactive
// page cache, 208 MiB would be used and 48 MiB free.
TEST(UsedBytes, CleanPageCacheIsFreeAndTheKernelGivesItBack) {
  CORVANE_SKIP_WITHOUT_MEMORY_CGROUP();
  testing::TempDir dir;
  const std::string read = dir.File("read");
  const std::string mapped = dir.File("mapped");
  for (const auto& [path, bytes] : {std::pair{read, 128 * kMiB}, std::pair{mapped, 32 * kMiB}}) {
    auto written = testing::WriteUncachedFile(path, bytes);
    ASSERT_TRUE(written) << written.error().Text();
  }
  auto cg = testing::MemoryCgroup::Create(kLimit);
  ASSERT_TRUE(cg) << cg.error().Text();
  const Limit limit{.bytes = kLimit, .source = "", .cgroup_dir = (*cg)->Dir(), .v2 = (*cg)->V2()};
  Filler filler(**cg);
  ASSERT_TRUE(filler.Do(Filler::Op::kRead, 0, read));
  ASSERT_TRUE(filler.Do(Filler::Op::kShmem, 48 * kMiB));
  ASSERT_TRUE(filler.Do(Filler::Op::kMap, 32 * kMiB, mapped));
  const uint64_t used = UsedBytes(limit);
  auto filled = (*cg)->Counters();
  ASSERT_TRUE(filled) << filled.error().Text();
  EXPECT_GE(filled->file_bytes, 128 * kMiB) << "the files read are charged to the cgroup";
  EXPECT_GE(used, 80 * kMiB) << "the tmpfs and mapped pages are in use";
  EXPECT_LE(used, 80 * kMiB + kBeside)
      << "the page cache read is free; charged " << filled->charge_bytes;
  const uint64_t free = kLimit - std::min(kLimit, used);
  ASSERT_GT(free, kBeside);
  EXPECT_TRUE(filler.Do(Filler::Op::kAnon, free - kBeside));
  EXPECT_TRUE(filler.End());
  auto counters = (*cg)->Counters();
  ASSERT_TRUE(counters) << counters.error().Text();
  EXPECT_EQ(counters->oom_kills, 0u);
}

// A parent of 256 MiB whose one child holds 128 MiB of tmpfs: a process in the other child
// finds the parent's limit and the charge of both children against it, and takes what is
// free without being killed. Against its own cgroup's charge alone it found nearly all of
// the 256 MiB free.
TEST(ReadLimit, AParentsLimitIsMetWithTheChargeOfAllBelowIt) {
  CORVANE_SKIP_WITHOUT_MEMORY_CGROUP();
  auto parent = testing::MemoryCgroup::Create(kLimit);
  ASSERT_TRUE(parent) << parent.error().Text();
  auto sibling = (*parent)->Child(std::nullopt);
  ASSERT_TRUE(sibling) << sibling.error().Text();
  auto own = (*parent)->Child(std::nullopt);
  ASSERT_TRUE(own) << own.error().Text();
  {
    Filler beside(**sibling);
    ASSERT_TRUE(beside.Do(Filler::Op::kShmem, 128 * kMiB));
    std::expected<Limit, base::Error> limit = std::unexpected(base::Error("not read"));
    uint64_t used = 0;
    {
      auto in = testing::ThisProcessIn::Enter(**own);
      ASSERT_TRUE(in) << in.error().Text();
      limit = ReadLimit();
      if (limit) used = UsedBytes(*limit);
    }
    ASSERT_TRUE(limit) << limit.error().Text();
    EXPECT_EQ(limit->bytes, kLimit);
    EXPECT_EQ(limit->cgroup_dir, (*parent)->Dir());
    EXPECT_GE(used, 128 * kMiB);
    EXPECT_LE(used, 128 * kMiB + kBeside);
    const uint64_t free = kLimit - std::min(kLimit, used);
    ASSERT_GT(free, kBeside);
    Filler filler(**own);
    EXPECT_TRUE(filler.Do(Filler::Op::kAnon, free - kBeside));
    EXPECT_TRUE(filler.End());
    EXPECT_TRUE(beside.End());
  }
  own->reset();
  sibling->reset();
  auto counters = (*parent)->Counters();
  ASSERT_TRUE(counters) << counters.error().Text();
  EXPECT_EQ(counters->oom_kills, 0u);
}

}  // namespace
}  // namespace corvane::memory
