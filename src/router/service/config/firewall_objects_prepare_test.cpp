// The preparation's materialisations on a real store with scripted readers and resolver:
// every outcome of the DNS device policies and of the dynamic aliases, read back from the
// prepared configuration and its warnings.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "router/service/config/config_apply_fixture_test.h"
#include "router/service/dns/resolver.h"
#include "router/service/feeds/feed_readers.h"
#include "router/store/records.h"
#include "testing/fake_device_readers.h"

namespace corvane::service {
namespace {

// The current-time stamps expected below are compared with this text, so the fixture's clock has
// to stand at the same instant.
constexpr std::string_view kNow = "2026-01-31T12:00:00Z";

// Answers from a table of names; remembers every name asked.
class FakeResolver : public DNSHostResolver {
 public:
  // One scripted reply. The ttl is in seconds, and a non-empty error makes the lookup fail
  // whatever addrs holds.
  struct Answer {
    std::vector<std::string> addrs;
    int64_t ttl = 0;
    std::string error = {};
  };

  // Drops the TTL on the way out. A resolver offering this method alone therefore leaves the
  // caller with no lifetime to record, which AResolverWithoutTTLsGivesNone depends on.
  std::expected<std::vector<netaddr::Addr>, base::Error> LookupIPAddr(
      const base::Context& ctx, std::string_view host) override {
    auto answer = Lookup(ctx, host);
    if (!answer) return std::unexpected(answer.error());
    return answer->addrs;
  }

  std::map<std::string, Answer> answers;
  // Keeps call order and repeats, so a test can tell that "down.example" was looked up once for
  // each alias that uses it.
  std::vector<std::string> asked;

 protected:
  // Shared by both resolver flavours, so they differ in whether the TTL reaches the caller and not
  // in how a name is answered.
  std::expected<TTLAnswer, base::Error> Lookup(const base::Context& /*ctx*/,
                                               std::string_view host) {
    // Recorded before the table is searched, so names that fail show up in the list too.
    asked.emplace_back(host);
    // Exact match: keys must be written the way the preparation asks for them. "A.Example." in an
    // alias is found under "a.example".
    auto found = answers.find(std::string(host));
    // An unscripted name is an ordinary failure. The tests leave "down.example" out of the table
    // on purpose and expect this very text in errors and warnings.
    if (found == answers.end()) return std::unexpected(base::Error("lookup failed"));
    if (!found->second.error.empty()) return std::unexpected(base::Error(found->second.error));
    TTLAnswer out;
    for (const std::string& text : found->second.addrs) {
      auto addr = netaddr::ParseAddr(text);
      // A mistyped address in a script fails the test but does not stop it; the remaining
      // addresses are still returned.
      EXPECT_TRUE(addr) << text;
      if (addr) out.addrs.push_back(*addr);
    }
    out.ttl = std::chrono::seconds(found->second.ttl);
    return out;
  }
};

// Offers both interfaces on one object. BuildWith passes it on as a plain DNSHostResolver, so the
// TTLs expected in DynamicAliasOutcomes also show that the TTL interface is found behind that
// pointer.
class FakeTTLResolver final : public FakeResolver, public DNSHostTTLResolver {
 public:
  std::expected<TTLAnswer, base::Error> LookupIPAddrWithTTL(const base::Context& ctx,
                                                            std::string_view host) override {
    return Lookup(ctx, host);
  }
};

// An empty mac makes a lease that ties an address to no hardware, which is how the "ip-only" case
// gets an IP without a MAC.
leases::Lease Lease(std::string mac, std::string ip, bool active = true) {
  return {.expires_at = {}, .mac = std::move(mac), .ip = std::move(ip), .hostname = {},
          .client_id = {}, .active = active};
}

// An empty network leaves the binding free of any one network; "cam" is bound this way and still
// resolves on lan.
config::DeviceIdentityBinding Bind(std::string type, std::string value, std::string trust,
                                   std::string network = "") {
  return {.type = std::move(type), .value = std::move(value), .network_id = std::move(network),
          .trust = std::move(trust)};
}

// The two flags are separate gates with separate refusals: confirmed=false gives "is not
// confirmed", eligible=false gives "is not configured as policy eligible".
config::DeviceIdentity Identity(std::string id, std::vector<config::DeviceIdentityBinding> bindings,
                                bool confirmed = true, bool eligible = true) {
  config::DeviceIdentity identity;
  identity.id = std::move(id);
  identity.confirmed = confirmed;
  identity.policy_eligible = eligible;
  identity.bindings = std::move(bindings);
  return identity;
}

// An empty network asks for evidence from all networks, so "roamer" yields addresses on both LANs
// with "" but just the lan one with "lan".
config::DNSDevicePolicy Policy(std::string id, std::string device, std::string network,
                               bool enabled = true) {
  config::DNSDevicePolicy policy;
  policy.id = std::move(id);
  policy.enabled = enabled;
  policy.device_id = std::move(device);
  policy.network_id = std::move(network);
  policy.mode = "router";
  return policy;
}

// What the preparation wrote into a policy, on one line.
std::string Written(const config::DNSDevicePolicy& p) {
  std::string out = p.resolve_status + "|" + p.resolve_error + "|";
  for (const auto& ip : p.resolved_ips) out += ip + " ";
  out += "|";
  for (const auto& mac : p.resolved_macs) out += mac + " ";
  return out + "|" + p.last_resolved_at + "|" + p.last_resolve_attempt_at;
}

// Same layout as for policies, with the TTL in place of the MACs. The TTL is printed even when it
// is 0, so an alias without results reads "status|error||0||attempt".
std::string Written(const config::AddressAlias& a) {
  std::string out = a.resolve_status + "|" + a.resolve_error + "|";
  for (const auto& v : a.resolved_values) out += v + " ";
  return out + "|" + std::to_string(a.resolved_ttl_seconds) + "|" + a.last_resolved_at + "|" +
         a.last_resolve_attempt_at;
}

class Preparation : public ConfigApplyTest {
 protected:
  // The body runs after the members below are constructed, so their addresses can be handed out
  // here. Tests fill in the readers' answers later, before calling Prepare.
  Preparation() { BuildWith(&ttl_resolver_); }

  // The runtime receives pointers to objects it does not own, so the resolver must outlive each
  // Prepare that uses it. A test may call this again to swap the resolver set by the constructor.
  void BuildWith(DNSHostResolver* resolver) {
    ServiceRuntime runtime;
    runtime.dhcp_leases = &leases_;
    runtime.neighbors = &neighbors_;
    runtime.host_resolver = resolver;
    Build(apply::kModeLinux, {}, std::move(runtime));
  }

  // Tests go through this wrapper so that each call also checks that the caller's configuration is
  // left alone.
  ConfigPreparation Prepare(const config::Config& cfg) {
    const config::Config before = cfg;
    ConfigPreparation prepared = apply_peer().Prepare(ctx_, cfg);
    EXPECT_EQ(cfg, before) << "the input is never changed";
    return prepared;
  }

  // The default configuration with a second LAN, "guest" on 192.168.20.0/24.
  static config::Config TwoLANs() {
    config::Config cfg = config::Normalize(config::Default());
    // Copied from the first network so that guest is complete; just the fields that must differ
    // are changed below.
    config::NetworkConfig guest = cfg.networks.at(0);
    guest.id = "guest";
    guest.interface.name = "eth2";
    guest.interface.address = "192.168.20.1/24";
    guest.cidr = "192.168.20.0/24";
    // Without this the copy would carry over any static leases of the first network, giving guest
    // evidence that the tests did not script.
    guest.dhcp.static_leases.clear();
    // Guest goes in at index 1. The tests rely on that position: networks[0] is the first LAN and
    // networks[1] is guest.
    cfg.networks.insert(cfg.networks.begin() + 1, guest);
    return cfg;
  }

  // The assertion inside ends this helper, not the calling test; it is void because ASSERT macros
  // need that.
  void Observe(std::vector<store::DeviceObservation> seen) {
    auto stored = store_->UpsertDeviceObservations(ctx_, seen);
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  std::string Table(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before its mode changes and before anyone reads it.
    std::ofstream(path) << text;
    // Sets the mode explicitly so that it does not depend on the umask of whoever runs the tests.
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    return path;
  }

  testing::FakeDiagnosticLeaseReader leases_;
  testing::FakeNeighborReader neighbors_;
  FakeTTLResolver ttl_resolver_;
};

TEST_F(Preparation, NothingDynamicComesBackNormalisedAndCleared) {
  config::Config cfg = config::Default();
  // The surrounding blanks give normalisation something to do, so returning the input as it came
  // would not pass.
  cfg.system.hostname = " edge ";
  config::AddressAlias office;
  office.id = "office";
  office.values = {"192.0.2.0/24"};
  // Leftovers of an earlier resolution on an alias that has literal values and no dynamic source.
  // They must be dropped, while the literal values stay.
  office.resolved_values = {"198.51.100.1/32"};
  office.resolved_ttl_seconds = 60;
  office.resolve_status = "resolved";
  office.last_resolve_attempt_at = "2026-01-01T00:00:00Z";
  cfg.firewall.aliases.addresses = {office};

  ConfigPreparation prepared = Prepare(cfg);
  EXPECT_TRUE(prepared.warnings.empty());
  config::Config want = peer().RuntimeConfig(cfg);
  // The alias is put back as written and its derived fields are emptied one by one, so the
  // expectation spells out what is cleared instead of trusting RuntimeConfig for it.
  want.firewall.aliases.addresses[0] = office;
  want.firewall.aliases.addresses[0].resolved_values.clear();
  want.firewall.aliases.addresses[0].resolved_ttl_seconds = 0;
  want.firewall.aliases.addresses[0].resolve_status.clear();
  want.firewall.aliases.addresses[0].last_resolve_attempt_at.clear();
  EXPECT_EQ(prepared.config, want);
  // Literal values need no lookup, so the resolver must not have been called.
  EXPECT_TRUE(ttl_resolver_.asked.empty());
}

TEST_F(Preparation, DNSDevicePolicyOutcomes) {
  config::Config cfg = TwoLANs();
  // A static lease on guest without an address: MAC evidence alone there.
  cfg.networks[1].dhcp.static_leases = {
      {.id = "nas-lease", .mac = "02:00:00:00:00:05", .ip = "", .hostname = "nas"}};
  // The laptop's MAC is written with dashes and must still match the lease written with colons.
  // The twins share one MAC; twin-a is unconfirmed as well, so its expected result also shows that
  // the conflict is reported ahead of the missing confirmation. The nas has its IPv4 binding on
  // lan, which must not count for a policy on guest.
  cfg.devices = {
      Identity("laptop", {Bind("mac", "02-00-00-00-00-01", "trusted")}),
      Identity("roamer", {Bind("mac", "02:00:00:00:00:03", "trusted"),
                          Bind("ipv4", "192.168.20.7", "trusted", "guest")}),
      Identity("cam", {Bind("ipv4", "192.168.10.30", "trusted")}),
      Identity("nas", {Bind("mac", "02:00:00:00:00:05", "trusted"),
                       Bind("ipv4", "192.168.10.40", "trusted", "lan")}),
      Identity("twin-a", {Bind("mac", "02:00:00:00:00:07", "trusted")}, /*confirmed=*/false),
      Identity("twin-b", {Bind("mac", "02:00:00:00:00:07", "trusted")}),
      Identity("maybe", {Bind("mac", "02:00:00:00:00:08", "trusted")}, /*confirmed=*/false),
      Identity("tv", {Bind("mac", "02:00:00:00:00:09", "trusted")}, true, /*eligible=*/false),
      Identity("hinted", {Bind("mac", "02:00:00:00:00:0a", "hint")}),
      Identity("absent", {Bind("mac", "02:00:00:00:00:0b", "trusted")}),
  };
  leases_.answer.value.leases = {
      Lease("02:00:00:00:00:01", "192.168.10.5"),  Lease("02:00:00:00:00:03", "192.168.10.7"),
      Lease("", "192.168.10.30"),                   Lease("02:00:00:00:00:06", "192.168.10.40"),
      Lease("02:00:00:00:00:07", "192.168.10.70"), Lease("02:00:00:00:00:08", "192.168.10.80"),
      Lease("02:00:00:00:00:09", "192.168.10.90"), Lease("02:00:00:00:00:0a", "192.168.10.100"),
  };
  neighbors_.answer.value = {{.ip = "192.168.20.7", .mac = "02:00:00:00:00:04", .interface = "eth2",
                              .state = "REACHABLE", .source = "ip-neigh", .active = true}};
  // A disabled policy that still carries old results. It must come back empty, without even an
  // attempt stamp, and without a warning.
  config::DNSDevicePolicy off = Policy("off", "laptop", "lan", /*enabled=*/false);
  off.resolved_ips = {"192.168.10.5/32"};
  off.resolve_status = "resolved";
  off.last_resolved_at = "2026-01-01T00:00:00Z";
  cfg.dns.device_policies = {
      off,
      Policy("both", " laptop ", "lan"),
      Policy("every-network", "roamer", ""),
      Policy("one-network", "roamer", "lan"),
      Policy("elsewhere", "laptop", "guest"),
      Policy("ip-only", "cam", "lan"),
      Policy("mac-only", "nas", "guest"),
      Policy("missing", "ghost", "lan"),
      Policy("conflicted", "twin-a", "lan"),
      Policy("unconfirmed", "maybe", "lan"),
      Policy("not-eligible", "tv", "lan"),
      Policy("hint-only", "hinted", "lan"),
      Policy("no-address", "absent", "lan"),
  };

  ConfigPreparation prepared = Prepare(cfg);
  const std::string t(kNow);
  // Success and partial success set both stamps. Unresolved and blocked policies set the attempt
  // alone, leaving the field before it empty. "elsewhere" is unresolved since the laptop has an
  // address, just not on guest, whereas "no-address" is blocked because that device has none at
  // all.
  const std::map<std::string, std::string> want = {
      {"off", "|||||"},
      {"both", "resolved||192.168.10.5/32 |02:00:00:00:00:01 |" + t + "|" + t},
      {"every-network", "resolved||192.168.10.7/32 192.168.20.7/32 |02:00:00:00:00:03 "
                        "02:00:00:00:00:04 |" + t + "|" + t},
      {"one-network", "resolved||192.168.10.7/32 |02:00:00:00:00:03 |" + t + "|" + t},
      {"elsewhere", "unresolved|no current policy-eligible IP or MAC on network guest||||" + t},
      {"ip-only", "partial|no current policy-eligible MAC on network lan; firewall enforcement "
                  "can apply but DHCP options will not be advertised|192.168.10.30/32 ||" + t +
                      "|" + t},
      {"mac-only", "partial|no current policy-eligible IP on network guest; DHCP tagging can "
                   "apply but firewall enforcement will fail closed||02:00:00:00:00:05 |" + t +
                       "|" + t},
      {"missing", "unresolved|device identity not found||||" + t},
      {"conflicted", "blocked|device identity has conflicting evidence||||" + t},
      {"unconfirmed", "blocked|device identity is not confirmed||||" + t},
      {"not-eligible", "blocked|device identity is not configured as policy eligible||||" + t},
      {"hint-only", "blocked|device identity is not policy eligible||||" + t},
      {"no-address", "blocked|device identity has no current policy address||||" + t},
  };
  // With the sizes equal, a dropped policy cannot slip by the loop. An id that is not in the table
  // makes at() throw.
  ASSERT_EQ(prepared.config.dns.device_policies.size(), want.size());
  for (const config::DNSDevicePolicy& policy : prepared.config.dns.device_policies) {
    EXPECT_EQ(Written(policy), want.at(policy.id)) << policy.id;
  }
  // Warnings follow the order of the policies. Thirteen policies give nine warnings: the disabled
  // one and the three fully resolved ones stay silent.
  EXPECT_EQ(prepared.warnings,
            (std::vector<std::string>{
                R"(DNS device policy "elsewhere" is unresolved: no current policy-eligible IP )"
                "or MAC on network guest",
                R"(DNS device policy "ip-only" resolved partially: no current policy-eligible )"
                "MAC on network lan; firewall enforcement can apply but DHCP options will not "
                "be advertised",
                R"(DNS device policy "mac-only" resolved partially: no current policy-eligible )"
                "IP on network guest; DHCP tagging can apply but firewall enforcement will fail "
                "closed",
                R"(DNS device policy "missing" is unresolved: device identity not found)",
                R"(DNS device policy "conflicted" is blocked: device identity has conflicting )"
                "evidence",
                R"(DNS device policy "unconfirmed" is blocked: device identity is not confirmed)",
                R"(DNS device policy "not-eligible" is blocked: device identity is not )"
                "configured as policy eligible",
                R"(DNS device policy "hint-only" is blocked: device identity is not policy )"
                "eligible",
                R"(DNS device policy "no-address" is blocked: device identity has no current )"
                "policy address",
            }));
  // Preparation only reads the sightings: none were recorded.
  auto seen = store_->ListDeviceObservations(ctx_);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->empty());
}

TEST_F(Preparation, DynamicAliasOutcomes) {
  config::Config cfg = TwoLANs();
  // The printer's address comes from the configuration alone; no lease or sighting mentions it.
  cfg.networks[0].dhcp.static_leases = {
      {.id = "printer", .mac = "02:00:00:00:00:21", .ip = "192.168.10.21", .hostname = ""}};
  cfg.devices = {Identity("laptop", {Bind("mac", "02:00:00:00:00:01", "trusted")}),
                 Identity("idle", {Bind("mac", "02:00:00:00:00:0b", "trusted")})};
  leases_.answer.value.leases = {Lease("02:00:00:00:00:01", "192.168.10.5")};
  // Seen two years before the test's clock, yet its address is expected in the "devices" alias:
  // the age of a stored observation does not rule it out there.
  Observe({{.mac = "02:00:00:00:00:22", .ip = "192.168.10.22", .hostname = "", .source = "dhcp",
            .first_seen = ServiceTestTime("2024-01-01T00:00:00Z"),
            .last_seen = ServiceTestTime("2024-01-01T00:00:00Z")}});
  ttl_resolver_.answers = {
      {"a.example", {.addrs = {"2001:db8::a", "192.0.2.1"}, .ttl = 300}},
      {"b.example", {.addrs = {"192.0.2.2", "fe80::1"}, .ttl = 60}},
      {"c.example", {.addrs = {"198.51.100.3"}, .ttl = 0}},
      {"loop.example", {.addrs = {"127.0.0.1", "::1"}, .ttl = 30}},
      {"private.example", {.addrs = {"10.1.2.3"}, .ttl = 0}},
  };
  // Entries are split by newlines as well as by a comma and blank. The /25 lies inside the /24 and
  // is still expected in the result, so overlapping prefixes are not merged; the bare address
  // becomes a /32.
  const std::string ok_table = Table("ok.txt", "192.0.2.0/24\n192.0.2.0/25, 192.0.2.1\n");
  // Just a path; the file is not created, so reading it fails.
  const std::string missing = dir_.File("missing.txt");

  auto alias = [](std::string id) {
    config::AddressAlias a;
    a.id = std::move(id);
    return a;
  };
  config::AddressAlias fqdns = alias("fqdns");
  fqdns.fqdns = {"A.Example.", " .b.example", "c.example", "private.example"};
  // One source fails and another delivers. The values that did arrive are used, and the failure is
  // kept in the error text.
  config::AddressAlias partial = alias("partial");
  partial.fqdns = {"down.example"};
  partial.url_tables = {{.url = "", .path = ok_table}};
  // Its only source fails but an earlier result exists. The old value, its TTL of 120 and its last
  // success must survive; just the status, the error and the attempt stamp change.
  config::AddressAlias stale = alias("stale");
  stale.fqdns = {"down.example"};
  stale.resolved_values = {"203.0.113.9/32"};
  stale.resolved_ttl_seconds = 120;
  stale.resolve_status = "resolved";
  stale.last_resolved_at = "2026-01-01T00:00:00Z";
  stale.last_resolve_attempt_at = "2026-01-01T00:00:00Z";
  // No usable address and no earlier result to fall back on. "." is empty once its dot is trimmed,
  // so it is refused without a lookup and is missing from the names asked below.
  config::AddressAlias unresolved = alias("unresolved");
  unresolved.values = {"192.0.2.200"};
  unresolved.fqdns = {"loop.example", "."};
  // One MAC is answered by the static lease and one by the stored observation; "zz" does not parse
  // and the last is unknown. The identity with blanks around it is answered by the DHCP lease.
  // "idle" exists without an address and "ghost" does not exist, yet both give the same message.
  config::AddressAlias devices = alias("devices");
  devices.device_macs = {"02-00-00-00-00-21", "02:00:00:00:00:22", "zz", "02:00:00:00:00:99"};
  devices.device_ids = {" laptop ", "idle", "ghost"};
  config::AddressAlias tables = alias("tables");
  // Tables are numbered from 1 in error texts, so the missing second entry is reported as "url
  // table 2".
  tables.url_tables = {{.url = "", .path = ok_table}, {.url = "", .path = missing}};
  // The country is given in lower case and reported in upper case, as "geo DE".
  tables.geo_tables = {{.country = "de", .url = "", .path = missing}};
  cfg.firewall.aliases.addresses = {fqdns, partial, stale, unresolved, devices, tables};

  ConfigPreparation prepared = Prepare(cfg);
  const std::string t(kNow);
  // Takes the expected message from the feed reader itself, for the same path, so the test does
  // not fix the system's wording for a missing file.
  auto lstat_error = [&] {
    auto read = ReadLocalFeedFile(missing, 1);
    return read ? std::string() : read.error().Text();
  }();
  const std::map<std::string, std::string> want = {
      {"fqdns", "resolved||10.1.2.3/32 192.0.2.1/32 192.0.2.2/32 198.51.100.3/32 "
                "2001:db8::a/128 |60|" + t + "|" + t},
      {"partial", "partial|down.example: lookup failed|192.0.2.0/24 192.0.2.0/25 192.0.2.1/32 "
                  "|0|" + t + "|" + t},
      {"stale", "stale|down.example: lookup failed|203.0.113.9/32 |120|2026-01-01T00:00:00Z|" + t},
      {"unresolved", "unresolved|loop.example: no usable unicast addresses; .: empty FQDN||0||" +
                         t},
      {"devices", "partial|zz: invalid MAC address; 02:00:00:00:00:99: no observed or static "
                  "device address; idle: no policy-eligible device identity address; ghost: no "
                  "policy-eligible device identity address|192.168.10.5/32 192.168.10.21/32 "
                  "192.168.10.22/32 |0|" + t + "|" + t},
      {"tables", "partial|url table 2: " + lstat_error + "; geo DE: " + lstat_error +
                     "|192.0.2.0/24 192.0.2.0/25 192.0.2.1/32 |0|" + t + "|" + t},
  };
  for (const config::AddressAlias& a : prepared.config.firewall.aliases.addresses) {
    EXPECT_EQ(Written(a), want.at(a.id)) << a.id;
  }
  // Index 3 is "unresolved". Its literal value stays in values although the dynamic sources gave
  // nothing, and it is not copied into the resolved ones.
  EXPECT_EQ(prepared.config.firewall.aliases.addresses[3].values,
            std::vector<std::string>{"192.0.2.200"});
  // Six aliases, five warnings: "fqdns" resolved completely and stays silent.
  ASSERT_EQ(prepared.warnings.size(), 5U);
  EXPECT_EQ(prepared.warnings[0],
            R"(firewall address alias "partial" resolved partially: down.example: lookup failed)");
  EXPECT_EQ(prepared.warnings[1], R"(firewall address alias "stale" kept stale resolved values: )"
                                  "down.example: lookup failed");
  EXPECT_EQ(prepared.warnings[2],
            R"(firewall address alias "unresolved" has no resolved dynamic addresses: )"
            "loop.example: no usable unicast addresses; .: empty FQDN");
  // The opening words suffice here, since the full error texts were already compared through
  // resolve_error above.
  EXPECT_TRUE(prepared.warnings[3].starts_with(R"(firewall address alias "devices" resolved )"));
  EXPECT_TRUE(prepared.warnings[4].starts_with(R"(firewall address alias "tables" resolved )"));
  // Host names are asked trimmed of blanks and dots, in lower case.
  EXPECT_EQ(ttl_resolver_.asked,
            (std::vector<std::string>{"a.example", "b.example", "c.example", "private.example",
                                      "down.example", "down.example", "loop.example"}));
}

TEST_F(Preparation, AResolverWithoutTTLsGivesNone) {
  FakeResolver plain;
  // The scripted TTL of 300 must not reach the result: this resolver has no way to report it, so
  // the alias expects 0.
  plain.answers = {{"a.example", {.addrs = {"192.0.2.1"}, .ttl = 300}}};
  BuildWith(&plain);
  config::Config cfg = config::Default();
  config::AddressAlias a;
  a.id = "a";
  a.fqdns = {"a.example"};
  cfg.firewall.aliases.addresses = {a};
  ConfigPreparation prepared = Prepare(cfg);
  EXPECT_EQ(Written(prepared.config.firewall.aliases.addresses[0]),
            "resolved||192.0.2.1/32 |0|" + std::string(kNow) + "|" + std::string(kNow));
}

TEST_F(Preparation, FailingDeviceSourcesBecomeWarnings) {
  leases_.answer.error = base::Error("lease file unreadable");
  neighbors_.answer.error = base::Error("ip neigh failed");
  // Makes reads of the stored observations fail while the rest of the store remains usable.
  Sql("DROP TABLE device_observations;");
  config::Config cfg = config::Default();
  cfg.networks[0].dhcp.static_leases = {
      {.id = "printer", .mac = "02:00:00:00:00:21", .ip = "192.168.10.21", .hostname = ""}};
  // A binding of this type names a static lease by its id, so the identity resolves from the
  // configuration without any of the failing sources.
  cfg.devices = {Identity("printer", {Bind("static_lease", "printer", "trusted")})};
  config::AddressAlias a;
  a.id = "a";
  a.device_macs = {"02:00:00:00:00:21"};
  a.device_ids = {"printer"};
  cfg.firewall.aliases.addresses = {a};

  ConfigPreparation prepared = Prepare(cfg);
  // The static lease still answers both the MAC and the identity.
  EXPECT_EQ(prepared.config.firewall.aliases.addresses[0].resolved_values,
            std::vector<std::string>{"192.168.10.21/32"});
  EXPECT_EQ(prepared.config.firewall.aliases.addresses[0].resolve_status, "resolved");
  // The observations are reported twice, once for the MAC entries and once for the identities.
  // Leases and neighbors are reported for the identities alone.
  ASSERT_EQ(prepared.warnings.size(), 4U);
  // Matched by prefix because the rest is the store's own error text; the two reader errors
  // further down are scripted and can be compared whole.
  EXPECT_TRUE(prepared.warnings[0].starts_with(
      "firewall device aliases could not read persisted device observations: "))
      << prepared.warnings[0];
  EXPECT_TRUE(prepared.warnings[1].starts_with(
      "firewall device identity aliases could not read persisted device observations: "))
      << prepared.warnings[1];
  EXPECT_EQ(prepared.warnings[2],
            "firewall device identity aliases could not read DHCP leases: lease file unreadable");
  EXPECT_EQ(prepared.warnings[3],
            "firewall device identity aliases could not read neighbors: ip neigh failed");
}

}  // namespace
}  // namespace corvane::service
