/*
 * Holds the one definition of each sentinel error the header declares.
 */
#include "router/store/errors.h"

namespace corvane::store {

const base::Error kSnapshotNotFound("snapshot not found");
const base::Error kTOTPCodeAlreadyUsed("totp code already used");

}  // namespace corvane::store
