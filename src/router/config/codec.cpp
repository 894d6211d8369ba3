/*
 * Turns router configurations into JSON text and back, with a strict and a lenient reader, and
 * compares two configurations by value or by their compact text.
 */
#include "router/config/codec.h"

#include "base/json/codec.h"
#include "router/config/config.h"

namespace corvane::config {

std::expected<Config, base::Error> DecodeStrict(std::string_view text) {
  return json::Decode<Config>(text, json::Mode::kStrict);
}

std::expected<Config, base::Error> DecodeLenient(std::string_view text) {
  return json::Decode<Config>(text, json::Mode::kLenient);
}

std::string EncodeCompact(const Config& config) { return json::Encode(config); }

std::string EncodeIndented(const Config& config) {
  return json::Encode(config, json::Format::kIndent);
}

std::string CanonicalJSON(const Config& config) { return EncodeCompact(config); }

bool CanonicalEqual(const Config& a, const Config& b) {
  // Equal members settle it without encoding; otherwise values that differ in memory still count
  // as equal when they write the same text.
  return a == b || CanonicalJSON(a) == CanonicalJSON(b);
}

}  // namespace corvane::config
