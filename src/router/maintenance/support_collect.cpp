// What the support bundle collects from the host and from the daemon's API, and how each
// answer becomes an archive entry.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/netaddr/url.h"
#include "base/text.h"
#include "diagnostics/diagnostics.h"
#include "host/httpclient/httpclient.h"
#include "router/maintenance/detail/support_collector.h"
#include "router/maintenance/support_text.h"

namespace corvane::maintenance::detail {

namespace {

using namespace std::chrono_literals;

// API bodies are read one byte past the text limit, so that a longer one shows as cut.
constexpr size_t kAPIBodyLimit = kSupportTextLimit + 1;

struct HostCommand {
  std::string_view path;
  std::string_view words;       // the program and its arguments, one per blank
  std::string_view last_arg{};  // one more argument that holds blanks, when not empty
  bool long_deadline = false;   // 10 s instead of the collector's command timeout
};

constexpr std::string_view kRPMQueryFormat = "%{NAME} %{EPOCHNUM}:%{VERSION}-%{RELEASE}.%{ARCH}\n";
constexpr std::string_view kFindListing = "%m %u %g %s %p\n";

// Host, system, network, firewall and runtime, in the order they run and are archived.
constexpr std::array<HostCommand, 42> kHostCommands = {{
    {"host/date-utc.txt", "date -u +%Y-%m-%dT%H:%M:%SZ"},
    {"host/uname.txt", "uname -a"},
    {"host/hostname.txt", "hostname -f"},
    {"host/uptime.txt", "uptime"},
    {"host/os-release.txt", "cat /etc/os-release"},
    {"host/kernel-cmdline.txt", "cat /proc/cmdline"},
    {"host/filesystems.txt", "findmnt -R -o TARGET,SOURCE,FSTYPE,OPTIONS"},
    {"systemd/vantel-corvane-is-active.txt", "systemctl is-active vantel-corvane"},
    {"systemd/vantel-corvane-is-enabled.txt", "systemctl is-enabled vantel-corvane"},
    {"systemd/vantel-corvane-status.txt",
     "systemctl --no-pager --full status vantel-corvane",
     {},
     true},
    {"journal/vantel-corvane.txt",
     "journalctl -u vantel-corvane --no-pager -n 1000 -o short-iso",
     {},
     true},
    {"systemd/dnsmasq-status.txt", "systemctl --no-pager --full status dnsmasq"},
    {"systemd/unbound-status.txt", "systemctl --no-pager --full status unbound"},
    {"systemd/chrony-status.txt", "systemctl --no-pager --full status chrony"},
    {"systemd/suricata-status.txt", "systemctl --no-pager --full status suricata"},
    {"packages/vantel-router.txt", "dpkg-query -W vantel-router"},
    {"packages/runtime-tools.txt",
     "dpkg-query -W nftables dnsmasq-base dnsmasq unbound tayga wireguard-tools chrony conntrack "
     "iproute2 curl dhcpcd5 dhcpcd suricata"},
    {"packages/rpm-vantel-router.txt", "rpm -q vantel-router"},
    {"packages/rpm-runtime-tools.txt",
     "rpm -q nftables dnsmasq unbound tayga wireguard-tools chrony conntrack-tools iproute curl "
     "dhcpcd suricata"},
    {"packages/rpm-inventory.txt", "rpm -qa --qf", kRPMQueryFormat},
    {"network/ip-link.txt", "ip -details link"},
    {"network/ip-addr.txt", "ip -details addr"},
    {"network/ip-route-v4.txt", "ip -4 route show table all"},
    {"network/ip-route-v6.txt", "ip -6 route show table all"},
    {"network/ip-rule.txt", "ip rule show"},
    {"network/ss-listen.txt", "ss -lntup"},
    {"network/conntrack-summary.txt", "conntrack -S"},
    {"network/sysctl-forwarding.txt",
     "sysctl net.ipv4.ip_forward net.ipv6.conf.all.forwarding net.ipv6.conf.default.forwarding"},
    {"network/resolv-conf.txt", "cat /etc/resolv.conf"},
    {"firewall/nft-ruleset.txt", "nft list ruleset", {}, true},
    {"firewall/nft-tables.txt", "nft list tables"},
    {"runtime/processes.txt", "ps -eo pid,ppid,user,stat,comm,args --sort=pid"},
    {"runtime/vantel-run-files.txt", "find /run/vantel-router -maxdepth 4 -printf", kFindListing},
    {"runtime/vantel-var-files.txt", "find /var/lib/vantel-router -maxdepth 3 -printf",
     kFindListing},
    {"runtime/dnsmasq-processes.txt", "pgrep -a dnsmasq"},
    {"runtime/unbound-processes.txt", "pgrep -a unbound"},
    {"runtime/dhcpcd-processes.txt", "pgrep -a dhcpcd"},
    {"runtime/tayga-processes.txt", "pgrep -a tayga"},
    {"runtime/suricata-processes.txt", "pgrep -a suricata"},
    {"runtime/wireguard-status.txt", "wg show all"},
    {"runtime/ipv6pd-status-env.txt", "cat /run/vantel-router/ipv6pd/dhcpcd-ipv6pd-status.env"},
    {"runtime/dnsmasq-leases.txt", "cat /run/vantel-router/dnsmasq/vantel-dnsmasq.leases"},
}};

struct APIRead {
  std::string_view api_path;
  std::string_view entry_path;
};

constexpr std::array<APIRead, 12> kAPIReads = {{
    {"/v1/router/health", "api/router-health.json"},
    {"/v1/router/version", "api/router-version.json"},
    {"/v1/router/config/pending", "api/router-config-pending.json"},
    {"/v1/router/audit?limit=1000", "api/router-audit.json"},
    {"/v1/observability", "api/observability.json"},
    {"/v1/observability/events?limit=1000", "api/observability-events.json"},
    {"/v1/observability/diagnostics", "api/diagnostics.json"},
    {"/v1/intrusion/alerts?limit=1000", "api/intrusion-alerts.json"},
    {"/v1/firewall/analysis", "api/firewall-analysis.json"},
    {"/v1/dhcp/leases", "api/dhcp-leases.json"},
    {"/v1/dns/queries", "api/dns-queries.json"},
    {"/v1/vpn/wireguard/status", "api/wireguard-status.json"},
}};

void AppendLine(std::string& text, std::string_view part) {
  text += part;
  if (text.back() != '\n') text += '\n';
}

// "$ <command line>", a blank line, standard output, then standard error under "[stderr]".
std::string CommandText(std::string_view source, const diagnostics::CommandOutput& output) {
  std::string text = "$ " + std::string(source) + "\n\n";
  if (!output.stdout_text.empty()) AppendLine(text, output.stdout_text);
  if (!output.stderr_text.empty()) {
    text += "\n[stderr]\n";
    AppendLine(text, output.stderr_text);
  }
  return text;
}

// Why a command failed: its own deadline, or the runner's account as it is.
std::string DiagnosticCommandError(const base::Context& command_ctx, const base::Error& error) {
  const std::optional<base::Error> ended = command_ctx.Err();
  if (ended && base::Is(*ended, base::kDeadlineExceeded)) return "command timed out";
  return error.Text();
}

// `ref`, an absolute path with its query, on the scheme, credentials and host of `base`.
netaddr::URL ResolveAbsolutePath(const netaddr::URL& base, netaddr::URL ref) {
  ref.scheme = base.scheme;
  ref.user = base.user;
  ref.host = base.host;
  ref.omit_host = base.omit_host;
  return ref;
}

}  // namespace

void SupportCollector::CollectCommands() {
  for (const HostCommand& command : kHostCommands) {
    std::vector<std::string> args;
    for (std::string_view word : base::Split(command.words, ' ')) args.emplace_back(word);
    const std::string name = std::move(args.front());
    args.erase(args.begin());
    if (!command.last_arg.empty()) args.emplace_back(command.last_arg);
    AddCommand(command.path, command.long_deadline ? 10s : settings_.command_timeout, name, args);
  }
}

void SupportCollector::CollectAPI() {
  if (settings_.api_url.empty()) return;
  for (const APIRead& read : kAPIReads) AddAPI(read.entry_path, read.api_path);
}

void SupportCollector::AddCommand(std::string_view path, std::chrono::nanoseconds timeout,
                                  std::string_view name, const std::vector<std::string>& args) {
  std::string source(name);
  for (const std::string& arg : args) source += " " + arg;
  const base::Context command_ctx = ctx_.WithTimeout(timeout);
  diagnostics::CommandRunner::Outcome run = settings_.runner->Run(command_ctx, name, args);
  const std::string error =
      run.failure ? DiagnosticCommandError(command_ctx, *run.failure) : std::string();
  AddText(path, CommandText(source, run.output), "command", source, run.output.exit_code, error);
}

void SupportCollector::AddAPI(std::string_view path, std::string_view api_path) {
  auto base_url = netaddr::ParseURL(settings_.api_url);
  if (!base_url) return AddIssue(path, base::Errorf("parse API URL: %w", base_url.error()));
  auto endpoint = netaddr::ParseURL(api_path);
  if (!endpoint) return AddIssue(path, base::Errorf("parse API endpoint: %w", endpoint.error()));
  const netaddr::URL target = ResolveAbsolutePath(*base_url, std::move(*endpoint));
  auto request = httpclient::NewRequest("GET", target.String());
  if (!request) return AddIssue(path, request.error());
  request->body_limit = kAPIBodyLimit;
  if (!settings_.user.empty() && !settings_.password.empty()) {
    request->basic_auth = httpclient::BasicAuth{settings_.user, settings_.password};
  }
  auto response = settings_.http->Do(ctx_, *request);
  if (!response) return AddIssue(path, response.error());
  if (response->status < 200 || response->status > 299) {
    AddIssue(path, base::Errorf("API %s returned HTTP %d", api_path, response->status));
  }
  // The byte past the limit only tells that the answer was longer; the text kept is the
  // first MiB, marked cut whatever masking does to its length.
  std::string body = std::move(response->body);
  const bool was_cut = body.size() > kSupportTextLimit;
  if (was_cut) body.resize(kSupportTextLimit);
  AddText(path, std::move(body), "api", api_path, 0, "", was_cut);
}

void SupportCollector::AddBinary(std::string_view path, std::string_view source,
                                 std::string bytes) {
  SupportBundleEntry entry;
  entry.kind = "binary";
  entry.source = std::string(source);
  entry.path = std::string(path);
  Append(std::move(entry), std::move(bytes));
}

void SupportCollector::AddText(std::string_view path, std::string text, std::string_view kind,
                               std::string_view source, int64_t exit_code, std::string_view error,
                               bool was_cut) {
  std::string masked = RedactSupportText(std::move(text));
  SupportBundleEntry entry;
  entry.path = std::string(path);
  entry.kind = std::string(kind);
  entry.source = std::string(source);
  entry.exit_code = exit_code;
  entry.error = std::string(error);
  entry.truncated = TruncateSupportBytes(masked);
  if (was_cut && !entry.truncated) {
    masked += kSupportTruncatedMarker;
    entry.truncated = true;
  }
  Append(std::move(entry), std::move(masked));
}

void SupportCollector::Append(SupportBundleEntry entry, std::string data) {
  entry.path = CleanSupportArchivePath(entry.path);
  entry.size_bytes = static_cast<int64_t>(data.size());
  entries_.push_back({std::move(entry), std::move(data)});
}

void SupportCollector::AddIssue(std::string_view section, const std::optional<base::Error>& error) {
  if (!error) return;
  issues_.push_back({std::string(section), RedactSupportText(error->Text())});
}

std::vector<SupportBundleEntry> SupportCollector::ResultEntries() const {
  std::vector<SupportBundleEntry> out;
  out.reserve(entries_.size());
  for (const SupportArchiveEntry& e : entries_) out.push_back(e.entry);
  return out;
}

}  // namespace corvane::maintenance::detail
