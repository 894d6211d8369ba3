// The built-in intrusion rule sources as one constant table, for the normalisation of the
// security section. Built once; only read afterwards, so any thread may use it.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/security.h"

namespace corvane::config::detail {

inline constexpr std::string_view kETOpenSourceID = "et-open";
inline constexpr std::string_view kSSLBLJA3SourceID = "sslbl-ja3";
inline constexpr std::string_view kSSLBLTLSCertSourceID = "sslbl-tls-cert";
inline constexpr std::string_view kDefaultRuleSourceKind = "suricata-tar-gz";

struct BuiltInIntrusionSource {
  IntrusionRuleSource source;  // as shipped, `enabled` included
  // Category id to its index in source.categories; the keys view the table's own strings.
  std::unordered_map<std::string_view, size_t> category_index;

  [[nodiscard]] const IntrusionRuleCategory* FindCategory(std::string_view id) const;
};

// The built-in sources in their fixed order.
[[nodiscard]] const std::vector<BuiltInIntrusionSource>& BuiltInIntrusionSources();
// The built-in source with `id`, or nullptr.
[[nodiscard]] const BuiltInIntrusionSource* FindBuiltInIntrusionSource(std::string_view id);

// The current ET Open archive address, and whether `url` is one it replaced.
[[nodiscard]] std::string_view CurrentETOpenURL();
[[nodiscard]] bool IsLegacyETOpenURL(std::string_view url);

}  // namespace corvane::config::detail
