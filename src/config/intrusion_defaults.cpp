/*
 * Builds the default intrusion section and the table of built-in rule sources it is filled from.
 * BuildTable assembles the sources with their categories and then an id index over them;
 * BuiltInIntrusionSources keeps that one table for the whole program. The lookups hand out
 * pointers into the shared table, while the Default functions hand out copies a caller may edit.
 * The current download address sits beside the earlier ones, so a stored address can be recognised
 * as an old default.
 */
#include "config/security_rules.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/detail/intrusion_builtins.h"

namespace corvane::config {
namespace detail {
namespace {

// Feeds both the ET Open table entry and CurrentETOpenURL, so the two cannot drift apart. When
// this value changes, IsLegacyETOpenURL recognises the outgoing one only if it is added to the
// list below, whose size of 2 must grow with it.
constexpr std::string_view kETOpenURL =
    "https://rules.emergingthreats.net/open/suricata-8.0.5/emerging.rules.tar.gz";
// Defaults of earlier releases; stored documents still carry them.
constexpr std::array<std::string_view, 2> kLegacyETOpenURLs = {
    "https://rules.emergingthreats.net/open/suricata-7.0.3/emerging.rules.tar.gz",
    "https://rules.emergingthreats.net/open/suricata-6.0.12/emerging.rules.tar.gz",
};

// One compile-time row. The views point at string literals, which live as long as the program, so
// rows can be read at any time without owning text.
struct CategoryRow {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  bool enabled;
};

// The size is part of the type: a 26th row does not compile until 25 is raised, while removing a
// row without lowering it leaves a blank last row, which would turn into a category with an empty
// id and the file name "emerging-.rules". Row order becomes category order in the default
// configuration.
constexpr std::array<CategoryRow, 25> kETOpenCategories = {{
    {"attack_response", "Attack Response",
     "Command output, shell responses, and post-exploitation response patterns.", true},
    {"exploit", "Exploit",
     "Exploit attempts against network services, applications, and vulnerable software.", true},
    {"malware", "Malware", "Known malware traffic, payloads, and command-and-control indicators.",
     true},
    {"mobile_malware", "Mobile Malware", "Android and mobile malware network indicators.", false},
    {"netbios", "NetBIOS",
     "NetBIOS and SMB discovery plus suspicious Windows file-sharing activity.", false},
    {"p2p", "P2P",
     "Peer-to-peer protocol activity; useful for policy visibility and often noisy on home "
     "networks.",
     false},
    {"phishing", "Phishing",
     "Phishing infrastructure, lures, and suspicious credential-theft traffic.", true},
    {"pop3", "POP3", "POP3 mail protocol attacks and suspicious mail-client activity.", false},
    {"remote_access", "Remote Access",
     "Remote administration tools, RATs, and remote-control traffic patterns.", true},
    {"rpc", "RPC", "RPC service probes and exploit attempts.", false},
    {"scada", "SCADA", "Industrial control protocol probes and exploit attempts.", false},
    {"scan", "Scan", "Port scans, vulnerability scans, and network reconnaissance.", true},
    {"shellcode", "Shellcode", "Exploit payload and shellcode signatures.", true},
    {"smtp", "SMTP", "SMTP abuse, relay, and mail-server attack indicators.", false},
    {"snmp", "SNMP", "SNMP discovery, brute force, and management-plane probes.", false},
    {"sql", "SQL", "SQL injection and database attack attempts.", true},
    {"telnet", "Telnet", "Telnet brute force, IoT botnet, and legacy management probes.", true},
    {"tftp", "TFTP", "TFTP abuse and legacy file-transfer attack indicators.", false},
    {"tor", "Tor", "Tor exit and relay indicators; useful for policy visibility.", false},
    {"user_agents", "User Agents", "Known malicious or suspicious HTTP user-agent strings.", true},
    {"voip", "VoIP", "SIP and VoIP scans, brute force, and protocol abuse.", false},
    {"web_client", "Web Client", "Browser and client-side exploit plus drive-by download attempts.",
     true},
    {"web_server", "Web Server",
     "Web server exploit attempts and suspicious inbound HTTP activity.", true},
    {"web_specific_apps", "Web Specific Apps", "Application-specific web exploit signatures.",
     true},
    {"worm", "Worm", "Worm propagation and automated exploit traffic.", true},
}};

// Takes the file name by value so that a name built at run time can be moved in; the other texts
// come from literals.
IntrusionRuleCategory Category(std::string_view id, std::string_view name,
                               std::string_view description, bool enabled, std::string filename) {
  IntrusionRuleCategory category;
  category.id = id;
  category.name = name;
  category.description = description;
  category.enabled = enabled;
  category.filename = std::move(filename);
  return category;
}

std::vector<IntrusionRuleCategory> ETOpenCategories() {
  std::vector<IntrusionRuleCategory> categories;
  categories.reserve(kETOpenCategories.size());
  // For id "web_client" this gives "emerging-web_client.rules". The id is turned into a
  // std::string first because a literal and a string_view cannot be joined with + in C++20. Since
  // the name is derived from the id, renaming an id also changes which file the category points
  // to.
  for (const auto& row : kETOpenCategories) {
    // The Tor list is the one file that is not named after the ET prefix.
    std::string filename =
        row.id == "tor" ? "tor.rules" : "emerging-" + std::string(row.id) + ".rules";
    categories.push_back(
        Category(row.id, row.name, row.description, row.enabled, std::move(filename)));
  }
  return categories;
}

IntrusionRuleSource Source(std::string_view id, std::string_view name, std::string_view description,
                           bool enabled, std::string_view kind, std::string_view url,
                           std::vector<IntrusionRuleCategory> categories) {
  IntrusionRuleSource source;
  source.id = id;
  source.name = name;
  source.description = description;
  source.enabled = enabled;
  source.kind = kind;
  source.url = url;
  source.categories = std::move(categories);
  return source;
}

// The order of the push_back calls is the order in which sources appear in the defaults and are
// searched. Each entry starts with an empty index, the trailing {}, which the last loop fills.
std::vector<BuiltInIntrusionSource> BuildTable() {
  std::vector<BuiltInIntrusionSource> table;
  table.push_back(
      {Source(kETOpenSourceID, "ET Open",
              "Community Emerging Threats Suricata rules for broad malware, exploit, scan, "
              "phishing, and policy detection.",
              true, "suricata-tar-gz", kETOpenURL, ETOpenCategories()),
       {}});
  // The source flag and the category flag are separate values: here the source starts disabled
  // while its single category is already marked enabled. The same holds for the TLS certificate
  // source below.
  table.push_back(
      {Source(
           kSSLBLJA3SourceID, "SSLBL JA3 Fingerprints",
           "SSLBL Suricata rules for malicious TLS client fingerprints associated with malware and "
           "botnet traffic.",
           false, "suricata-rules", "https://sslbl.abuse.ch/blacklist/ja3_fingerprints.rules",
           {Category("ja3_fingerprints", "JA3 Fingerprints",
                     "Known malicious JA3 TLS client fingerprints seen in malware and "
                     "command-and-control traffic.",
                     true, "sslbl-ja3-fingerprints.rules")}),
       {}});
  table.push_back(
      {Source(kSSLBLTLSCertSourceID, "SSLBL TLS Certificate Fingerprints",
              "SSLBL Suricata rules for malicious TLS certificate fingerprints used by malware "
              "infrastructure.",
              false, "suricata-rules",
              "https://sslbl.abuse.ch/blacklist/sslblacklist_tls_cert.rules",
              {Category(
                  "tls_cert_fingerprints", "TLS Certificate Fingerprints",
                  "Known malicious TLS certificate fingerprints associated with malware and botnet "
                  "infrastructure.",
                  true, "sslbl-tls-cert-fingerprints.rules")}),
       {}});
  // Index only once the table stops moving: the keys view its strings.
  for (auto& entry : table) {
    // Stores positions, not pointers: in ET Open "exploit" is the second row, so its key maps to
    // 1. Reordering or removing categories after this point would make the positions wrong.
    for (size_t i = 0; i < entry.source.categories.size(); ++i) {
      entry.category_index.emplace(entry.source.categories[i].id, i);
    }
  }
  // Returning the vector moves it or builds it in place, and either way its elements stay where
  // they are, so the index keys remain valid. A copied entry would be different: its keys would
  // still view the strings of the entry it was copied from.
  return table;
}

}  // namespace

// Goes from id to position to element. The result is null for an unknown id, and otherwise points
// into this entry's own category vector, so it is good only while the entry lives and that vector
// is unchanged.
const IntrusionRuleCategory* BuiltInIntrusionSource::FindCategory(std::string_view id) const {
  auto it = category_index.find(id);
  return it == category_index.end() ? nullptr : &source.categories[it->second];
}

// Built on the first call; C++ makes the initialisation of a local static thread-safe, so
// concurrent first callers get one finished table. It is const and never rebuilt, which keeps
// pointers and references into it usable until static destruction at exit.
const std::vector<BuiltInIntrusionSource>& BuiltInIntrusionSources() {
  static const std::vector<BuiltInIntrusionSource> table = BuildTable();
  return table;
}

// Scans in table order, which is cheap for three entries. The loop variable must stay a reference,
// because the address returned is that of the table element.
const BuiltInIntrusionSource* FindBuiltInIntrusionSource(std::string_view id) {
  for (const auto& entry : BuiltInIntrusionSources()) {
    if (entry.source.id == id) return &entry;
  }
  return nullptr;
}

std::string_view CurrentETOpenURL() { return kETOpenURL; }

// Compares whole strings exactly: the 7.0.3 and 6.0.12 addresses give true, while the current
// 8.0.5 address, an empty text or an old address with a trailing space gives false.
bool IsLegacyETOpenURL(std::string_view url) {
  for (auto legacy : kLegacyETOpenURLs) {
    if (url == legacy) return true;
  }
  return false;
}

}  // namespace detail

// Copies the source part of each entry and leaves the index behind, since its keys view the shared
// table's strings. Disabled sources are included too.
std::vector<IntrusionRuleSource> DefaultIntrusionRuleSources() {
  std::vector<IntrusionRuleSource> sources;
  sources.reserve(detail::BuiltInIntrusionSources().size());
  for (const auto& entry : detail::BuiltInIntrusionSources()) sources.push_back(entry.source);
  return sources;
}

// The lookup cannot return null here because BuildTable adds an entry under this same id; removing
// or renaming that entry would make this a null dereference. The categories are returned as a
// copy.
std::vector<IntrusionRuleCategory> DefaultETOpenRuleCategories() {
  return detail::FindBuiltInIntrusionSource(detail::kETOpenSourceID)->source.categories;
}

// The section starts switched off, yet its rule sources keep their own flags, so ET Open is
// already marked enabled inside a disabled section.
IntrusionConfig DefaultIntrusionConfig() {
  IntrusionConfig intrusion;
  intrusion.enabled = false;
  intrusion.engine = "suricata";
  intrusion.mode = "alert";
  intrusion.auto_refresh = true;
  intrusion.refresh_interval = "24h";
  intrusion.interfaces = {"lan"};
  // Separate from the section's own mode, which is "alert" above. Designated initialisers must
  // follow the declaration order of the policy's fields, and a field not named here takes its
  // default.
  intrusion.response_policy = {.mode = "block", .minimum_severity = 2};
  intrusion.rule_sources = DefaultIntrusionRuleSources();
  return intrusion;
}

}  // namespace corvane::config
