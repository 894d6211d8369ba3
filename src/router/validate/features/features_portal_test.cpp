/*
 * Runs the captive portal check over a table of edits to the default document and compares the
 * messages it yields. Each case pairs an edit of the portal list with the messages expected, and
 * an empty list means the portals pass. A shared runner applies the cases; the lambdas at the end
 * tell it which list to edit and how to call the check. Expected messages are written in the order
 * in which the check makes them.
 */
#include "router/validate/features/features_portal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Portals = std::vector<config::CaptivePortalInstance>;

using Case = detail::Case<Portals>;

// The default network "lan" exists in the default document, so a case that is not about networks
// draws no network_id error.
config::CaptivePortalInstance Portal(std::string id, std::string network_id = "lan") {
  config::CaptivePortalInstance p;
  p.id = std::move(id);
  p.network_id = std::move(network_id);
  return p;
}

// Has to match the refusal text in the check exactly; cases with an enabled portal expect it
// first.
const char kDraft[] =
    ".enabled requires the captive portal adapter before live apply; keep this portal disabled "
    "as a validated draft";

// Expected messages for later portals spell out the full path, as this covers index 0 alone.
std::string P0(const char* rest) { return std::string("access.captive_portal.portals[0]") + rest; }

TEST(ValidateCaptivePortal, Portals) {
  const std::vector<Case> cases = {
      {"disabled portal with only an id",
       [](Portals& p) { p = {Portal("guest", "")}; },
       {P0(".network_id is required")}},
      {"disabled portal on a LAN", [](Portals& p) { p = {Portal("guest")}; }, {}},
      {"complete disabled portal",
       [](Portals& p) {
         // Sits on the upper limits of both timeouts, 24h and 720h, to show that they are allowed.
         auto portal = Portal("guest");
         portal.listen_address = "192.168.10.1:8443";
         portal.auth_mode = "Voucher";
         portal.terms_url = "http://portal.example.net/terms";
         portal.external_url = "https://auth.example.net/";
         portal.idle_timeout = "24h";
         portal.session_timeout = "720h";
         portal.allowed_domains = {".Example.COM.", ""};
         portal.allowed_sources = {"any", "192.168.50.0/24", "2001:db8::1", ""};
         // The second portal covers the lower idle limit, 1m, and a host name in place of an
         // address in listen_address.
         p = {portal, Portal("guest2")};
         p[1].idle_timeout = "1m";
         p[1].session_timeout = "8h";
         p[1].listen_address = "localhost:80";
       },
       {}},
      {"enabled valid portal is only refused",
       [](Portals& p) {
         // With https and auth_mode both set, the draft refusal is the one message left.
         p = {Portal("guest")};
         p[0].enabled = true;
         p[0].https = true;
         p[0].auth_mode = "local";
       },
       {P0(kDraft)}},
      {"enabled portal without https or auth mode, in order",
       [](Portals& p) {
         p = {Portal("guest")};
         p[0].enabled = true;
       },
       {P0(kDraft), P0(".https must be true when enabled"),
        P0(".auth_mode is required when enabled")}},
      {"network references",
       [](Portals& p) {
         // "wan" is a configured network with the wrong role, whereas "eth1" is an interface name
         // and no network id, hence two different messages.
         p = {Portal("a", "wan"), Portal("b", "eth1")};
       },
       {P0(".network_id must reference a LAN/OPT network"),
        "access.captive_portal.portals[1].network_id must reference a configured LAN/OPT network "
        "id"}},
      {"id chain",
       [](Portals& p) {
         // The first "x" passes and the second is the duplicate. The empty id and "x y" fail for
         // their own reasons, not as duplicates.
         p = {Portal(""), Portal("x"), Portal("x"), Portal("x y")};
       },
       {P0(".id is required"),
        "access.captive_portal.portals[2].id duplicates another captive portal",
        "access.captive_portal.portals[3].id may contain only ASCII letters, digits, '-', '_' and "
        "'.'"}},
      {"fields in order",
       [](Portals& p) {
         // One bad value per field, so the expected list also pins the order of the field checks.
         // The timeouts lie just outside their limits: 59s is under 1m and 721h is over 720h.
         auto portal = Portal("guest");
         portal.listen_address = "192.168.10.1";
         portal.auth_mode = "sms";
         portal.terms_url = "ftp://portal.example.net/terms";
         portal.external_url = "https://user@auth.example.net/";
         portal.idle_timeout = "59s";
         portal.session_timeout = "721h";
         portal.allowed_sources = {"ANY", "guests", "192.168.50.1/24"};
         p = {portal};
       },
       {P0(".listen_address must use host:port format"),
        P0(".auth_mode must be one of: terms_only, local, voucher, external"),
        P0(".terms_url must use http or https"), P0(".external_url must not include credentials"),
        P0(".idle_timeout must be at least 1m0s"),
        P0(".session_timeout must be no more than 720h0m0s"),
        P0(".allowed_sources[0] must be any, a configured address selector id, an IP address, or "
           "a CIDR prefix"),
        P0(".allowed_sources[1] must be any, a configured address selector id, an IP address, or "
           "a CIDR prefix"),
        P0(".allowed_sources[2] CIDR prefix must have host bits set to zero")}},
      {"timeout syntax and upper bound",
       [](Portals& p) {
         // "30M" is a syntax error because of its capital unit, but "0" is read as a duration and
         // fails the lower limit instead.
         p = {Portal("guest")};
         p[0].idle_timeout = "30M";
         p[0].session_timeout = "0";
         p.push_back(Portal("g2"));
         p[1].idle_timeout = "25h";
         p[1].listen_address = ":8080";
       },
       {P0(".idle_timeout must be a duration such as 30m"),
        P0(".session_timeout must be at least 1m0s"),
        "access.captive_portal.portals[1].listen_address host is required",
        "access.captive_portal.portals[1].idle_timeout must be no more than 24h0m0s"}},
  };
  detail::RunEditCases(
      cases, config::Normalize(config::Default()),
      [](config::Config& cfg) -> Portals& { return cfg.access.captive_portal.portals; },
      [](const config::Config& cfg, Result& result) {
        // The lookup is built from the edited document. A Lookup returned by value lives until
        // this full expression ends, which covers the call that refers to its map.
        ValidateCaptivePortal(cfg.access.captive_portal.portals, BuildLookup(cfg).network_roles,
                              result);
      });
}

}  // namespace
}  // namespace corvane::validate
