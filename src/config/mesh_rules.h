// Normalisation of the mesh section: the site-gateway settings, credentials, exports and
// the stored policy. Checking them is validation's work; the policy hash is mesh/policy.h's.
#pragma once

#include "config/mesh.h"

namespace corvane::config {

// A copy of `mesh` with every text trimmed, each resource's protocol lower-cased and the
// resources' ports, group and source lists by the string-list rule (blank entries stay,
// so that validation reports them). Nothing is defaulted, sorted or removed; the flags
// and the policy version are kept. Pure, idempotent, never fails.
[[nodiscard]] MeshConfig NormalizeMeshConfig(const MeshConfig& mesh);

}  // namespace corvane::config
