// Content-derived identifiers and integrity hashes of world facts and of the events they
// are made from. Pure; safe to call from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "observability/logs/event.h"
#include "world/fact.h"

namespace corvane::world {

// The SHA-256 of `data` as 64 lower-case hex digits, without a prefix.
[[nodiscard]] std::string HexSHA256(std::string_view data);

// "<prefix>-<16 hex digits>": the prefix in identifier form ("id" when blank), the digits
// the first 8 bytes of the SHA-256 of the parts, each sanitised, joined by NUL bytes.
[[nodiscard]] std::string StableID(std::string_view prefix,
                                   std::initializer_list<std::string_view> parts);

// "sha256:" and the hex SHA-256 of the value's compact JSON. A value holding a time whose
// year lies outside 0 to 9999, which JSON times cannot hold, is hashed over a text dump
// instead: "world-dump/v1 " followed by its compact JSON with such years written as they
// are.
[[nodiscard]] std::string IntegrityHash(const Fact& fact);
[[nodiscard]] std::string IntegrityHash(const logs::Event& event);
// IntegrityHash of the fact with `integrity_hash` blanked (still written, as "").
[[nodiscard]] std::string FactIntegrityHash(const Fact& fact);

// The compact JSON of a fact, as the hash and the store see it.
[[nodiscard]] std::string EncodeFact(const Fact& fact);

}  // namespace corvane::world
