// How a live export rewrites what it lets out: texts through four fixed patterns, feature
// and label values by their keys, and whole facts. The patterns are compiled once and only
// read afterwards; everything here is pure and safe from any thread.
//
// Not rewritten: IPv6 addresses, host names inside free text, MAC addresses written with
// '-' or '.', and secret words other than the markers below (a "password=x" pair is left
// to the fact normalisation, which redacts such pairs in summaries, displays and labels).
#pragma once

#include <string>
#include <string_view>

#include "world/fact.h"

namespace corvane::liveexport {

// In order, each over the text the previous step left:
// 1. a payload key ("payload", "packet payload", "raw_payload", ...; any case) with ":" or
//    "=" and its value up to a comma, semicolon or white space: "payload=[redacted]";
// 2. a word of letters, digits, '.', '_' and '-' holding "secret", "token", "private key"
//    or "preshared key" (any case, '_' or '-' or nothing between): "[redacted]";
// 3. a MAC address of six colon-separated hex pairs: "mac-redacted-" and the first 6 bytes
//    of the SHA-256 of its lower-case form in hex;
// 4. a dotted-decimal IPv4 address that is not private, loopback, link-local or 0.0.0.0:
//    "ip-redacted-" and the same hash of the address as written.
// "rotate client_secret now" -> "rotate [redacted] now".
[[nodiscard]] std::string RedactLiveString(std::string_view text);

// A new map with the same keys: a key holding (any case) "private_key", "preshared_key",
// "password", "secret", "token", "payload", "hostname", "operator" or "username" gets the
// text "[redacted]", texts and lists of texts get RedactLiveString, other values stay.
[[nodiscard]] world::FeatureMap SanitizeFeatures(const world::FeatureMap& features);

// The fact as a live export lets it out: id, summary, source id, subject id and display
// redacted; features by SanitizeFeatures; labels keyed (any case) "hostname", "operator"
// or "username" "[redacted]", other label values redacted; replay notes redacted;
// redaction "training_safe"; then normalised and sealed with its integrity hash. Takes
// its own copy.
[[nodiscard]] world::Fact SanitizeFact(world::Fact fact);

}  // namespace corvane::liveexport
