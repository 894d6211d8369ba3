/*
 * Turns the enabled flow exporters of a configuration into the list of softflowd processes to run,
 * one per exporter and capture interface, without starting any. The configuration is normalized
 * first; each exporter then has its protocol mapped to a version, its source and interfaces
 * resolved to interface names, and its file paths derived from the process id. One set of pid
 * paths spans the exporters, so a clash between two of them is caught as well. The first error
 * ends the rendering, and no partial artifact is returned.
 */
#include "observability/flowexport/render.h"

#include <unordered_set>
#include <utility>

#include "base/charset.h"
#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "config/network_index.h"
#include "config/normalize.h"

namespace corvane::flowexport {
namespace {

// The slash is not accepted, so a cleaned id cannot name another directory. Capitals are missing
// because SafePathID lowers the text first.
bool IsPathChar(char c) {
  return base::IsAsciiLower(c) || base::IsAsciiDigit(c) || c == '-' || c == '.' || c == '_';
}

std::expected<std::string, base::Error> Resolve(std::string_view selector,
                                                const config::NetworkIndex& networks) {
  const std::string_view trimmed = base::TrimSpace(selector);
  if (trimmed.empty()) return std::unexpected(base::Error("selector is required"));
  if (const config::NetworkConfig* network = networks.ByIDOrInterface(trimmed)) {
    return network->interface.name;
  }
  return std::unexpected(base::Error("must reference a configured network id or interface name"));
}

std::expected<std::string, base::Error> ResolveOptional(std::string_view source_interface,
                                                        std::string_view source_network,
                                                        const config::NetworkIndex& networks) {
  // The interface wins when both are set, and an unknown one is an error rather than a reason to
  // try the network. The checks do not trim, so a source of blanks reaches Resolve and fails with
  // "selector is required". With both empty the result is an empty string, meaning no source.
  if (!source_interface.empty()) return Resolve(source_interface, networks);
  if (!source_network.empty()) return Resolve(source_network, networks);
  return std::string();
}

Process BuildProcess(const config::FlowExporterConfig& exporter, const std::string& version,
                     const std::string& source, const std::string& interface) {
  Process process;
  process.id = exporter.id + "-" + interface;
  process.exporter_id = exporter.id;
  process.protocol = exporter.protocol;
  process.version = version;
  process.interface = interface;
  process.collector = exporter.collector;
  process.source_interface = source;
  process.sampling_rate = exporter.sampling_rate;
  process.active_timeout = exporter.active_timeout;
  process.inactive_timeout = exporter.inactive_timeout;
  // The cleaning applies to the file name; the id keeps its spelling. Exporter "Main" on lan0 has
  // the id "Main-lan0" and the files main-lan0.pid and main-lan0.ctl.
  const std::string base = std::string(kRunDir) + "/" + SafePathID(process.id);
  process.pid_path = base + ".pid";
  process.control_socket_path = base + ".ctl";
  return process;
}

// Appends the exporter's processes; `pid_paths` holds those of every process so far.
base::Status RenderExporter(const config::FlowExporterConfig& exporter,
                            const config::NetworkIndex& networks,
                            std::unordered_set<std::string>& pid_paths, Artifact& artifact) {
  auto version = SoftflowdVersion(exporter.protocol);
  if (!version) return std::unexpected(version.error());
  auto source = ResolveOptional(exporter.source_interface, exporter.source_network, networks);
  if (!source) {
    return std::unexpected(
        base::Errorf("flow exporter %q source: %w", exporter.id, source.error()));
  }
  for (const std::string& entry : exporter.interfaces) {
    auto interface = Resolve(entry, networks);
    if (!interface) {
      return std::unexpected(
          base::Errorf("flow exporter %q interface %q: %w", exporter.id, entry, interface.error()));
    }
    Process process = BuildProcess(exporter, *version, *source, *interface);
    // Two processes on one pid file and control socket would stop each other.
    if (!pid_paths.insert(process.pid_path).second) {
      // Reached when one exporter lists a network by id and again by interface name, as both
      // resolve to the same interface, or when two exporter ids on one interface differ just in
      // case, such as "Main" and "main".
      return std::unexpected(base::Error(
          base::Sprintf("flow exporter %q interface %q: process path %s is already used",
                        exporter.id, entry, process.pid_path)));
    }
    artifact.processes.push_back(std::move(process));
  }
  return {};
}

}  // namespace

std::expected<Artifact, base::Error> Render(const config::Config& config) {
  return RenderNormalized(config::Normalize(config));
}

std::expected<Artifact, base::Error> RenderNormalized(const config::Config& normalized) {
  const config::NetworkIndex networks(normalized.networks);
  Artifact artifact;
  std::unordered_set<std::string> pid_paths;
  for (const config::FlowExporterConfig& exporter : normalized.telemetry.flow.exporters) {
    // Skipped before its checks, so a disabled exporter with an unsupported protocol does not fail
    // the rendering.
    if (!exporter.enabled) continue;
    if (auto ok = RenderExporter(exporter, networks, pid_paths, artifact); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // No processes, whether no exporter is enabled or none lists an interface, gives a disabled
  // artifact, which the manager takes as an order to stop what runs.
  artifact.enabled = !artifact.processes.empty();
  return artifact;
}

std::string Summary(const Artifact& artifact) {
  if (!artifact.enabled) return "stop managed flow exporters";
  if (artifact.processes.size() == 1) {
    const Process& process = artifact.processes[0];
    return base::Sprintf("apply managed %s flow exporter %s on %s", process.protocol,
                         process.exporter_id, process.interface);
  }
  return base::Sprintf("apply %d managed flow exporter processes", artifact.processes.size());
}

// The match is exact and case-sensitive. The versions returned must be among those ValidateProcess
// accepts, so a new protocol may need a change there too.
std::expected<std::string, base::Error> SoftflowdVersion(std::string_view protocol) {
  if (protocol == "ipfix") return "10";
  if (protocol == "netflow_v9") return "9";
  if (protocol == "netflow_v5") return "5";
  if (protocol == "sflow") {
    return std::unexpected(base::Error("sFlow requires a dedicated sFlow exporter adapter"));
  }
  return std::unexpected(
      base::Error(base::Sprintf("unsupported flow exporter protocol %q", protocol)));
}

std::expected<std::string, base::Error> ResolveInterface(std::string_view selector,
                                                         const config::Config& config) {
  return Resolve(selector, config::NetworkIndex(config.networks));
}

std::expected<std::string, base::Error> ResolveOptionalInterface(std::string_view source_interface,
                                                                 std::string_view source_network,
                                                                 const config::Config& config) {
  return ResolveOptional(source_interface, source_network, config::NetworkIndex(config.networks));
}

// "../WAN 1" becomes "..-wan-1" and then "wan-1", once the dots and dashes at its ends are cut.
// Text with nothing else in it, such as "...", becomes "flow", so the file name is never empty.
std::string SafePathID(std::string_view text) {
  const std::string safe =
      base::ReplaceCharacters(base::ToLower(base::TrimSpace(text)), &IsPathChar, '-');
  const size_t first = safe.find_first_not_of("-.");
  if (first == std::string::npos) return "flow";
  const size_t last = safe.find_last_not_of("-.");
  return safe.substr(first, last - first + 1);
}

}  // namespace corvane::flowexport
