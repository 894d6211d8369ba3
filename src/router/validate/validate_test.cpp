/*
 * Runs the whole-configuration validation on documents made by editing the default one or decoded
 * from a fixture, and compares the messages it gives. Config is the reference: EnsureValid must
 * return its errors as one joined text, and ConfigNormalized must return an equal result for the
 * normalised copy. A test starts from a fresh document and edits a few fields, so an unexpected
 * message can be traced to an edit. DomainListFaults builds the document that two of the tests
 * use; apart from it they share nothing and can run in any order.
 */
#include "router/validate/validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "testing/golden.h"

namespace corvane::validate {
namespace {

using Messages = std::vector<std::string>;

TEST(ValidateConfig, EmptyDocumentNamesTheMissingEssentialsFirst) {
  const Result got = Config(config::Config{});
  EXPECT_FALSE(got.valid);
  // A shorter list must stop the test here, because begin() + 5 below would run past its end. Only
  // the first five messages are fixed, so later checks may add their own for an empty document.
  ASSERT_GE(got.errors.size(), 5u);
  EXPECT_EQ(
      Messages(got.errors.begin(), got.errors.begin() + 5),
      (Messages{"version is required", "system.hostname is required",
                "system.management_listen is required", "at least one WAN network is required",
                "at least one LAN network is required"}));
}

TEST(ValidateConfig, DefaultIsValid) {
  // The default is tried as given and after normalising, so a normalisation that turned a valid
  // document into a faulty one would show here.
  for (const config::Config& doc : {config::Default(), config::Normalize(config::Default())}) {
    const Result got = Config(doc);
    EXPECT_TRUE(got.valid);
    // Compared with an empty list rather than tested for emptiness, so that a failure prints the
    // messages.
    EXPECT_EQ(got.errors, Messages{});
    EXPECT_TRUE(EnsureValid(doc).has_value());
  }
}

TEST(ValidateConfig, Version) {
  struct Case {
    std::string version;
    Messages errors;
  };
  // The first case passes because the surrounding spaces are trimmed before the comparison. Letter
  // case is not folded, so the upper-case spelling is refused and quoted as written. A single
  // space trims to nothing and counts as a missing version, not as an unsupported one.
  const Case cases[] = {
      {"  router-config/v0.1 ", {}},
      {"router-config/v0.2", {"unsupported config version \"router-config/v0.2\""}},
      {"ROUTER-CONFIG/V0.1", {"unsupported config version \"ROUTER-CONFIG/V0.1\""}},
      {" ", {"version is required"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    config::Config doc = config::Default();
    doc.version = c.version;
    // Taken before the call, because the last check of the loop needs the document as it was.
    const std::string before = config::EncodeCompact(doc);
    const Result got = Config(doc);
    EXPECT_EQ(got.errors, c.errors);
    EXPECT_EQ(got.valid, c.errors.empty());
    EXPECT_EQ(config::EncodeCompact(doc), before) << "the argument must not change";
  }
}

TEST(EnsureValid, JoinsErrorsAndDropsWarnings) {
  config::Config doc = config::Default();
  doc.system.management.allow_wan = true;  // a warning only
  const Result warned = Config(doc);
  EXPECT_TRUE(warned.valid);
  EXPECT_FALSE(warned.warnings.empty());
  EXPECT_TRUE(EnsureValid(doc).has_value());

  // The warning from the first half stays set while two errors are added. The second half
  // therefore shows both that several errors are joined and that a warning beside them stays out
  // of the text.
  doc.version = "v9";
  doc.system.hostname = "";
  const Result got = Config(doc);
  ASSERT_FALSE(got.valid);
  auto err = EnsureValid(doc);
  // The error may be read only from a status that holds no value, so the test must end here
  // otherwise.
  ASSERT_FALSE(err.has_value());
  std::string joined;
  // The separator goes in front of each message but the first, so two errors "a" and "b" give "a;
  // b" with nothing trailing.
  for (const auto& e : got.errors) joined += (joined.empty() ? "" : "; ") + e;
  EXPECT_EQ(err.error().Text(), joined);
  EXPECT_EQ(joined.find("allow_wan"), std::string::npos);
}

// One fault per section, each alone and then all together: the messages of the whole
// document are those of the single faults, in the fixed order of the steps.
TEST(ValidateConfig, MessagesFollowTheStepOrder) {
  using Change = std::function<void(config::Config&)>;
  // The list stands in the order in which the checks report, so a new fault belongs at the place
  // its check has in the pass. The faults must also be independent: one that hid or caused a
  // message of another would make the sum of the single results differ from the combined one.
  const std::vector<std::pair<std::string, Change>> faults = {
      {"version", [](config::Config& c) { c.version = "router-config/v9"; }},
      {"system", [](config::Config& c) { c.system.hostname = "bad_host"; }},
      {"network", [](config::Config& c) { c.networks[0].dhcp.range_end = "not-an-ip"; }},
      {"devices",
       [](config::Config& c) {
         config::DeviceIdentity d;
         d.id = "bad id!";
         c.devices.push_back(d);
       }},
      {"dns privacy", [](config::Config& c) { c.dns.privacy.provider = "nope"; }},
      {"dns hosts",
       [](config::Config& c) {
         c.dns.hosts.push_back(config::DNSHost{.id = "nas", .hostname = "nas", .address = "x"});
       }},
      {"features", [](config::Config& c) { c.access.wifi.capability.state = "enabled"; }},
      {"aliases",
       [](config::Config& c) { c.firewall.aliases.addresses.push_back(config::AddressAlias{}); }},
      {"default policy", [](config::Config& c) { c.firewall.default_wan_in = "open"; }},
      {"management", [](config::Config& c) { c.system.management.networks = {"nowhere"}; }},
      {"rules",
       [](config::Config& c) {
         config::FirewallRule r;
         r.id = "r1";
         r.direction = "sideways";
         r.action = "allow";
         c.firewall.rules.push_back(r);
       }},
      {"routes",
       [](config::Config& c) {
         config::StaticRoute r;
         r.id = "s1";
         r.destination = "nowhere";
         r.interface = "lan";
         c.routing.static_routes.push_back(r);
       }},
  };
  Messages expected;
  // Starts from the same default as each single document and gathers the faults one by one, so
  // after the loop it differs from the default by all of them.
  config::Config all = config::Default();
  for (const auto& [name, change] : faults) {
    SCOPED_TRACE(name);
    config::Config one = config::Default();
    change(one);
    change(all);
    const Result alone = Config(one);
    // A fault without an error would add nothing to either side and slip through the final
    // comparison.
    EXPECT_FALSE(alone.errors.empty());
    // The messages are taken from the single run instead of being written out, so this test fixes
    // their order and not their wording.
    expected.insert(expected.end(), alone.errors.begin(), alone.errors.end());
  }
  EXPECT_EQ(Config(all).errors, expected);
}

// The document of the next test: domain lists full of entries that normalising changes.
config::Config DomainListFaults() {
  config::Config doc = config::Default();
  doc.dns.domain = "lan";
  doc.dns.security.enabled = true;
  // Entry 0 normalises to "ads.example.com", which makes entry 1 the duplicate, and "LAN" becomes
  // the local domain set above. The literal with the two non-ASCII bytes is split because the "d"
  // after it is a hex digit and would be read as part of the escape.
  doc.dns.security.blocked_domains = {" Ads.Example.COM. ",
                                      "ads.example.com",
                                      "bad_name",
                                      "LAN",
                                      "\xc3\x84"
                                      "ds.example",
                                      "tracker.example"};
  // Lower-casing turns entry 0 into the blocked "tracker.example", and trimming turns entry 2 into
  // a copy of entry 1.
  doc.dns.security.allowed_domains = {"TRACKER.example", "ok.example", " ok.example"};
  doc.dns.shield.enabled = true;
  // Without its space, capital and final dot, entry 0 is the local domain; entry 2 loses its dot
  // and equals entry 1 in lower case.
  doc.dns.shield.managed_blocked_domains = {" Lan.", "Y.example", "y.example."};
  return doc;
}

TEST(ValidateConfig, ReadsTheDNSDomainListsNormalisedFromTheDocument) {
  // The block and allow lists are checked from the document itself, not from the normalised
  // copy: entries that normalising trims or lower-cases must give the messages they give
  // after normalising, with their paths.
  const config::Config doc = DomainListFaults();
  const Result got = Config(doc);
  // Equal messages here include equal indexes, so normalising must not drop or reorder the entries
  // of these lists.
  const Result normalised = Config(config::Normalize(doc));
  EXPECT_EQ(got.errors, normalised.errors);
  EXPECT_EQ(got.warnings, normalised.warnings);
  const Messages want = {
      "dns.security.blocked_domains[1] duplicates another blocked domain",
      "dns.security.blocked_domains[2] may contain only ASCII letters, digits, '-' and '.'",
      "dns.security.blocked_domains[3] must not block the local DNS domain",
      "dns.security.blocked_domains[4] may contain only ASCII letters, digits, '-' and '.'",
      "dns.security.allowed_domains[0] must not exactly duplicate a blocked domain",
      "dns.security.allowed_domains[2] duplicates another allowed domain",
      "dns.shield.managed_blocked_domains[0] must not block the local DNS domain",
      "dns.shield.managed_blocked_domains[2] duplicates another managed blocked domain",
  };
  // Each message is only searched for, so errors from other checks do not fail the test and the
  // order is left to the comparison above.
  for (const std::string& message : want) {
    EXPECT_NE(std::find(got.errors.begin(), got.errors.end(), message), got.errors.end())
        << message;
  }
  // A shield with managed domains keeps its categories off: the list is not empty.
  EXPECT_EQ(std::find(got.warnings.begin(), got.warnings.end(),
                      "dns.shield.enabled is true but no categories, feeds, or managed domains "
                      "are configured"),
            got.warnings.end());
}

// The rich fixture sets every field, secrets included, to a distinctive value and is full of
// faults: no message may quote one of those secret values.
TEST(ValidateConfig, NoMessageQuotesASecret) {
  auto doc = config::DecodeStrict(testing::ReadTestdata(CONFIG_TESTDATA, "rich.json"));
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  const Result got = Config(*doc);
  ASSERT_FALSE(got.valid);
  // These must match values in the fixture: a string that does not occur there could never be
  // found in a message, and its check would pass without testing anything.
  const std::string_view secrets[] = {
      "password-37",        "password-160",      "password-512",      "password-651",
      "sim_pin-513",        "passphrase-467",    "passphrase-477",    "credential_ref-468",
      "credential_ref-478", "token-161",         "token-690",         "shared_secret-589",
      "pre_shared_key-667", "preshared_key-619", "private_key-609",   "tls_auth_key-639",
      "tls_auth_key-654",   "tls_crypt_key-640", "tls_crypt_key-655", "authentication-576"};
  Messages all = got.errors;
  all.insert(all.end(), got.warnings.begin(), got.warnings.end());
  for (const auto& message : all) {
    for (std::string_view secret : secrets) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
}

// The entry for a caller that normalised already, with the lists of the document or of
// its normalised copy, gives what the public entry gives: valid, faulty and rich documents.
TEST(ValidateConfigNormalized, AgreesWithConfig) {
  auto rich = config::DecodeStrict(testing::ReadTestdata(CONFIG_TESTDATA, "rich.json"));
  ASSERT_TRUE(rich.has_value()) << rich.error().Text();
  // Two faults outside the DNS section are added, so the comparison covers messages read from the
  // normalised copy as well as those read from the separate lists.
  config::Config faulty = DomainListFaults();
  faulty.networks[0].dhcp.range_end = "not-an-ip";
  faulty.firewall.default_wan_in = "open";
  for (const config::Config& doc : {config::Config{}, config::Default(), faulty, *rich}) {
    const Result want = Config(doc);
    const config::Config normalized = config::Normalize(doc);
    EXPECT_EQ(ConfigNormalized(normalized, doc.dns), want);
    EXPECT_EQ(ConfigNormalized(normalized, normalized.dns), want);
  }
}

}  // namespace
}  // namespace corvane::validate
