// A configuration document of megabytes passes through several buffers of its size in each
// statement that reads or writes it (the column's value, the record SQLite builds). From
// the system allocator each comes as fresh pages, and on a virtual machine a page fault
// costs more than the copy into the page: a replace of an 11.6 MB document took about ten
// thousand faults. A freed block of 1 MiB or more is kept, one at a time, and handed out
// again for a request it fits; everything else goes to SQLite's own allocator. One, not
// more: a change's snapshot frees a block of the document's size (the column's value it
// cuts into pieces), which the change's own write reuses; a second kept would stay resident
// through the rest of the change.
#include "router/store/detail/sqlite_memory.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace corvane::store::detail {
namespace {

constexpr int kLargeBlock = 1 << 20;
constexpr size_t kMaxKeptBlocks = 1;
constexpr int64_t kMaxKeptBytes = int64_t{48} << 20;

struct KeptBlock {
  void* p = nullptr;
  int size = 0;
};

struct Reserve {
  sqlite3_mem_methods system{};
  std::mutex mu;
  std::array<KeptBlock, kMaxKeptBlocks> kept{};
  size_t count = 0;
  int64_t bytes = 0;
};

Reserve& TheReserve() {
  static Reserve* reserve = new Reserve();  // never destroyed: SQLite may free at exit
  return *reserve;
}

// The smallest kept block that holds `n` bytes without wasting more than as much again.
void* TakeKept(Reserve& r, int n) {
  std::lock_guard lock(r.mu);
  size_t best = r.count;
  for (size_t i = 0; i < r.count; ++i) {
    const int size = r.kept[i].size;
    if (size >= n && size / 2 <= n && (best == r.count || size < r.kept[best].size)) best = i;
  }
  if (best == r.count) return nullptr;
  void* p = r.kept[best].p;
  r.bytes -= r.kept[best].size;
  r.kept[best] = r.kept[--r.count];
  return p;
}

bool Keep(Reserve& r, void* p, int size) {
  std::lock_guard lock(r.mu);
  if (r.count == kMaxKeptBlocks || r.bytes + size > kMaxKeptBytes) return false;
  r.kept[r.count++] = {p, size};
  r.bytes += size;
  return true;
}

// The largest kept block short of `n` bytes by less than half, taken out; null when none is.
void* TakeShort(Reserve& r, int n, int& size) {
  std::lock_guard lock(r.mu);
  size_t best = r.count;
  for (size_t i = 0; i < r.count; ++i) {
    const int kept = r.kept[i].size;
    if (kept < n && kept >= n / 2 && (best == r.count || kept > r.kept[best].size)) best = i;
  }
  if (best == r.count) return nullptr;
  void* p = r.kept[best].p;
  size = r.kept[best].size;
  r.bytes -= size;
  r.kept[best] = r.kept[--r.count];
  return p;
}

void* Malloc(int n) {
  Reserve& r = TheReserve();
  if (n >= kLargeBlock) {
    if (void* p = TakeKept(r, n)) return p;
    // A document a few bytes longer than the one before (a record of it, a column read)
    // grows a kept block rather than taking fresh pages beside it: its pages are in use
    // already, and only the growth is new.
    int size = 0;
    if (void* p = TakeShort(r, n, size)) {
      if (void* grown = r.system.xRealloc(p, n)) return grown;
      if (!Keep(r, p, size)) r.system.xFree(p);
    }
  }
  return r.system.xMalloc(n);
}

thread_local int unreserved_frees = 0;  // UnreservedFrees alive on this thread

void Free(void* p) {
  if (p == nullptr) return;
  Reserve& r = TheReserve();
  const int size = r.system.xSize(p);
  if (size >= kLargeBlock && unreserved_frees == 0 && Keep(r, p, size)) return;
  r.system.xFree(p);
}

void* Realloc(void* p, int n) {
  Reserve& r = TheReserve();
  if (p != nullptr && n >= kLargeBlock) {
    const int size = r.system.xSize(p);
    if (size < n) {
      if (void* kept = TakeKept(r, n)) {
        std::memcpy(kept, p, static_cast<size_t>(size));
        Free(p);
        return kept;
      }
    }
  }
  return r.system.xRealloc(p, n);
}

int Size(void* p) { return TheReserve().system.xSize(p); }
int Roundup(int n) { return TheReserve().system.xRoundup(n); }
int Init(void* app) { return TheReserve().system.xInit(app); }

void FreeKept(Reserve& r) {
  std::lock_guard lock(r.mu);
  for (size_t i = 0; i < r.count; ++i) r.system.xFree(r.kept[i].p);
  r.count = 0;
  r.bytes = 0;
}

void Shutdown(void* app) {
  Reserve& r = TheReserve();
  FreeKept(r);
  r.system.xShutdown(app);
}

}  // namespace

void ReleaseKeptSQLiteBlocks() {
  Reserve& r = TheReserve();
  // Never installed: nothing is kept, and the system's methods were never read.
  if (r.system.xFree == nullptr) return;
  FreeKept(r);
}

void ReserveLargeSQLiteBlocks() {
  static std::once_flag once;
  std::call_once(once, [] {
    Reserve& r = TheReserve();
    // Both calls fail once SQLite has started; it then keeps its own methods.
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &r.system) != SQLITE_OK) return;
    static sqlite3_mem_methods methods{&Malloc,  &Free, &Realloc,  &Size,
                                       &Roundup, &Init, &Shutdown, r.system.pAppData};
    (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
  });
}

UnreservedFrees::UnreservedFrees() { ++unreserved_frees; }
UnreservedFrees::~UnreservedFrees() { --unreserved_frees; }

}  // namespace corvane::store::detail
