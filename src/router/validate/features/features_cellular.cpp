/*
 * Checks modems first and profiles second, because profiles refer to modems by id. The modem loop
 * fills a set of usable ids, and the profile loop looks up modem_id in it; network ids are looked
 * up in the role map passed in. An error never ends a loop, so the user sees the problems of each
 * entry together.
 */
#include "router/validate/features/features_cellular.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "router/validate/features/detail/feature_checks.h"
#include "router/validate/features/features.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

using detail::CheckOptionalWord;
using detail::InRange;

// Length is counted in bytes and digits must be ASCII. Four Arabic-Indic digits take 8 bytes, pass
// the length test and fail the digit test.
bool IsSIMPIN(std::string_view pin) {
  return pin.size() >= 4 && pin.size() <= 8 &&
         std::all_of(pin.begin(), pin.end(), base::IsAsciiDigit);
}

void CheckModem(const std::string& path, const config::CellularModemConfig& modem, Result& result) {
  // The interface is optional, so the name rules apply just to a name that was given; "lo" is then
  // refused.
  if (!modem.interface.empty()) {
    result.Check(path + ".interface", ValidateInterfaceName(modem.interface));
  }
  CheckOptionalWord(path, ".backend", modem.backend,
                    {"modemmanager", "networkmanager", "manual", "unmanaged"}, result);
  CheckOptionalWord(path, ".access_technology", modem.access_technology,
                    {"unknown", "gsm", "umts", "lte", "nr5g", "5g", "cdma", "evdo"}, result);
  CheckOptionalWord(path, ".registration", modem.registration,
                    {"unknown", "idle", "searching", "registered", "roaming", "denied"}, result);
  CheckOptionalWord(path, ".session_state", modem.session_state,
                    {"unknown", "disconnected", "connecting", "connected", "failed"}, result);
  // The guard keeps the field optional: the word test itself reports an empty text as required.
  if (!modem.capability_state.empty()) {
    result.Check(path + ".capability_state", ValidateCapabilityStateWord(modem.capability_state));
  }
}

// An empty modem_id, network_id or apn is an error when the profile is enabled and fine in a
// draft. A reference that is filled in must resolve in either case, so a draft cannot name an
// unknown modem.
void CheckProfile(const std::string& path, const config::CellularProfile& profile,
                  const IdSet& modems, const IdMap<std::string>& network_roles, Result& result) {
  if (!profile.modem_id.empty() && !modems.contains(profile.modem_id)) {
    result.AddErrorFragment(path, ".modem_id must reference a configured cellular modem");
  }
  if (profile.modem_id.empty() && profile.enabled) {
    result.AddErrorFragment(path, ".modem_id is required when enabled");
  }
  if (!profile.network_id.empty()) {
    result.Check(path + ".network_id", ValidateWANNetwork(profile.network_id, network_roles));
  }
  if (profile.network_id.empty() && profile.enabled) {
    result.AddErrorFragment(path, ".network_id is required when enabled");
  }
  if (profile.apn.empty() && profile.enabled) {
    result.AddErrorFragment(path, ".apn is required when enabled");
  }
  // The size is in bytes: fifty characters of four bytes make 200 and fail.
  if (profile.apn.size() > 128)
    result.AddErrorFragment(path, ".apn must be 128 characters or fewer");
  CheckOptionalWord(path, ".ip_type", profile.ip_type, {"ipv4", "ipv6", "ipv4v6"}, result);
  CheckOptionalWord(path, ".auth_type", profile.auth_type, {"none", "pap", "chap", "pap_chap"},
                    result);
  // The message states the rule and leaves out the value, so the PIN does not reach the output.
  if (!profile.sim_pin.empty() && !IsSIMPIN(profile.sim_pin)) {
    result.AddErrorFragment(path, ".sim_pin must be 4 to 8 digits");
  }
  CheckOptionalWord(path, ".roaming_policy", profile.roaming_policy, {"deny", "allow", "home_only"},
                    result);
  CheckOptionalWord(path, ".metered_policy", profile.metered_policy,
                    {"metered", "unmetered", "avoid"}, result);
  // 0 means not set and is skipped. Other values go through the inclusive range, so 576 passes
  // while 575 and -1 fail.
  if (profile.mtu != 0 && !InRange(profile.mtu, 576, 9000)) {
    result.AddErrorFragment(path, ".mtu must be between 576 and 9000");
  }
}

}  // namespace

void ValidateCellular(const IdMap<std::string>& network_roles,
                      const config::CellularConfig& cellular, Result& result) {
  // Must be complete before the profile loop starts. An id that fails its tests stays out, so a
  // profile naming "m 2" gets a reference error as well.
  IdSet modems;
  for (size_t i = 0; i < cellular.modems.size(); ++i) {
    const std::string path = IndexPath("access.cellular.modems", i);
    detail::CheckElementID(path, cellular.modems[i].id, ".id duplicates another cellular modem",
                           modems, result);
    CheckModem(path, cellular.modems[i], result);
  }
  // A set of its own, so a profile may carry the same id as a modem.
  IdSet profiles;
  for (size_t i = 0; i < cellular.profiles.size(); ++i) {
    const std::string path = IndexPath("access.cellular.profiles", i);
    // The refusal comes first but does not skip the rest, so a complete enabled profile gets this
    // one message and an incomplete one also learns what is missing.
    if (cellular.profiles[i].enabled) {
      result.AddErrorFragment(path,
                              ".enabled requires the cellular WAN adapter before live apply; keep "
                              "this profile disabled as a validated draft");
    }
    detail::CheckElementID(path, cellular.profiles[i].id, ".id duplicates another cellular profile",
                           profiles, result);
    CheckProfile(path, cellular.profiles[i], modems, network_roles, result);
  }
}

}  // namespace corvane::validate
