/*
 * Tests modems, profiles and the numeric limits of the cellular section. The first two go through
 * tables of edits to the default configuration, with normalisation before the check; the last sets
 * values after normalisation and calls the check itself. The small builders give entries that
 * pass, so a case needs to state just what it changes. Expected messages are compared as ordered
 * lists, which fixes the order of the tests inside the check too.
 */
#include "router/validate/features/features_cellular.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Case = detail::Case<config::CellularConfig>;

// ValidateCellular on the default document (lan, wan) after `edit` and normalisation.
void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(
      cases, config::Normalize(config::Default()),
      [](config::Config& cfg) -> config::CellularConfig& { return cfg.access.cellular; },
      [](const config::Config& cfg, Result& result) {
        // The role map is built from the same edited copy that is checked. The temporary lookup
        // lives until the end of this statement, which is long enough for the call.
        ValidateCellular(BuildLookup(cfg).network_roles, cfg.access.cellular, result);
      });
}

config::CellularModemConfig Modem(std::string id) {
  config::CellularModemConfig m;
  m.id = std::move(id);
  return m;
}

// The profile stays disabled unless a case enables it, so the empty references and APN cause no
// error.
config::CellularProfile Profile(std::string id) {
  config::CellularProfile p;
  p.id = std::move(id);
  return p;
}

// Passes as a draft if the case also adds a modem "m1"; without it the modem_id would not resolve.
// The APN, PIN and MTU sit exactly on their upper limits, so an off-by-one there breaks the cases
// that use it.
config::CellularProfile FullProfile() {
  config::CellularProfile p = Profile("lte");
  p.modem_id = "m1";
  p.network_id = "wan";
  p.apn = std::string(128, 'a');
  // Mixed case on purpose: the check knows the lower-case word, so this passes through
  // normalisation alone.
  p.ip_type = "IPv4v6";
  p.auth_type = "chap";  // no credentials needed
  p.sim_pin = "12345678";
  p.roaming_policy = "deny";
  p.metered_policy = "metered";
  p.mtu = 9000;
  return p;
}

// The text names index 0, so it fits cases whose first profile is the enabled one.
const char kDraft[] =
    "access.cellular.profiles[0].enabled requires the cellular WAN adapter before live apply; "
    "keep this profile disabled as a validated draft";

TEST(ValidateCellular, Modems) {
  RunCases({
      {"complete modem",
       [](config::CellularConfig& c) {
         auto m = Modem("m1");
         m.interface = "wwan0";
         m.backend = "ModemManager";
         m.access_technology = "5g";
         m.registration = "roaming";
         m.session_state = "connected";
         m.capability_state = "active";
         // The check does not test this field, so a negative number brings no message.
         m.signal_rssi = -70;
         auto m2 = Modem("m2");
         // Both "5g" above and "nr5g" are accepted words; neither has to be rewritten into the
         // other.
         m2.access_technology = "nr5g";
         c.modems = {m, m2};
       },
       {}},
      {"id chain and fields",
       [](config::CellularConfig& c) {
         auto m = Modem("m1");
         m.interface = "lo";
         m.backend = "qmi";
         m.access_technology = "4g";
         m.registration = "home";
         m.session_state = "up";
         m.capability_state = "ready";
         // The first modem has a sound id and bad fields, the other three have bad ids and
         // otherwise empty fields. The messages therefore show that a repeated, an empty and a
         // malformed id each get their own text.
         c.modems = {m, Modem("m1"), Modem(""), Modem("m 2")};
       },
       {"access.cellular.modems[0].interface must not be the loopback interface",
        "access.cellular.modems[0].backend must be one of: modemmanager, networkmanager, manual, "
        "unmanaged",
        "access.cellular.modems[0].access_technology must be one of: unknown, gsm, umts, lte, "
        "nr5g, 5g, cdma, evdo",
        "access.cellular.modems[0].registration must be one of: unknown, idle, searching, "
        "registered, roaming, denied",
        "access.cellular.modems[0].session_state must be one of: unknown, disconnected, "
        "connecting, connected, failed",
        "access.cellular.modems[0].capability_state must be one of: unsupported, unavailable, "
        "detected, manageable, configured, active, degraded",
        "access.cellular.modems[1].id duplicates another cellular modem",
        "access.cellular.modems[2].id is required",
        "access.cellular.modems[3].id may contain only ASCII letters, digits, '-', '_' and '.'"}},
  });
}

TEST(ValidateCellular, Profiles) {
  std::string apn200;
  // Each round adds one character of four UTF-8 bytes, giving 50 characters but 200 bytes. The
  // error expected for it proves that the limit of 128 counts bytes.
  for (int i = 0; i < 50; ++i) apn200 += "\xf0\x9f\x93\xb6";
  RunCases({
      {"disabled profile with only an id",
       [](config::CellularConfig& c) { c.profiles = {Profile("p")}; },
       {}},
      {"complete disabled profile",
       [](config::CellularConfig& c) {
         c.modems = {Modem("m1")};
         c.profiles = {FullProfile()};
       },
       {}},
      {"enabled profile with only an id, messages in order",
       [](config::CellularConfig& c) {
         c.profiles = {Profile("p")};
         // The refusal comes first, then the three fields that an enabled profile must fill.
         c.profiles[0].enabled = true;
       },
       {kDraft, "access.cellular.profiles[0].modem_id is required when enabled",
        "access.cellular.profiles[0].network_id is required when enabled",
        "access.cellular.profiles[0].apn is required when enabled"}},
      {"enabled complete profile is only refused",
       [](config::CellularConfig& c) {
         c.modems = {Modem("m1")};
         c.profiles = {FullProfile()};
         // With nothing else wrong, the refusal must stand alone.
         c.profiles[0].enabled = true;
       },
       {kDraft}},
      {"modem ids that count",
       [](config::CellularConfig& c) {
         // The first "m1" stays usable although a second one repeats it, so profile "a" resolves.
         // "m 2" fails the id rules, never counts as a modem, and leaves profile "b" with a
         // reference error.
         c.modems = {Modem("m1"), Modem("m1"), Modem("m 2")};
         c.profiles = {Profile("a"), Profile("b")};
         c.profiles[0].modem_id = "m1";
         c.profiles[1].modem_id = "m 2";
       },
       {"access.cellular.modems[1].id duplicates another cellular modem",
        "access.cellular.modems[2].id may contain only ASCII letters, digits, '-', '_' and '.'",
        "access.cellular.profiles[1].modem_id must reference a configured cellular modem"}},
      {"fields in order",
       [apn200](config::CellularConfig& c) {
         auto p = Profile("p");
         // A known network with the wrong role; "ghost" below is not known at all. The two get
         // different texts.
         p.network_id = "lan";
         p.apn = apn200;
         p.ip_type = "ipv5";
         p.auth_type = "eap";
         p.sim_pin = "123";
         p.roaming_policy = "always";
         // Accepted for several modem words, but not in this list.
         p.metered_policy = "unknown";
         p.mtu = 575;
         // The second entry repeats the id "p" and is otherwise empty, so it adds just the
         // duplicate error.
         c.profiles = {p, Profile("p"), Profile("q")};
         c.profiles[2].network_id = "ghost";
         // One byte over the limit, next to the 128 that FullProfile passes with.
         c.profiles[2].apn = std::string(129, 'a');
         // Not 0, so it does not count as unset and the range test refuses it.
         c.profiles[2].mtu = -1;
       },
       {"access.cellular.profiles[0].network_id must reference a WAN network",
        "access.cellular.profiles[0].apn must be 128 characters or fewer",
        "access.cellular.profiles[0].ip_type must be one of: ipv4, ipv6, ipv4v6",
        "access.cellular.profiles[0].auth_type must be one of: none, pap, chap, pap_chap",
        "access.cellular.profiles[0].sim_pin must be 4 to 8 digits",
        "access.cellular.profiles[0].roaming_policy must be one of: deny, allow, home_only",
        "access.cellular.profiles[0].metered_policy must be one of: metered, unmetered, avoid",
        "access.cellular.profiles[0].mtu must be between 576 and 9000",
        "access.cellular.profiles[1].id duplicates another cellular profile",
        "access.cellular.profiles[2].network_id must reference a configured WAN network id",
        "access.cellular.profiles[2].apn must be 128 characters or fewer",
        "access.cellular.profiles[2].mtu must be between 576 and 9000"}},
  });
}

// Normalisation runs before the values are set, so the check receives PIN and MTU exactly as the
// table writes them.
TEST(ValidateCellular, SIMPINAndMTUBounds) {
  struct Bound {
    const char* pin;
    int64_t mtu;
    bool valid;
  };
  // Rows expected to fail have one bad value and leave the other unset (MTU 0 or an empty PIN), so
  // the failure can come from the bad one alone.
  const Bound bounds[] = {
      {"1234", 576, true},
      {"12345678", 9000, true},
      {"123456789", 0, false},
      {"12a4", 0, false},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4", 0, false},  // four Arabic-Indic digits
      {"", 9001, false},
  };
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.pin);
    // Each row starts from a new configuration, so no earlier row can affect it.
    config::Config cfg = config::Normalize(config::Default());
    auto p = Profile("p");
    p.sim_pin = b.pin;
    p.mtu = b.mtu;
    cfg.access.cellular.profiles = {p};
    Result result;
    ValidateCellular(BuildLookup(cfg).network_roles, cfg.access.cellular, result);
    // A mismatch prints the errors found, and the loop goes on to the remaining rows.
    EXPECT_EQ(result.errors.empty(), b.valid) << testing::PrintToString(result.errors);
  }
}

}  // namespace
}  // namespace corvane::validate
