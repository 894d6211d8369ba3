// The store's two sentinel errors; callers test for them with base::Is through any wrapping.
#pragma once

#include "base/error.h"

namespace corvane::store {

// "snapshot not found": the snapshot operations wrap it with the quoted id.
extern const base::Error kSnapshotNotFound;
// "totp code already used": the TOTP replay guard refused a time step not above the last.
extern const base::Error kTOTPCodeAlreadyUsed;

}  // namespace corvane::store
