/*
 * Validates a list of device identities in one pass, appending messages to a shared Result instead
 * of stopping at the first problem. For each identity it checks the plain fields, then turns the
 * bindings into signal keys through ValidateDeviceIdentityBinding, and last applies the policy
 * conditions, which need the trust answer from the bindings. Claims lives for the whole pass, so
 * list order decides which identity owns a signal.
 */
#include "router/validate/network/devices.h"

#include <string>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/mac.h"
#include "base/text.h"
#include "router/validate/addresses.h"
#include "router/validate/detail/field.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxDescriptionBytes = 512;
constexpr size_t kMaxNotesBytes = 2048;
constexpr size_t kMaxTagBytes = 64;
constexpr size_t kMaxClientIDBytes = 256;

// Identity ids seen so far, and each signal key to the id of the identity that claimed it.
struct Claims {
  // Holds only ids that passed ValidateID; a malformed id is never inserted.
  IdSet ids;
  // The first claimant stays: emplace leaves an existing entry alone.
  IdMap<std::string> signals;
};

// Removes the outer dots and keeps inner ones: "..a.b." gives "a.b", and "..." gives an empty
// view. The result points into the caller's text and must not outlive it.
std::string_view StripDots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// The limit counts bytes. Bytes from 0x80 up are accepted, so UTF-8 text passes.
bool PrintableClientID(std::string_view value) {
  if (value.size() > kMaxClientIDBytes) return false;
  for (char c : value) {
    // A plain char may be signed; without the cast, bytes from 0x80 up would turn negative and be
    // refused as below 32.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return false;
  }
  return true;
}

std::optional<std::string> UsableAddress(std::string_view value, bool want_v4) {
  auto addr = netaddr::ParseAddr(value);
  if (!addr.has_value() || addr->Is4() != want_v4 || !UsableUnicastAddress(*addr)) {
    return std::nullopt;
  }
  return addr->String();
}

// The normal form of a value of `type`, or nothing after appending its message.
std::optional<std::string> NormalValue(std::string_view path, const IdSet& static_lease_keys,
                                       const config::DeviceIdentityBinding& binding,
                                       std::string_view value, Result& result) {
  const std::string_view type = binding.type;
  if (type == "mac") {
    auto mac = netaddr::ParseMAC(value);
    if (mac.has_value()) return netaddr::FormatMAC(*mac);
    result.AddErrorFragment(path, ".value must be a valid MAC address");
  } else if (type == "ipv4" || type == "ipv6") {
    if (auto addr = UsableAddress(value, type == "ipv4")) return addr;
    result.AddErrorFragment(path, type == "ipv4" ? ".value must be a usable IPv4 address"
                                                 : ".value must be a usable IPv6 address");
  } else if (type == "hostname") {
    // The dots go before the check, so ".Laptop.LAN." is judged and returned as "laptop.lan".
    std::string name = base::AsciiLower(StripDots(value));
    if (result.Check(std::string(path) + ".value", ValidateHostname(name))) return name;
  } else if (type == "client_id") {
    // ToLower, unlike the AsciiLower used for host names, also folds letters beyond ASCII.
    if (PrintableClientID(value)) return base::ToLower(value);
    result.AddErrorFragment(path, ".value must be 256 printable characters or fewer");
  } else if (type == "static_lease") {
    const std::string_view network_id = base::TrimSpace(binding.network_id);
    if (network_id.empty()) {
      result.AddErrorFragment(path, ".network_id is required for static_lease bindings");
    } else if (static_lease_keys.contains(std::string(network_id) + "|" + std::string(value))) {
      // A lease id is matched and returned without folding case, because it has to equal the
      // configured id exactly.
      return std::string(value);
    } else {
      result.AddErrorMessage(base::Sprintf(
          "%s.value must reference a configured static lease id on network %s", path, network_id));
    }
  }
  // An unlisted type also ends here, without a message; CheckBindings has reported it before
  // calling.
  return std::nullopt;
}

void CheckIdentityFields(std::string_view path, const config::DeviceIdentity& device,
                         Claims& claims, Result& result) {
  // The order gives each id at most one message: blank, else malformed, else repeated. The insert
  // runs only when ValidateID passed, so two equal malformed ids are not called duplicates too.
  if (base::TrimSpace(device.id).empty()) {
    result.AddErrorFragment(path, ".id is required");
  } else if (result.Check(std::string(path) + ".id", ValidateID(device.id)) &&
             !claims.ids.insert(device.id).second) {
    result.AddErrorMessage(base::Sprintf("duplicate device identity id %q", device.id));
  }
  if (device.name.size() > kMaxNameBytes) {
    result.AddErrorFragment(path, ".name must be 128 characters or fewer");
  }
  if (device.description.size() > kMaxDescriptionBytes) {
    result.AddErrorFragment(path, ".description must be 512 characters or fewer");
  }
  if (device.notes.size() > kMaxNotesBytes) {
    result.AddErrorFragment(path, ".notes must be 2048 characters or fewer");
  }
  const std::string tags_path = std::string(path) + ".tags";
  // Repeated tags are accepted; only blank and overlong ones are reported.
  for (size_t j = 0; j < device.tags.size(); ++j) {
    const std::string& tag = device.tags[j];
    if (base::TrimSpace(tag).empty()) {
      result.AddErrorFragment(IndexPath(tags_path, j), " is required");
    } else if (tag.size() > kMaxTagBytes) {
      result.AddErrorFragment(IndexPath(tags_path, j), " must be 64 characters or fewer");
    }
  }
}

// Checks the bindings of one identity; returns whether one of them is trusted.
bool CheckBindings(std::string_view path, const config::DeviceIdentity& device,
                   const IdSet& network_ids, const IdSet& static_lease_keys, Claims& claims,
                   Result& result) {
  bool trusted = false;
  IdSet own_signals;
  const std::string list_path = std::string(path) + ".bindings";
  for (size_t j = 0; j < device.bindings.size(); ++j) {
    const config::DeviceIdentityBinding& binding = device.bindings[j];
    const std::string binding_path = IndexPath(list_path, j);
    // The field paths formatted only for a message: an identity can have many bindings.
    if (!detail::CheckField(
            binding_path, ".type",
            OneOf(binding.type, {"mac", "client_id", "hostname", "ipv4", "ipv6", "static_lease"}),
            result)) {
      // Without a known type there is no rule for the value, so the rest is skipped. This comes
      // before the trust test, so such a binding never makes the identity trusted.
      continue;
    }
    // A bad trust or an unknown network does not end the binding; the value is still checked, so
    // all its errors show in one run.
    detail::CheckField(binding_path, ".trust", OneOf(binding.trust, {"trusted", "hint"}), result);
    // Set before the value is checked: a trusted binding with a refused value still counts, which
    // spares the identity a second error about policy use.
    if (binding.trust == "trusted") trusted = true;
    if (!binding.network_id.empty() && !network_ids.contains(binding.network_id)) {
      result.AddErrorFragment(binding_path, ".network_id must reference a configured network id");
    }
    auto key = ValidateDeviceIdentityBinding(binding_path, static_lease_keys, binding, result);
    if (!key.has_value()) continue;
    auto claimed = claims.signals.find(*key);
    // The own signals are tested first. By then an earlier binding has claimed the key or been
    // reported for it, so a repeat draws only the duplicate message.
    if (own_signals.contains(*key)) {
      result.AddErrorFragment(binding_path, " duplicates another binding in this identity");
    } else if (claimed != claims.signals.end() && claimed->second != device.id) {
      result.AddErrorMessage(
          base::Sprintf("%s conflicts with device identity %q for the same trusted signal",
                        binding_path, claimed->second));
    } else if (!device.id.empty()) {
      // An empty id claims nothing, as a later conflict message would have no identity to name.
      // Trust plays no part: a hint claims its signal too.
      claims.signals.emplace(*key, device.id);
    }
    // Moved last, since the branches above still read the key. It is recorded after a conflict as
    // well.
    own_signals.insert(*std::move(key));
  }
  return trusted;
}

}  // namespace

void ValidateDeviceIdentities(const std::vector<config::DeviceIdentity>& devices,
                              const IdSet& network_ids, const IdSet& static_lease_keys,
                              Result& result) {
  Claims claims;
  for (size_t i = 0; i < devices.size(); ++i) {
    const config::DeviceIdentity& device = devices[i];
    const std::string path = IndexPath("devices", i);
    CheckIdentityFields(path, device, claims, result);
    if (device.bindings.empty()) {
      result.AddErrorFragment(path, ".bindings requires at least one binding");
    }
    // Runs for an empty list too and then returns false, so an eligible identity without bindings
    // is also told that it needs a trusted one.
    const bool trusted =
        CheckBindings(path, device, network_ids, static_lease_keys, claims, result);
    if (device.policy_eligible && !device.confirmed) {
      result.AddErrorFragment(path, ".policy_eligible requires confirmed to be true");
    }
    if (device.policy_eligible && !trusted) {
      result.AddErrorFragment(path, ".policy_eligible requires at least one trusted binding");
    }
  }
}

std::optional<std::string> ValidateDeviceIdentityBinding(
    std::string_view binding_path, const IdSet& static_lease_keys,
    const config::DeviceIdentityBinding& binding, Result& result) {
  const std::string_view value = base::TrimSpace(binding.value);
  if (value.empty()) {
    result.AddErrorFragment(binding_path, ".value is required");
    return std::nullopt;
  }
  auto normal = NormalValue(binding_path, static_lease_keys, binding, value, result);
  if (!normal.has_value()) return std::nullopt;
  // The network is part of the key, so one MAC address on two networks makes two signals. An empty
  // network leaves its place empty, as in "hostname||laptop.lan".
  return binding.type + "|" + std::string(base::TrimSpace(binding.network_id)) + "|" + *normal;
}

}  // namespace corvane::validate
