// SQLite's memory, with a small reserve of large blocks for the documents of megabytes.
#pragma once

namespace corvane::store::detail {

// Installs the reserve before SQLite starts in this process; does nothing once it has
// started (then SQLite keeps its own allocator). Safe to call from any thread, any number
// of times.
void ReserveLargeSQLiteBlocks();

}  // namespace corvane::store::detail
