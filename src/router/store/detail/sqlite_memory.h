// SQLite's memory, with a small reserve of large blocks for the documents of megabytes.
#pragma once

namespace corvane::store::detail {

// Installs the reserve before SQLite starts in this process; does nothing once it has
// started (then SQLite keeps its own allocator). Safe to call from any thread, any number
// of times.
void ReserveLargeSQLiteBlocks();
// Gives the kept blocks back to the system: after the last large statement of a write and
// after the start-up's reads, so that what follows (and the daemon at rest) does not carry
// them; they help the statements of one burst of work, and at rest they are only resident
// pages. Safe to call from any thread at any time; blocks in use are not kept and so not
// touched.
void ReleaseKeptSQLiteBlocks();

// While one lives, the blocks its thread frees go back to the system rather than into the
// reserve: for a statement that loads a large value only to measure it, whose block
// nothing after it would reuse soon. Not movable; nests.
class UnreservedFrees {
 public:
  UnreservedFrees();
  ~UnreservedFrees();
  UnreservedFrees(const UnreservedFrees&) = delete;
  UnreservedFrees& operator=(const UnreservedFrees&) = delete;
};

}  // namespace corvane::store::detail
