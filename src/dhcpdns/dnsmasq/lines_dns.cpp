// DNS lines: zones, the security filter, local hosts and records.
#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/dns_rules.h"
#include "dhcpdns/dnsmasq/detail/instance.h"

namespace corvane::dnsmasq::detail {
namespace {

constexpr std::string_view kDefaultSinkhole = "0.0.0.0";
constexpr size_t kMaxDNSNameLength = 253;
constexpr size_t kMaxDNSLabelLength = 63;

std::string_view TrimDots(std::string_view text) {
  text = base::TrimSpace(text);
  const size_t first = text.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of('.') - first + 1);
}

// Only such names reach the filter lines: "#" would mean every domain to dnsmasq, a '/'
// would end the domain part early, and dnsmasq refuses a label longer than 63 bytes.
bool IsPlainDNSName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDNSNameLength) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!base::IsAsciiAlnum(c) && c != '-' && c != '_') return false;
    if (++label > kMaxDNSLabelLength) return false;
  }
  return label != 0;
}

// The allowed domains, looked up by label suffix: one lookup per label whose suffix length
// some allowed entry has, so a long block list costs the same whatever the allowed list.
class AllowedSet {
 public:
  explicit AllowedSet(const std::vector<std::string>& allowed) {
    for (const std::string& domain : allowed) {
      if (domain.size() >= lengths_.size()) continue;  // no blocked name is that long
      set_.insert(domain);
      lengths_.set(domain.size());
    }
  }

  // Whether `domain` equals an allowed entry or ends with "." and one.
  [[nodiscard]] bool Allows(std::string_view domain) const {
    if (set_.empty()) return false;
    for (size_t pos = 0; pos <= domain.size(); ++pos) {
      const size_t length = domain.size() - pos;
      if (length < lengths_.size() && lengths_.test(length) && set_.contains(domain.substr(pos))) {
        return true;
      }
      while (pos < domain.size() && domain[pos] != '.') ++pos;  // names are short: no memchr
    }
    return false;
  }

 private:
  std::unordered_set<std::string_view> set_;
  std::bitset<kMaxDNSNameLength + 1> lengths_;
};

// The first eight bytes as one big-endian integer, zero-padded: ordering by it and then by
// the whole name is byte order.
uint64_t PrefixKey(std::string_view name) {
  if (name.size() >= sizeof(uint64_t)) {
    uint64_t key = 0;
    std::memcpy(&key, name.data(), sizeof key);
    return std::endian::native == std::endian::little ? std::byteswap(key) : key;
  }
  uint64_t key = 0;
  for (size_t i = 0; i < sizeof key; ++i) {
    key <<= 8;
    if (i < name.size()) key |= static_cast<unsigned char>(name[i]);
  }
  return key;
}

// Byte order, in time linear in the list: a radix sort on the first eight bytes (skipping
// those in which all names agree), then each run of names that share them sorted by
// comparison. A list that arrives sorted is only checked.
void SortNames(std::vector<std::string_view>& names) {
  if (std::ranges::is_sorted(names)) return;
  struct Keyed {
    uint64_t key;
    std::string_view name;
  };
  constexpr size_t kDigits = sizeof(uint64_t);
  const size_t n = names.size();
  std::vector<Keyed> from(n);
  std::vector<Keyed> to(n);
  std::array<std::array<size_t, 256>, kDigits> counts{};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = PrefixKey(names[i]);
    from[i] = {key, names[i]};
    for (size_t d = 0; d < kDigits; ++d) ++counts[d][(key >> (8 * d)) & 0xff];
  }
  for (size_t d = 0; d < kDigits; ++d) {
    const size_t shift = 8 * d;
    std::array<size_t, 256>& count = counts[d];
    if (count[(from[0].key >> shift) & 0xff] == n) continue;  // every name has this byte
    size_t offset = 0;
    for (size_t& c : count) offset += std::exchange(c, offset);
    for (const Keyed& k : from) to[count[(k.key >> shift) & 0xff]++] = k;
    from.swap(to);
  }
  for (size_t i = 0; i < n;) {
    size_t end = i + 1;
    while (end < n && from[end].key == from[i].key) ++end;
    if (end - i > 1) {
      std::sort(from.begin() + static_cast<ptrdiff_t>(i),
                from.begin() + static_cast<ptrdiff_t>(end),
                [](const Keyed& a, const Keyed& b) { return a.name < b.name; });
    }
    i = end;
  }
  for (size_t i = 0; i < n; ++i) names[i] = from[i].name;
}

// The entries of config::EffectiveDNSBlockedDomains, sorted and unique, as views into the
// shield's list (`lists`; the switches are read from the normalised `dns`), which `managed`
// is given to keep them valid: a managed list of many thousand names is neither copied nor
// re-cased. Every other entry is kept in `owned`.
std::vector<std::string_view> BlockedDomains(const config::DNSConfig& dns,
                                             const config::DNSConfig& lists,
                                             base::TextList& managed,
                                             std::deque<std::string>& owned) {
  std::vector<std::string_view> domains;
  auto add = [&](std::string_view entry, bool kept) {
    std::optional<std::string_view> view = config::NormalizedDNSListDomainView(entry);
    if (!view) {
      view = owned.emplace_back(config::NormalizeDNSListDomain(entry));
    } else if (!kept) {
      view = owned.emplace_back(*view);
    }
    if (!view->empty()) domains.push_back(*view);
  };
  if (dns.security.enabled) {
    for (const std::string& entry : lists.security.blocked_domains) add(entry, false);
  }
  if (dns.shield.enabled) {
    for (std::string& entry : config::DNSShieldBuiltinBlockedDomains(dns.shield)) {
      add(owned.emplace_back(std::move(entry)), true);
    }
    managed = lists.shield.managed_blocked_domains;
    domains.reserve(domains.size() + managed.size());
    for (std::string_view entry : managed) add(entry, true);
  }
  SortNames(domains);
  auto [first, last] = std::ranges::unique(domains);
  domains.erase(first, last);
  return domains;
}

base::Error ZoneError(const config::DNSZone& zone, const base::Error& cause) {
  return base::Errorf("render DNS zone %s: %w", zone.id, cause);
}

base::Error RecordError(const config::DNSRecord& record, const base::Error& cause) {
  return base::Errorf("render DNS record %s: %w", record.id, cause);
}

std::expected<std::string, base::Error> QualifiedName(std::string_view raw,
                                                      std::string_view raw_domain,
                                                      std::string_view type) {
  const std::string_view name = TrimDots(raw);
  if (name.empty()) return std::unexpected(base::Error("record name is required"));
  const std::string_view domain = TrimDots(raw_domain);
  if (name == "@") {
    if (domain.empty()) return std::unexpected(base::Error("@ record name requires dns.domain"));
    return std::string(domain);
  }
  if (domain.empty()) return std::string(name);
  const std::string lower_name = base::ToLower(name);
  std::string suffix = ".";
  suffix += base::ToLower(domain);
  if (lower_name.ends_with(suffix)) return std::string(name);
  const auto dots = std::ranges::count(name, '.');
  if (dots > 0 && !(type == "srv" && dots == 1)) return std::string(name);
  return std::string(name) + "." + std::string(domain);
}

base::Status RecordLine(const config::DNSRecord& record, std::string_view domain,
                        std::string& out) {
  const std::string type = config::NormalizeDNSRecordType(record.type);
  auto owner = QualifiedName(record.name, domain, type);
  if (!owner) return std::unexpected(owner.error());
  if (auto ok = CheckLineValue("name", *owner); !ok) return ok;
  const std::vector<std::string> values = config::TrimmedStrings(record.values);
  for (const std::string& value : values) {
    if (auto ok = CheckLineValue("value", value); !ok) return ok;
  }
  auto target = [&]() { return QualifiedName(values.front(), domain, type); };
  auto joined = [&]() {
    std::string text;
    for (const std::string& value : values) text += "," + value;
    return text;
  };
  if (type == "a" || type == "aaaa") {
    if (values.empty()) {
      return std::unexpected(base::Error("address record requires at least one IP address"));
    }
    AppendLine(out, {"host-record=", *owner, joined()});
  } else if (type == "mx") {
    if (values.size() != 1)
      return std::unexpected(base::Error("MX record requires exactly one target"));
    auto to = target();
    if (!to) return std::unexpected(to.error());
    AppendLine(out, {base::Sprintf("mx-host=%s,%s,%d", *owner, *to, record.priority)});
  } else if (type == "srv") {
    if (values.size() != 1)
      return std::unexpected(base::Error("SRV record requires exactly one target"));
    auto to = target();
    if (!to) return std::unexpected(to.error());
    AppendLine(out, {base::Sprintf("srv-host=%s,%s,%d,%d,%d", *owner, *to, record.port,
                                   record.priority, record.weight)});
  } else if (type == "txt") {
    if (values.empty())
      return std::unexpected(base::Error("TXT record requires at least one value"));
    AppendLine(out, {"txt-record=", *owner, joined()});
  } else if (type == "cname") {
    if (values.size() != 1) {
      return std::unexpected(base::Error("CNAME record requires exactly one target"));
    }
    auto to = target();
    if (!to) return std::unexpected(to.error());
    AppendLine(out, {"cname=", *owner, ",", *to});
  } else {
    return std::unexpected(base::Errorf("unsupported DNS record type %q", record.type));
  }
  return {};
}

}  // namespace

base::Status ZoneLines(const config::Config& config, std::string& out) {
  std::unordered_set<std::string> seen;
  if (!config.dns.domain.empty()) seen.insert("local|" + config.dns.domain);
  for (const config::DNSZone& zone : config.dns.zones) {
    if (!zone.enabled) continue;
    const std::string_view domain = TrimDots(zone.domain);
    if (domain.empty()) continue;
    const std::string mode = config::NormalizeDNSZoneMode(zone.mode);
    if (mode == "local") {
      std::string key = "local|";
      key += base::ToLower(domain);
      if (!seen.insert(std::move(key)).second) continue;
      if (auto ok = CheckLineValue("domain", domain); !ok) {
        return std::unexpected(ZoneError(zone, ok.error()));
      }
      AppendLine(out, {"local=/", domain, "/"});
    } else if (mode == "forward") {
      for (const std::string& raw : zone.upstream_servers) {
        const std::string_view server = base::TrimSpace(raw);
        if (server.empty()) continue;
        for (auto [field, value] :
             {std::pair{"domain", domain}, std::pair{"upstream server", server}}) {
          if (auto ok = CheckLineValue(field, value); !ok) {
            return std::unexpected(ZoneError(zone, ok.error()));
          }
        }
        AppendLine(out, {"server=/", domain, "/", server});
      }
    }
  }
  return {};
}

std::expected<FilterLines, base::Error> SecurityLines(const config::Config& config,
                                                      const config::DNSConfig& lists) {
  const config::DNSSecurityConfig& security = config.dns.security;
  FilterLines filter;
  const std::string sinkhole =
      security.sinkhole_address.empty() ? std::string(kDefaultSinkhole) : security.sinkhole_address;
  if (auto ok = CheckLineValue("sinkhole address", sinkhole); !ok) {
    return std::unexpected(base::Errorf("render DNS settings: %w", ok.error()));
  }
  // dnsmasq answers a name's A and AAAA questions from its address lines and forwards every
  // other one, unless a local line keeps them (then without data): "#" answers both families
  // with the unspecified address, an address of its own only its family, "#" the other one.
  auto parsed = netaddr::ParseAddr(sinkhole);
  if (parsed && parsed->IsUnspecified()) {
    filter.answers = {"#"};
  } else {
    filter.answers = {sinkhole, "#"};
  }

  AppendLine(filter.head, {"# DNS security filtering"});
  AppendLine(filter.head, {"stop-dns-rebind"});
  const std::vector<std::string> allowed =
      config::UniqueSortedDomains(lists.security.allowed_domains);
  for (const std::string& domain : allowed) {
    if (IsPlainDNSName(domain)) AppendLine(filter.head, {"server=/", domain, "/#"});
  }
  const AllowedSet allowed_set(allowed);
  std::vector<std::string_view> blocked =
      BlockedDomains(config.dns, lists, filter.managed, filter.owned);
  std::erase_if(blocked, [&](std::string_view domain) {
    return !IsPlainDNSName(domain) || allowed_set.Allows(domain);
  });
  filter.blocked = std::move(blocked);
  return filter;
}

namespace {

constexpr std::string_view kAddressPrefix = "address=/";
constexpr std::string_view kLocalPrefix = "local=/";
// dnsmasq reads a line of at most 1024 bytes: the names of a line stay well below.
constexpr size_t kMaxLineBytes = 1000;

char* Put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The names [from, to) of `blocked` as lines: one per answer, "address=/a/b/.../<answer>",
// then "local=/a/b/.../", as many names to a line as fit. Calls `emit` with each name
// group's range and the bytes of its lines.
template <typename Emit>
void ForEachGroup(const std::vector<std::string_view>& blocked,
                  const std::vector<std::string>& answers, size_t from, size_t to, Emit&& emit) {
  size_t longest_answer = 0;
  size_t answer_bytes = 0;
  for (const std::string& answer : answers) {
    longest_answer = std::max(longest_answer, answer.size());
    answer_bytes += kAddressPrefix.size() + answer.size() + 1;
  }
  const size_t fixed = kAddressPrefix.size() + longest_answer + 1;
  while (from < to) {
    size_t names = 0;  // the names and a '/' after each
    size_t end = from;
    while (end < to && (end == from || fixed + names + blocked[end].size() + 1 <= kMaxLineBytes)) {
      names += blocked[end].size() + 1;
      ++end;
    }
    emit(from, end, answers.size() * names + answer_bytes + kLocalPrefix.size() + names + 1);
    from = end;
  }
}

}  // namespace

size_t FilterLines::PartSize(size_t i) const {
  const size_t from = std::min(i * kNamesPerPart, blocked.size());
  size_t size = 0;
  ForEachGroup(blocked, answers, from, std::min(from + kNamesPerPart, blocked.size()),
               [&](size_t, size_t, size_t bytes) { size += bytes; });
  return size;
}

size_t FilterLines::Size() const {
  size_t size = 0;
  for (size_t i = 0; i < Parts(); ++i) size += PartSize(i);
  return size;
}

size_t FilterLines::Parts() const { return (blocked.size() + kNamesPerPart - 1) / kNamesPerPart; }

BlockedText::BlockedText(std::shared_ptr<const FilterLines> filter, size_t first, size_t last)
    : filter_(std::move(filter)), first_(first), last_(last), size_(0) {
  for (size_t i = first_; i < last_; ++i) size_ += filter_->PartSize(i);
}

std::vector<base::SharedText> BlockedText::Slices(size_t bytes) const {
  std::vector<base::SharedText> out;
  size_t from = first_;
  size_t size = 0;
  for (size_t i = first_; i < last_; ++i) {
    const size_t part = filter_->PartSize(i);
    if (i > from && size + part > bytes) {
      out.emplace_back(std::make_shared<const BlockedText>(filter_, from, i));
      from = i;
      size = 0;
    }
    size += part;
  }
  if (from < last_) out.emplace_back(std::make_shared<const BlockedText>(filter_, from, last_));
  return out;
}

std::string_view FilterLines::Part(size_t i, std::string& scratch) const {
  // Hundreds of thousands of names: a part's lines are written straight into the sized text.
  const size_t from = std::min(i * kNamesPerPart, blocked.size());
  const size_t to = std::min(from + kNamesPerPart, blocked.size());
  size_t size = 0;
  ForEachGroup(blocked, answers, from, to, [&](size_t, size_t, size_t bytes) { size += bytes; });
  scratch.resize_and_overwrite(size, [&](char* text, size_t) {
    char* at = text;
    auto names = [&](size_t first, size_t last) {
      for (size_t n = first; n < last; ++n) at = Put(Put(at, blocked[n]), "/");
    };
    ForEachGroup(blocked, answers, from, to, [&](size_t first, size_t last, size_t) {
      for (const std::string& answer : answers) {
        at = Put(at, kAddressPrefix);
        names(first, last);
        at = Put(Put(at, answer), "\n");
      }
      at = Put(at, kLocalPrefix);
      names(first, last);
      at = Put(at, "\n");
    });
    assert(at == text + size);
    return size;
  });
  return scratch;
}

namespace {

// A hosts file splits its lines at white space and ends them at '#'.
base::Status CheckHostsValue(std::string_view field, std::string_view value) {
  if (auto ok = CheckLineValue(field, value); !ok) return ok;
  if (value.empty() || value.find_first_of(" \t\v\f#") != std::string_view::npos) {
    return std::unexpected(base::Errorf("%s %q cannot be written into a hosts file", field, value));
  }
  return {};
}

}  // namespace

base::Status HostsLines(const config::Config& config, std::string& out) {
  const std::string& domain = config.dns.domain;
  if (!config.dns.hosts.empty() && !domain.empty()) {
    if (auto ok = CheckHostsValue("domain", domain); !ok) {
      return std::unexpected(base::Errorf("render DNS settings: %w", ok.error()));
    }
  }
  for (const config::DNSHost& host : config.dns.hosts) {
    for (auto [field, value] : {std::pair{"hostname", std::string_view(host.hostname)},
                                std::pair{"address", std::string_view(host.address)}}) {
      if (auto ok = CheckHostsValue(field, value); !ok) {
        return std::unexpected(base::Errorf("render DNS host %s: %w", host.id, ok.error()));
      }
    }
    if (!domain.empty() && host.hostname.find('.') == std::string::npos) {
      AppendLine(out, {host.address, " ", host.hostname, " ", host.hostname, ".", domain});
    } else {
      AppendLine(out, {host.address, " ", host.hostname});
    }
  }
  return {};
}

base::Status DNSRecordLines(const config::Config& config, std::string& out) {
  for (const config::DNSRecord& record : config.dns.records) {
    if (!record.enabled) continue;
    if (auto ok = RecordLine(record, config.dns.domain, out); !ok) {
      return std::unexpected(RecordError(record, ok.error()));
    }
  }
  return {};
}

}  // namespace corvane::dnsmasq::detail
