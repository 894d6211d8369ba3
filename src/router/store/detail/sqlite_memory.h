// SQLite's memory, with a small reserve of large blocks for the documents of megabytes.
#pragma once

namespace corvane::store::detail {

// Installs the reserve before SQLite starts in this process; does nothing once it has
// started (then SQLite keeps its own allocator). Safe to call from any thread, any number
// of times.
void ReserveLargeSQLiteBlocks();
// Frees the blocks the reserve keeps, for a caller done with large work for a while: they
// help the statements of one burst of work, and at rest they are only resident pages.
void ReleaseLargeSQLiteBlocks();

// Gives the kept blocks back to the system: after the last large statement of a write,
// so that what follows it (and the daemon at rest) does not carry them. Safe to call from
// any thread at any time; blocks in use are not kept and so not touched.
void ReleaseKeptSQLiteBlocks();

}  // namespace corvane::store::detail
