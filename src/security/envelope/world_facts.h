// World facts made from security envelopes: each envelope's family mapped to a world kind,
// with severity, subject, labels, features and a replay reference that pins the envelope
// by its integrity hash, in the normalised form of NormalizeFact. Pure; safe from any
// thread.
#pragma once

#include <vector>

#include "security/envelope/envelope.h"
#include "world/fact.h"

namespace corvane::envelope {

// One fact per envelope, in input order; nothing merged, filtered or sorted.
[[nodiscard]] std::vector<world::Fact> WorldFactsFromEnvelopes(
    const std::vector<Envelope>& envelopes);
// The normalised fact of one envelope. Its id depends only on the envelope's id.
[[nodiscard]] world::Fact WorldFactFromEnvelope(const Envelope& envelope);

}  // namespace corvane::envelope
