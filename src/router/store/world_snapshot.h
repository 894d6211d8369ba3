// The canonical form of a world snapshot and its integrity hash, shared by the store (which
// keeps the newest snapshots) and observability (which builds them). Pure; safe to call
// from any thread.
#pragma once

#include <string>

#include "router/store/records.h"

namespace corvane::store {

// The normalised copy; the argument is never changed. Generation time in UTC (zero: the
// Unix epoch); a blank world version "router-world/v0.1"; facts cloned, normalised and
// sorted (later "at" first, then id, then integrity hash); envelopes sorted (later
// timestamp first, then id); the counts from the facts; a source envelope count of 0 the
// number of envelopes; a blank id derived from the content; the integrity hash recomputed.
// Normalising the result again changes nothing.
[[nodiscard]] WorldSnapshot NormalizeWorldSnapshot(const WorldSnapshot& snapshot);

// "sha256:" and 64 lower-case hex digits over the compact JSON of the snapshot with its
// integrity hash written "". A snapshot holding a time outside the years 0 to 9999, which
// its JSON cannot hold, is hashed over the world facts' text dump instead.
[[nodiscard]] std::string WorldSnapshotIntegrityHash(const WorldSnapshot& snapshot);

}  // namespace corvane::store
