/*
 * Checks the configured DNS records in list order and appends errors and warnings to a Result.
 * ValidateDNSRecords takes a record through its id, type, name and name uses, then, if it is
 * enabled, its values; a bad type or name ends the work on that record, while a bad id does not.
 * The names that have an address are gathered from the whole configuration before the loop, and
 * RecordTables carries ids and qualified names from one record to the next. Because those tables
 * grow as the loop runs, a name clash is reported on the later record and points back to an
 * earlier one.
 */
#include "router/validate/dns/dns_records.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/dns_rules.h"
#include "router/validate/detail/checks.h"
#include "router/validate/dns/dns_names.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

// The match is exact and in lower case, so the caller normalises the type first. CheckRecordValues
// relies on this list: whatever is not a, aaaa or txt is handled there as a single-target record.
bool KnownType(std::string_view type) {
  return type == "a" || type == "aaaa" || type == "cname" || type == "txt" || type == "mx" ||
         type == "srv";
}

// A target is written into the DNS server's configuration as one field of one line.
bool SafeTargetText(std::string_view value) {
  for (char c : value) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative, so
    // below 0x20, and refuse non-ASCII targets.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == ',') return false;
  }
  // One field as long as the whole value means no white space inside or at the ends: "m .lan"
  // gives two fields, " m.lan" one shorter field, an empty value none.
  std::vector<std::string_view> fields = base::Fields(value);
  return fields.size() == 1 && fields.front().size() == value.size();
}

// Qualified name to the path of the latest record that used it.
using NamePaths = std::map<std::string, std::string, std::less<>>;

struct RecordTables {
  IdSet ids;
  // Keyed as "a|nas.lan", so an A and an AAAA record may share a name.
  NamePaths by_type_and_name;
  // A name is filed here or in `others` by whether its record is a CNAME, so finding a clash takes
  // one lookup in the opposite map.
  NamePaths cnames;
  NamePaths others;
};

// An id that fails ValidateID is not added to `seen`, because && stops before the insert; its
// repeat gets the rule error again, not a duplicate error.
void CheckRecordID(const std::string& path, const std::string& id, IdSet& seen, Result& result) {
  if (base::TrimSpace(id).empty()) {
    result.AddErrorFragment(path, ".id is required");
  } else if (result.Check(path + ".id", ValidateID(id)) && !seen.insert(id).second) {
    result.AddErrorMessage(base::Sprintf("duplicate DNS record id %q", id));
  }
}

void CheckNameUse(const std::string& path, const std::string& type, const std::string& name,
                  RecordTables& tables, Result& result) {
  auto [same, fresh] = tables.by_type_and_name.try_emplace(type + "|" + name, path);
  if (!fresh) {
    result.AddErrorFragment(path, ".name duplicates " + same->second + " for the same record type");
    // Moving the entry on makes a third use name the second: when A records 0, 1 and 3 share a
    // name, 1 names 0 and 3 names 1.
    same->second = path;
  }
  const bool cname = type == "cname";
  NamePaths& own = cname ? tables.cnames : tables.others;
  const NamePaths& other = cname ? tables.others : tables.cnames;
  own.insert_or_assign(name, path);
  // Both orders are caught: a CNAME looks among the other types and another type among the CNAMEs,
  // so whichever comes later gets the error.
  if (auto it = other.find(name); it != other.end()) {
    result.AddErrorFragment(path, ".name conflicts with " + it->second +
                                      " because CNAME records cannot share a name with other "
                                      "records");
  }
}

void CheckRecordValues(const std::string& path, const config::DNSRecord& record,
                       const std::string& type, std::string_view domain, const IdSet& known,
                       Result& result) {
  // The counts and the [i] in the messages refer to this filtered list.
  const std::vector<std::string> values = NonEmptyStrings(record.values);
  if (type == "a" || type == "aaaa") {
    ValidateDNSAddressValues(path, values, type == "a", result);
    return;
  }
  if (type == "txt") {
    ValidateDNSTXTValues(path, values, result);
    return;
  }
  // A missing or bad target ends the checks, so number errors show up once the target is right.
  // Passing also guarantees that values.front() exists below.
  if (!ValidateSingleDNSRecordTarget(path, values, domain, result)) return;
  if (type == "srv" && !detail::InRange(record.port, 1, 65535)) {
    result.AddErrorFragment(path, ".port must be between 1 and 65535");
  }
  if ((type == "mx" || type == "srv") && !detail::InRange(record.priority, 0, 65535)) {
    result.AddErrorFragment(path, ".priority must be between 0 and 65535");
  }
  if (type == "srv" && !detail::InRange(record.weight, 0, 65535)) {
    result.AddErrorFragment(path, ".weight must be between 0 and 65535");
  }
  if (type == "cname") {
    // Qualified like the entries of `known`, so "nas" under the domain "lan" is looked up as
    // "nas.lan".
    auto target = DNSRecordNameForValidation(values.front(), domain, "cname");
    if (target.has_value() && !known.contains(*target)) {
      result.AddWarningFragment(path,
                                ".values[0] should target a configured DNS host, A/AAAA record, "
                                "or static lease; dnsmasq only serves CNAMEs for names it "
                                "already knows");
    }
  }
}

}  // namespace

void ValidateDNSRecords(const config::Config& normalized, Result& result) {
  const std::string& domain = normalized.dns.domain;
  // Built before the loop so that a CNAME may point to an A record that stands later in the list.
  const IdSet known = DNSStaticAddressRecordNames(normalized);
  RecordTables tables;
  for (size_t i = 0; i < normalized.dns.records.size(); ++i) {
    const config::DNSRecord& record = normalized.dns.records[i];
    const std::string path = IndexPath("dns.records", i);
    CheckRecordID(path, record.id, tables.ids, result);
    const std::string type = config::NormalizeDNSRecordType(record.type);
    if (!KnownType(type)) {
      result.AddErrorFragment(path, ".type must be one of a, aaaa, cname, txt, mx, srv");
      continue;
    }
    auto name = ValidateDNSRecordName(record.name, domain, type);
    if (!name.has_value()) {
      result.AddError(path + ".name", name.error());
      // Without a qualified name there is no key for the name tables, and the values are not
      // judged either.
      continue;
    }
    CheckNameUse(path, type, *name, tables, result);
    if (record.enabled) CheckRecordValues(path, record, type, domain, known, result);
  }
}

IdSet DNSStaticAddressRecordNames(const config::Config& normalized) {
  const std::string& domain = normalized.dns.domain;
  IdSet names;
  auto add = [&](std::string_view name, std::string_view type) {
    if (auto qualified = DNSRecordNameForValidation(name, domain, type)) {
      names.insert(std::move(*qualified));
    }
  };
  for (const auto& host : normalized.dns.hosts) add(host.hostname, "a");
  for (const auto& network : normalized.networks) {
    for (const auto& lease : network.dhcp.static_leases) {
      if (!lease.hostname.empty()) add(lease.hostname, "a");
    }
  }
  // CNAME names stay out, so a CNAME pointing to another CNAME gets the warning unless that name
  // also has an address.
  for (const auto& record : normalized.dns.records) {
    const std::string type = config::NormalizeDNSRecordType(record.type);
    if (type == "a" || type == "aaaa") add(record.name, type);
  }
  return names;
}

std::expected<std::string, base::Error> ValidateDNSRecordName(std::string_view name,
                                                              std::string_view domain,
                                                              std::string_view type) {
  auto qualified = DNSRecordNameForValidation(name, domain, type);
  if (!qualified.has_value()) return qualified;
  // The rule sees the qualified name: the SRV name "_sip._tcp" under "lan" is judged as
  // "_sip._tcp.lan", which has the three labels it needs.
  base::Status rule = type == "srv" ? ValidateDNSSRVName(*qualified) : ValidateHostname(*qualified);
  if (!rule.has_value()) return std::unexpected(rule.error());
  return qualified;
}

base::Status ValidateDNSSRVName(std::string_view qualified) {
  std::vector<std::string_view> labels = base::Split(qualified, '.');
  if (labels.size() < 3)
    return detail::Fail("must use _service._tcp.domain or _service._udp.domain");
  if (auto service = ValidateDNSUnderscoreServiceLabel(labels[0]); !service.has_value()) {
    return detail::Fail("service label " + service.error().Text());
  }
  if (labels[1] != "_tcp" && labels[1] != "_udp")
    return detail::Fail("protocol label must be _tcp or _udp");
  // Everything after the second dot.
  std::string_view rest = qualified.substr(labels[0].size() + labels[1].size() + 2);
  // For "_sip._tcp.lan" the offset is 4 + 4 + 2 = 10, which leaves "lan". Underscores are refused
  // in this part.
  return ValidateHostname(rest);
}

base::Status ValidateDNSUnderscoreServiceLabel(std::string_view label) {
  // A lone '_' fails here too, which keeps label[1] below in range.
  if (label.size() < 2 || label.front() != '_') return detail::Fail("must start with '_'");
  // The '_' is left out of the count: 62 more characters make 63, the longest label DNS allows.
  if (label.size() - 1 > 62) return detail::Fail("must be 63 characters or fewer");
  if (label[1] == '-' || label.back() == '-') return detail::Fail("must not start or end with '-'");
  std::string_view body = label.substr(1);
  bool plain = std::all_of(body.begin(), body.end(),
                           [](char c) { return base::IsAsciiAlnum(c) || c == '-'; });
  if (!plain) return detail::Fail("may contain only ASCII letters, digits, '-' after '_'");
  return {};
}

void ValidateDNSAddressValues(std::string_view record_path, std::span<const std::string> values,
                              bool ipv4, Result& result) {
  if (values.empty()) {
    result.AddErrorFragment(record_path, ".values requires at least one address");
    return;
  }
  std::set<std::string> seen;
  const std::string list_path = std::string(record_path) + ".values";
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string path = IndexPath(list_path, i);
    auto addr = netaddr::ParseAddr(values[i]);
    if (!addr.has_value()) {
      result.AddErrorFragment(path, " must be a valid IP address");
      continue;
    }
    // Family and usability are separate tests, so "::" in an A record gets both errors.
    if (ipv4 && !addr->Is4()) result.AddErrorFragment(path, " must be an IPv4 address");
    if (!ipv4 && addr->Is4()) result.AddErrorFragment(path, " must be an IPv6 address");
    if (addr->IsUnspecified() || addr->IsMulticast()) {
      result.AddErrorFragment(path, " must be a usable unicast address");
    }
    // Compares the text of the parsed address, not the spelling in the configuration. An address
    // of the wrong family is entered as well, so its repeat is also reported.
    if (!seen.insert(addr->String()).second) {
      result.AddErrorFragment(path, " duplicates another address in this record");
    }
  }
}

void ValidateDNSTXTValues(std::string_view record_path, std::span<const std::string> values,
                          Result& result) {
  if (values.empty()) {
    result.AddErrorFragment(record_path, ".values requires at least one TXT value");
    return;
  }
  const std::string list_path = std::string(record_path) + ".values";
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string path = IndexPath(list_path, i);
    const std::string& value = values[i];
    if (value.size() > 255) result.AddErrorFragment(path, " must be 255 characters or fewer");
    // The length 5 is given because a view made from the literal alone would end before the NUL
    // and not search for it.
    if (value.find_first_of(std::string_view(",\"\r\n\0", 5)) != std::string::npos) {
      result.AddErrorFragment(path, " must not contain commas, quotes, or control characters");
    }
  }
}

bool ValidateSingleDNSRecordTarget(std::string_view record_path,
                                   std::span<const std::string> values, std::string_view domain,
                                   Result& result) {
  if (values.size() != 1) {
    result.AddErrorFragment(record_path, ".values requires exactly one target");
    return false;
  }
  const std::string path = std::string(record_path) + ".values[0]";
  auto target = DNSRecordNameForValidation(values.front(), domain, "cname");
  if (!target.has_value()) {
    result.AddError(path, target.error());
    return false;
  }
  // Tests the value as configured, not its qualified form.
  if (!SafeTargetText(values.front())) {
    result.AddErrorFragment(path, " must not contain commas, white space, or control characters");
    return false;
  }
  return true;
}

}  // namespace corvane::validate
