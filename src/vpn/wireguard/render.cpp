/*
 * Turns the enabled WireGuard interfaces of a configuration into wg-quick texts held in memory.
 * Render normalises and hands over to RenderNormalized, which calls RenderInterface per enabled
 * interface and gives up on the first error. Within an interface, checking comes before writing:
 * CheckInterface runs before the [Interface] section and CheckPeer before each WritePeer. Strings
 * are written without escaping, so a new string field in the text needs a check of its own, or
 * ConfigComment if it goes into a comment.
 */
#include "vpn/wireguard/render.h"

#include <string>
#include <utility>
#include <vector>

#include "base/charset.h"
#include "base/format.h"
#include "base/space.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"
#include "host/linuxid/interface_name.h"

namespace corvane::wireguard {
namespace {

// The separator goes before each item but the first, so {"a", "b"} with ", " gives "a, b" and an
// empty list gives an empty string.
std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

// Names the interface and, when given, the peer in front of the field.
class Subject {
 public:
  // Keeps a reference and a pointer, not copies, so it must not outlive the interface or peer. A
  // null peer means that the message names the interface alone.
  Subject(const config::WireGuardInterface& iface, const config::WireGuardPeer* peer)
      : iface_(iface), peer_(peer) {}

  [[nodiscard]] base::Status CheckLine(std::string_view field, std::string_view value) const {
    if (!base::ContainsControlCharacter(value)) return {};
    return std::unexpected(
        base::Error(Prefix() + " " + std::string(field) + " must not contain control characters"));
  }

  // Stops at the first bad item and names its place counted from 0, as in "addresses[1]" for the
  // second.
  [[nodiscard]] base::Status CheckLines(std::string_view field,
                                        const std::vector<std::string>& values) const {
    for (size_t i = 0; i < values.size(); ++i) {
      auto checked = CheckLine(base::Sprintf("%s[%d]", field, i), values[i]);
      if (!checked) return checked;
    }
    return {};
  }

  [[nodiscard]] std::string Prefix() const {
    std::string out = base::Sprintf("WireGuard interface %q", iface_.id);
    if (peer_ != nullptr) out += base::Sprintf(" peer %q", peer_->id);
    return out;
  }

 private:
  const config::WireGuardInterface& iface_;
  const config::WireGuardPeer* peer_;
};

// Covers the strings of the [Interface] section and the name used in the path. The interface's
// endpoint is not among them, as it is passed on in the result but not written into the text.
base::Status CheckInterface(const config::WireGuardInterface& iface) {
  const Subject subject(iface, nullptr);
  // The name becomes the file name inside the configuration directory.
  if (auto valid = linuxid::ValidateInterfaceName(iface.name); !valid) {
    return std::unexpected(base::Error(subject.Prefix() + " name " + valid.error().Text()));
  }
  if (auto ok = subject.CheckLine("private_key", iface.private_key); !ok) return ok;
  return subject.CheckLines("addresses", iface.addresses);
}

// These are the strings WritePeer copies verbatim; keep the two in step. The peer's id and name
// are absent because PeerLabel puts them on one line instead of refusing them.
base::Status CheckPeer(const config::WireGuardInterface& iface, const config::WireGuardPeer& peer) {
  const Subject subject(iface, &peer);
  if (auto ok = subject.CheckLine("public_key", peer.public_key); !ok) return ok;
  if (auto ok = subject.CheckLine("preshared_key", peer.preshared_key); !ok) return ok;
  if (auto ok = subject.CheckLines("allowed_ips", peer.allowed_ips); !ok) return ok;
  return subject.CheckLine("endpoint", peer.endpoint);
}

// Without the collapsing, a line break in an id or name would end the comment, and the rest would
// be read as configuration.
std::string PeerLabel(const config::WireGuardPeer& peer) {
  if (peer.name.empty()) return ConfigComment(peer.id);
  return ConfigComment(peer.id + " " + peer.name);
}

// Expects a peer that CheckPeer has passed. The leading empty line parts the section from the one
// before, and unset optional values leave their line out, a keepalive of 0 included.
void WritePeer(const config::WireGuardPeer& peer, std::string& out) {
  base::AppendLine(out, "");
  base::AppendLine(out, "# peer " + PeerLabel(peer));
  base::AppendLine(out, "[Peer]");
  base::AppendLine(out, "PublicKey = " + peer.public_key);
  if (!peer.preshared_key.empty()) base::AppendLine(out, "PresharedKey = " + peer.preshared_key);
  if (!peer.allowed_ips.empty())
    base::AppendLine(out, "AllowedIPs = " + Join(peer.allowed_ips, ", "));
  if (!peer.endpoint.empty()) base::AppendLine(out, "Endpoint = " + peer.endpoint);
  if (peer.persistent_keepalive > 0) {
    base::AppendLine(out, base::Sprintf("PersistentKeepalive = %d", peer.persistent_keepalive));
  }
}

std::expected<InterfaceConfig, base::Error> RenderInterface(
    const config::WireGuardInterface& iface) {
  // Must come before config_path is built, since a name containing a slash would lead to another
  // directory.
  if (auto ok = CheckInterface(iface); !ok) return std::unexpected(ok.error());
  InterfaceConfig out;
  out.id = iface.id;
  out.name = iface.name;
  out.mode = iface.mode;
  out.config_path = std::string(kConfigDir) + "/" + iface.name + ".conf";
  out.listen_port = iface.listen_port;
  out.endpoint = iface.endpoint;
  out.addresses = iface.addresses;
  // An alias for the text inside the result, so the lines appended here and by WritePeer need no
  // copying at the end.
  std::string& text = out.config;
  base::AppendLine(text, "[Interface]");
  base::AppendLine(text, "PrivateKey = " + iface.private_key);
  if (iface.listen_port > 0)
    base::AppendLine(text, base::Sprintf("ListenPort = %d", iface.listen_port));
  if (!iface.addresses.empty()) base::AppendLine(text, "Address = " + Join(iface.addresses, ", "));
  if (iface.mtu > 0) base::AppendLine(text, base::Sprintf("MTU = %d", iface.mtu));
  // With this setting wg-quick does not write the running state back over the file when the
  // interface goes down.
  base::AppendLine(text, "SaveConfig = false");
  for (const config::WireGuardPeer& peer : iface.peers) {
    // Skipping comes before the check, so a bad value in a disabled peer does not fail the render.
    // peer_count likewise counts only the peers written.
    if (!peer.enabled) continue;
    if (auto ok = CheckPeer(iface, peer); !ok) return std::unexpected(ok.error());
    WritePeer(peer, text);
    ++out.peer_count;
  }
  return out;
}

}  // namespace

std::expected<ConfigSet, base::Error> Render(const config::Config& config) {
  return RenderNormalized(config::Normalize(config));
}

std::expected<ConfigSet, base::Error> RenderNormalized(const config::Config& normalized) {
  ConfigSet set;
  set.config_dir = kConfigDir;
  for (const config::WireGuardInterface& iface : normalized.vpn.wireguard.interfaces) {
    if (!iface.enabled) continue;
    auto rendered = RenderInterface(iface);
    // Interfaces rendered so far are dropped along with the local set, so the caller gets the
    // error alone.
    if (!rendered) return std::unexpected(rendered.error());
    set.interfaces.push_back(std::move(*rendered));
  }
  // Stays false when no interface is enabled, which is a valid result and not an error.
  set.enabled = !set.interfaces.empty();
  return set;
}

// Carriage return and line feed are white space, so collapsing the runs removes them too.
std::string ConfigComment(std::string_view text) { return base::CollapseSpace(text); }

}  // namespace corvane::wireguard
