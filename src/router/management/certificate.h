// The native management gateway's private certificate authority and its leaf certificate:
// kept in the TLS state directory, reused while they are sound and cover the gateway's
// hosts, made anew otherwise (OpenSSL). Serving them and trusting the CA are left to the
// listeners and the operator.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "router/management/gateway_status.h"

namespace corvane::management {

inline constexpr std::string_view kDefaultTLSStateDir = "/var/lib/vantel-router/management-tls";
inline constexpr std::string_view kDefaultCertificateName = "Vantel Management Gateway";
inline constexpr std::string_view kCACertFile = "vantel-management-ca.crt";
inline constexpr std::string_view kCAKeyFile = "vantel-management-ca.key";
inline constexpr std::string_view kCertFile = "vantel-management.crt";
inline constexpr std::string_view kKeyFile = "vantel-management.key";

// Fills the span with random bytes, or fails.
using RandomSource = std::function<base::Status(std::span<unsigned char>)>;

// The system's cryptographic random source.
[[nodiscard]] base::Status SystemRandom(std::span<unsigned char> out);

struct CertificateOptions {
  std::string state_dir;              // trimmed; empty: kDefaultTLSStateDir
  std::vector<std::string> hosts;     // NormalizeCertificateHosts
  std::string name;                   // trimmed; empty: kDefaultCertificateName
  std::function<base::Time()> clock;  // empty: the system clock
  RandomSource random;                // keys and serial numbers; empty: SystemRandom
};

// Makes sure the state directory (mode 0700) holds a CA with more than 30 days left and a
// leaf for every host with more than 30 days left, each with its matching key, and writes
// only what it had to make; a new CA always brings a new leaf. Files that cannot be loaded
// or do not fit are replaced, never reported. The record's times are the leaf's, in whole
// seconds. Errors (the record then empty): NormalizeCertificateHosts' before anything is
// touched, then "create management TLS state directory: %w", "chmod management TLS state
// directory: %w", "generate management CA key: %w", "create management CA certificate:
// %w", "generate management TLS key: %w", "create management TLS certificate: %w",
// "generate certificate serial: %w", "encode EC private key: %w", the parse errors of what
// was just made and WriteManagedFile's. Files written before a failure stay. Holds no lock;
// one call at a time per directory.
[[nodiscard]] std::expected<GatewayCertificate, base::Error> EnsureCertificate(
    CertificateOptions options);

// Replaces `path` with `data` at `mode`: a temporary ".<name>.tmp-<random>" in the same
// directory (made with its parents, mode 0700), written, given the mode, closed, renamed
// onto the path, and the path given the mode again. The temporary is removed on every way
// out. Errors "create %s: %w" (the directory), "create temporary %s: %w", "write temporary
// %s: %w", "chmod temporary %s: %w", "close temporary %s: %w", "replace %s: %w",
// "chmod %s: %w" (the target path).
[[nodiscard]] base::Status WriteManagedFile(const std::string& path, std::string_view data,
                                            unsigned mode);

}  // namespace corvane::management
