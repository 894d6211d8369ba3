// Putting stored secrets back into a posted configuration. A client reads every secret as
// "[redacted]" (config_secrets.h) and may post that configuration back: each marker is then
// replaced by the secret stored for the same object, found by its identity (an id, or the
// fields that name the secret's object, per kind). A marker that nothing can replace fails
// the request. Pure functions apart from ResolveConfigSecrets, which reads the stored
// configuration once through its loader; none takes a lock or keeps state.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::api {

// "redacted secret could not be resolved"; ResolveConfigSecrets wraps it with what to do.
extern const base::Error kErrRedactedSecretUnresolved;

// The stored configuration and whether one is stored (the service's GetConfig).
using StoredConfigLoader = std::function<
    std::expected<std::pair<std::shared_ptr<const config::Config>, bool>, base::Error>()>;

// The posted configuration normalised, with the dynamic DNS credentials its provider kinds
// do not use cleared, and every marker replaced by the stored secret of the same object.
// The store is read only when a marker remains after clearing; its error is returned as it
// is. A marker that remains after restoring gives kErrRedactedSecretUnresolved wrapped as
// "...: submit full secret values or keep existing secret-bearing identifiers unchanged".
// The result is normal (clearing a credential keeps a document normal), so the service's
// normalized entries take it as it is.
[[nodiscard]] std::expected<config::Config, base::Error> ResolveConfigSecrets(
    config::Config posted, const StoredConfigLoader& load_stored);

// By the normalised provider kind: "duckdns" clears username, password and zone id;
// "cloudflare" username and password; "noip" token and zone id. Other kinds are kept.
[[nodiscard]] config::Config ClearIrrelevantDynamicDNSRequestSecrets(config::Config config);

// Each marker of the secret table in `posted` replaced by the stored value when the stored
// object is found, its further identity holds and the stored value is not empty; every
// other field stays as posted. RestoreProductOrganConfigSecrets does the Wi-Fi, cellular,
// high-availability, OpenVPN and IPsec fields only (by id).
[[nodiscard]] config::Config RestoreConfigSecrets(config::Config posted,
                                                  const config::Config& stored);
[[nodiscard]] config::Config RestoreProductOrganConfigSecrets(config::Config posted,
                                                              const config::Config& stored);

// Both trimmed of Unicode white space and then byte-equal; EqualFoldTrimmed ignores letter
// case (Unicode simple folding).
[[nodiscard]] bool EqualTrimmed(std::string_view a, std::string_view b);
[[nodiscard]] bool EqualFoldTrimmed(std::string_view a, std::string_view b);

}  // namespace corvane::api
