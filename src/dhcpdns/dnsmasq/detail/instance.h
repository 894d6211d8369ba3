// The instance renderer and its line builders, shared by the files of this package only.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/line_value.h"
#include "base/shared_text.h"
#include "base/text_list.h"
#include "config/config.h"
#include "dhcpdns/dnsmasq/render.h"

namespace corvane::dnsmasq::detail {

// The device policies of one network that write lines, and the sorted policy tags of
// each MAC address they resolved to, by normalised MAC in byte order.
struct NetworkPolicies {
  std::vector<const config::DNSDevicePolicy*> policies;
  std::map<std::string, std::vector<std::string>, std::less<>> tags_by_mac;
};

// The DNS security filter lines, shared by every instance: the block list is never written
// out whole, since it may hold hundreds of thousands of names. Its text (BlockedText) is
// made part by part as it is read, from views of the document's shield list, whose buffer
// `managed` shares, and of the names only `owned` holds.
struct FilterLines {
  std::string head;                       // comment, stop-dns-rebind and the allowed-domain lines
  std::vector<std::string_view> blocked;  // the names to sinkhole, in order
  base::TextList managed;                 // the shield's list, whose names `blocked` views
  std::deque<std::string> owned;          // names that `blocked` views and nothing else holds
  // The addresses a blocked name is answered with, each on a line of its own; "#" stands
  // for 0.0.0.0 and :: at once, and answers the family an address of its own leaves out.
  std::vector<std::string> answers;

  // The size of the block list's lines: for each group of names that fits a line, one line
  // "address=/" + the names + "/" + answer per answer, then "local=/" + the names + "/",
  // which keeps every other question about them from going upstream (each name and its
  // subdomains followed by '/').
  [[nodiscard]] size_t Size() const;
  // Parts of this many names each, the last one fewer; a line never spans two.
  static constexpr size_t kNamesPerPart = 1024;
  [[nodiscard]] size_t Parts() const;
  [[nodiscard]] size_t PartSize(size_t i) const;
  [[nodiscard]] std::string_view Part(size_t i, std::string& scratch) const;
};

// The block list's text, or the lines of parts [first, last) of it, made on demand from the
// filter lines it shares.
class BlockedText final : public base::TextSource {
 public:
  // Its size is counted once: it is asked for often (a comparison, a JSON field's emptiness).
  explicit BlockedText(std::shared_ptr<const FilterLines> filter)
      : BlockedText(filter, 0, filter->Parts()) {}
  BlockedText(std::shared_ptr<const FilterLines> filter, size_t first, size_t last);
  [[nodiscard]] size_t size() const override { return size_; }
  [[nodiscard]] size_t parts() const override { return last_ - first_; }
  [[nodiscard]] std::string_view Part(size_t i, std::string& scratch) const override {
    return filter_->Part(first_ + i, scratch);
  }
  // The text in slices of whole parts, each of at most `bytes` (or one part), in order.
  [[nodiscard]] std::vector<base::SharedText> Slices(size_t bytes) const;

 private:
  std::shared_ptr<const FilterLines> filter_;
  size_t first_;
  size_t last_;
  size_t size_;
};

// What every instance of one render shares, built once from the normalised
// configuration and the document's DNS domain lists, which must outlive it.
struct RenderInputs {
  const config::Config* config = nullptr;
  bool filtering = false;       // DNS security or the shield: query log and filter lines
  bool local_resolver = false;  // forward to the local resolver
  // The upstream block outside a VRF, and inside one.
  std::string upstream;
  std::string vrf_upstream;
  // Domain and zone lines, the same in every instance; in the DNS instance of a group whose
  // DHCP runs apart, without the domain's local line (it asks the DHCP instance instead).
  std::string shared_head;
  std::string split_head;
  std::shared_ptr<const FilterLines> filter;
  // The block list's text, shared by every instance; empty without blocked names.
  base::SharedText blocked;
  bool enable_ra = false;
  // DNS record lines, and the hosts file of the DNS hosts (shared by every instance), or
  // the first error among them: it is reported only after an instance's network blocks
  // rendered.
  std::expected<std::string, base::Error> shared_tail{std::string()};
  std::expected<base::SharedText, base::Error> hosts{base::SharedText()};
  std::unordered_map<std::string_view, NetworkPolicies> policies_by_network;
  // Network index by id or interface name, the first network of either kind winning.
  std::unordered_map<std::string_view, size_t> network_by_key;
};

// Errors of the values that the shared lines write (domain, upstream servers, zones,
// sinkhole); record and host errors go into `shared_tail`.
// `config` is normalised without its domain lists (config::NormalizeWithoutDomainLists);
// `lists` is the section they are read from.
[[nodiscard]] std::expected<RenderInputs, base::Error> BuildInputs(const config::Config& config,
                                                                   const config::DNSConfig& lists);

// The instances of one group, `networks` in configuration order, each with its texts and
// interface list set and `enabled` true: `instance` serving DNS and DHCP both, or, for the
// default group when one of its networks has DHCP or a relay, `instance` serving DNS (and
// router advertisements) and DHCPInstanceOf(instance) serving DHCP, which answers the names
// of its leases to the other on kDHCPNamesPort.
[[nodiscard]] std::expected<std::vector<Instance>, base::Error> RenderGroup(
    const std::vector<const config::NetworkConfig*>& networks, const RenderInputs& inputs,
    Instance instance);
// The DHCP instance beside `dns`, not yet rendered: id kDHCPInstanceID, its files named after
// the id, its leases where `dns` keeps them.
[[nodiscard]] Instance DHCPInstanceOf(const Instance& dns);

// Where a network's lines go: its interface, listen address and router advertisements to
// `dns`, its DHCP and relay lines to `dhcp` (the same text for an instance serving both,
// else after an interface line of their own), its static leases and device policy tags to
// `dhcp_hosts`, as dhcp-host values.
struct NetworkOut {
  std::string& dns;
  std::string& dhcp;
  std::string& dhcp_hosts;
};
[[nodiscard]] base::Status NetworkBlock(const config::NetworkConfig& network,
                                        const RenderInputs& inputs, NetworkOut out);
// The network's IPv4 subnet, "10.0.0.0/24", whose reverse names its leases have.
[[nodiscard]] std::expected<std::string, base::Error> LeaseSubnet(
    const config::NetworkConfig& network);

// The lines of the shared parts, appended to `out`.
[[nodiscard]] base::Status ZoneLines(const config::Config& config, std::string& out);
[[nodiscard]] std::expected<FilterLines, base::Error> SecurityLines(
    const config::Config& config, const config::DNSConfig& lists);
// The DNS hosts as hosts-file lines: the address, the hostname and, with a DNS domain and
// a hostname without a dot, the hostname in that domain.
[[nodiscard]] base::Status HostsLines(const config::Config& config, std::string& out);
[[nodiscard]] base::Status DNSRecordLines(const config::Config& config, std::string& out);

// "<field> %q contains unsafe characters" for a value that would end the dnsmasq line.
using base::CheckLineValue;

// 6, 8 or 20 octets as lower-case hex pairs joined by ':'; "" when `text` is no MAC.
[[nodiscard]] std::string NormalizedMAC(std::string_view text);

// Appends the pieces and a line feed.
void AppendLine(std::string& out, std::initializer_list<std::string_view> pieces);

}  // namespace corvane::dnsmasq::detail
