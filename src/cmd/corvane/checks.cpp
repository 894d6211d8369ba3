/*
 * Turns start-up settings into either a value to use or a refusal, with no state kept between
 * calls. Address checks build on one splitter: the gateway check runs the explicit-address check
 * on both listeners and only then compares their hosts. A password file passes the lstat-based
 * type and mode check before the bounded read touches its content. Inside each function the first
 * failing rule decides the message, so reordering the tests changes what an operator sees.
 */
#include "cmd/corvane/checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/netaddr/hostport.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "cmd/corvane/options.h"

namespace corvane::corvane {
namespace {

// Counts raw bytes, line endings included: a 4096-character password followed by a newline is 4097
// bytes and is refused.
constexpr size_t kMaxPasswordFileBytes = 4096;

// Zero-padded to three digits, so 0644 gives "644" and 0040 gives "040".
std::string Octal3(unsigned mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03o", mode);
  return buf;
}

// Reads at most `limit` + 1 bytes, without following a final symbolic link.
std::expected<std::string, base::Error> ReadBounded(const std::string& path, size_t limit) {
  // The caller's lstat and this open are separate lookups of the path, so O_NOFOLLOW still refuses
  // a link that was put there in between. O_CLOEXEC keeps the descriptor out of programs started
  // by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::unexpected(base::Error(base::Sprintf("open %s: %s", path, std::strerror(errno))));
  std::string data;
  char chunk[1024];
  // Continues at exactly `limit` bytes, because one more read is needed to tell a full file from
  // an oversized one. That read may bring in a whole chunk, so callers must compare the size
  // themselves.
  while (data.size() <= limit) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::Error(base::Sprintf("read %s: %s", path, std::strerror(err))));
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

// " [::1]:9000 " yields host "::1" and port "9000". The port stays text here; whether it is a
// number in range is for the caller to decide.
std::expected<ListenParts, base::Error> SplitListenAddress(std::string_view address) {
  auto hp = netaddr::SplitHostPort(base::TrimSpace(address));
  if (!hp) return std::unexpected(hp.error());
  return ListenParts{std::string(netaddr::TrimBrackets(hp->host)),
                     std::string(base::TrimSpace(hp->port))};
}

// Answers false for whatever it can't split or parse, so a malformed address is treated as not
// loopback.
bool IsLoopbackListenAddress(std::string_view address) {
  auto hp = netaddr::SplitHostPort(address);
  if (!hp) return false;
  // Exact, case-sensitive match: "LOCALHOST" falls through to address parsing and is rejected.
  if (hp->host == "localhost") return true;
  auto addr = netaddr::ParseAddr(hp->host);
  return addr && addr->Unmap().IsLoopback();
}

base::Status ValidateExplicitManagementListenAddress(std::string_view label,
                                                     std::string_view address) {
  auto parts = SplitListenAddress(address);
  if (!parts)
    return std::unexpected(base::Errorf("%s must be host:port: %s", label, parts.error().Text()));
  if (parts->host.empty()) {
    return std::unexpected(
        base::Errorf("%s must bind an explicit host, not all interfaces", label));
  }
  // A host name such as gw.lan doesn't parse as an address and passes; this rule applies to
  // literals like 0.0.0.0.
  if (auto addr = netaddr::ParseAddr(parts->host); addr && addr->IsUnspecified()) {
    return std::unexpected(base::Errorf("%s must not bind an unspecified address", label));
  }
  auto port = base::ParseInt(parts->port);
  if (!port) return std::unexpected(base::Errorf("%s port %q is invalid", label, parts->port));
  // Port 0 would let the kernel pick a port, so the range starts at 1. A service name such as
  // "https" has already failed the parse above.
  if (*port < 1 || *port > 65535) {
    return std::unexpected(
        base::Errorf("%s port %q is outside the valid TCP port range", label, parts->port));
  }
  return {};
}

// Both empty means the gateway is off and is accepted. HTTPS may stand alone, but a redirect needs
// an HTTPS listener to point to.
base::Status ValidateNativeManagementGatewayConfig(std::string_view https,
                                                   std::string_view redirect) {
  https = base::TrimSpace(https);
  redirect = base::TrimSpace(redirect);
  if (https.empty()) {
    if (redirect.empty()) return {};
    return std::unexpected(
        base::Error("-management-http-redirect-listen requires -management-https-listen"));
  }
  if (auto ok = ValidateExplicitManagementListenAddress("management HTTPS listen", https); !ok)
    return ok;
  if (redirect.empty()) return {};
  if (auto ok =
          ValidateExplicitManagementListenAddress("management HTTP redirect listen", redirect);
      !ok)
    return ok;
  // Dereferencing without a check relies on both addresses having passed validation above, which
  // uses the same splitter. Keep these lines after those calls.
  const std::string https_host = SplitListenAddress(https)->host;
  const std::string redirect_host = SplitListenAddress(redirect)->host;
  // Compares the host text without regard to case, so gw.lan matches GW.LAN. Ports are left out,
  // since the two listeners normally differ there.
  if (!base::EqualFold(https_host, redirect_host)) {
    return std::unexpected(base::Errorf("management HTTP redirect host %q must match HTTPS host %q",
                                        redirect_host, https_host));
  }
  return {};
}

// With recovery off, the other arguments are ignored. With it on, one conflict is reported per
// call, in the order tested.
base::Status ValidateRecoveryModeConfig(bool recovery, bool allow_remote, bool network_apply,
                                        bool host_terminal, std::string_view listen) {
  if (!recovery) return {};
  if (allow_remote) {
    return std::unexpected(
        base::Error("-recovery-mode requires local-only management; remove -allow-remote-api"));
  }
  if (network_apply)
    return std::unexpected(base::Error("-recovery-mode cannot be combined with -network-apply"));
  if (host_terminal)
    return std::unexpected(base::Error("-recovery-mode cannot be combined with -host-terminal"));
  if (!IsLoopbackListenAddress(listen)) {
    return std::unexpected(base::Error("-recovery-mode requires a loopback -listen address"));
  }
  return {};
}

base::Status ValidateRegularCredentialFile(std::string_view label, const std::string& path,
                                           bool must_be_private) {
  struct stat st {};
  // lstat describes the link itself; stat would describe its target and the symlink test below
  // could never match.
  if (::lstat(path.c_str(), &st) != 0) {
    const base::Error cause(base::Sprintf("lstat %s: %s", path, std::strerror(errno)));
    return std::unexpected(base::Errorf("inspect %s: %w", label, cause));
  }
  if (S_ISLNK(st.st_mode))
    return std::unexpected(base::Errorf("%s %q must not be a symlink", label, path));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(base::Errorf("%s %q is a directory", label, path));
  // Catches what is left, such as devices, sockets and FIFOs; opening a FIFO for reading can block
  // until a writer appears.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(base::Errorf("%s %q is not a regular file", label, path));
  // Drops the file type and the setuid, setgid and sticky bits, leaving the nine permission bits.
  const unsigned perm = st.st_mode & 0777;
  // One group or other bit is enough to refuse: 0640 & 0077 is 0040, while 0600 and 0400 give
  // zero.
  if (must_be_private && (perm & 0077) != 0) {
    return std::unexpected(base::Errorf("%s %q must be private; mode %s grants group/other access",
                                        label, path, Octal3(perm)));
  }
  return {};
}

// A password given directly is returned unchanged, spaces included. With neither source set the
// result is an empty password, not an error; ValidateHTTPAuthConfig decides whether that is
// acceptable.
std::expected<std::string, base::Error> ResolveHTTPAuthPassword(const std::string& password,
                                                                std::string_view file) {
  const std::string path(base::TrimSpace(file));
  if (!password.empty() && !path.empty()) {
    return std::unexpected(
        base::Error("set either -auth-password or -auth-password-file, not both"));
  }
  if (!password.empty() || path.empty()) return password;
  if (auto ok = ValidateRegularCredentialFile("auth password file", path, true); !ok) {
    return std::unexpected(ok.error());
  }
  auto data = ReadBounded(path, kMaxPasswordFileBytes);
  if (!data) return std::unexpected(base::Errorf("read auth password file: %w", data.error()));
  // Must precede the trimming below, which could otherwise bring an oversized read back under the
  // limit.
  if (data->size() > kMaxPasswordFileBytes) {
    return std::unexpected(
        base::Errorf("auth password file exceeds %d bytes", kMaxPasswordFileBytes));
  }
  // Strips the whole run of trailing CR and LF but no other whitespace: "pass word \r\n\r\n"
  // becomes "pass word ".
  std::string secret = std::move(*data);
  while (!secret.empty() && (secret.back() == '\r' || secret.back() == '\n')) secret.pop_back();
  // Without this, a file holding just a newline would look the same as no password configured.
  if (secret.empty()) return std::unexpected(base::Error("auth password file is empty"));
  return secret;
}

// Checks presence and pairing; the files behind cert and key are inspected by
// ValidateTLSCredentialFiles. Success can carry an empty user and password when remote access is
// off, so callers must not read success as credentials being set.
std::expected<BasicCredentials, base::Error> ValidateHTTPAuthConfig(bool allow_remote,
                                                                    std::string_view user,
                                                                    const std::string& password,
                                                                    std::string_view cert,
                                                                    std::string_view key) {
  const std::string trimmed_user(base::TrimSpace(user));
  const bool has_cert = !base::TrimSpace(cert).empty();
  const bool has_key = !base::TrimSpace(key).empty();
  // Runs before the pairing rules so that a remote set-up gets the message naming the options it
  // needs.
  if (allow_remote) {
    if (trimmed_user.empty() || password.empty()) {
      return std::unexpected(base::Error(
          "-allow-remote-api requires -auth-user and -auth-password/-auth-password-file or "
          "VANTEL_ROUTER_AUTH_USER/VANTEL_ROUTER_AUTH_PASSWORD/VANTEL_ROUTER_AUTH_PASSWORD_FILE"));
    }
    if (!has_cert || !has_key) {
      return std::unexpected(
          base::Error("-allow-remote-api requires -tls-cert and -tls-key or "
                      "VANTEL_ROUTER_TLS_CERT/VANTEL_ROUTER_TLS_KEY"));
    }
  }
  // Equal emptiness passes: both set or both absent. The user is judged after trimming, the
  // password as given, so a password of one space counts as set.
  if (trimmed_user.empty() != password.empty()) {
    return std::unexpected(
        base::Error("auth-user and auth-password/auth-password-file must be set together"));
  }
  if (has_cert != has_key)
    return std::unexpected(base::Error("tls-cert and tls-key must be set together"));
  return BasicCredentials{trimmed_user, password};
}

base::Status ValidateTLSCredentialFiles(const std::string& cert, const std::string& key) {
  if (cert.empty() && key.empty()) return {};
  if (cert.empty() || key.empty())
    return std::unexpected(base::Error("tls-cert and tls-key must be set together"));
  // The certificate may be readable by others, the private key may not; the last argument carries
  // that difference.
  if (auto ok = ValidateRegularCredentialFile("TLS certificate file", cert, false); !ok) return ok;
  return ValidateRegularCredentialFile("TLS private key file", key, true);
}

// The platform is tested first, so root on another system is still told that Linux is required.
base::Status ValidateNetworkApplyRuntime(std::string_view system, uint32_t uid) {
  if (system != "linux")
    return std::unexpected(
        base::Errorf("-network-apply is only supported on Linux, not %s", system));
  if (uid != 0) return std::unexpected(base::Error("-network-apply must run as root"));
  return {};
}

std::expected<terminal::Policy, base::Error> ResolveHostTerminalPolicy(
    std::string_view allowed_cwds, int64_t max_sessions, std::chrono::nanoseconds idle_timeout,
    std::chrono::nanoseconds max_lifetime) {
  std::vector<std::string> dirs = SplitCSV(allowed_cwds);
  // Tests the split list rather than the raw string, because input like " , ," is not empty yet
  // names no directory.
  if (dirs.empty())
    return std::unexpected(base::Error("host terminal allowed cwd list must not be empty"));
  terminal::Policy policy;
  policy.max_running_sessions = max_sessions;
  policy.idle_timeout = idle_timeout;
  policy.max_lifetime = max_lifetime;
  policy.allowed_cwds = std::move(dirs);
  // Limits and paths are not checked in this function; a negative session count or a relative
  // directory is refused by NormalizePolicy, whose error is passed on.
  return terminal::NormalizePolicy(policy);
}

}  // namespace corvane::corvane
