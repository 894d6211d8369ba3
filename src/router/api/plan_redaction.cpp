/*
 * Masks secrets on two paths: structured password fields are replaced whole, while configuration
 * texts go through MapLines, which hands each line to a rule that rewrites it or appends it
 * unchanged. RedactPlan picks the path by the payload type of each step. The line rules test only
 * what stands before the secret, so they depend on the spelling of the rendered texts. A masked
 * line still matches its rule and maps to itself.
 */
#include "router/api/plan_redaction.h"

#include <variant>

#include "base/text.h"
#include "router/api/config_secrets.h"
#include "router/compile/plan.h"

namespace corvane::api {
namespace {

// Splits at every line feed, maps each line and joins again, so a final line feed gives an
// empty last line and survives.
template <typename F>
std::string MapLines(std::string_view text, F&& map_line) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // The exit test stands after the mapping, so an empty text still gives its one empty line to the
  // rule.
  while (true) {
    const size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    map_line(line, out);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string_view LeadingBlanks(std::string_view line) {
  const size_t n = line.find_first_not_of(" \t");
  return line.substr(0, n == std::string_view::npos ? line.size() : n);
}

}  // namespace

std::string ReplaceWireGuardConfigValue(std::string_view line) {
  // The first "=" splits the line, so "=" padding at the end of a base64 key belongs to the
  // discarded value.
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::string(kRedactionMarker);
  std::string_view key = line.substr(0, eq);
  const size_t last = key.find_last_not_of(" \t");
  key = key.substr(0, last == std::string_view::npos ? 0 : last + 1);
  std::string out(key);
  out += " = ";
  out += kRedactionMarker;
  return out;
}

std::string RedactWireGuardConfigText(std::string_view text) {
  return MapLines(text, [](std::string_view line, std::string& out) {
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.starts_with("PrivateKey =") || trimmed.starts_with("PresharedKey =")) {
      // The untrimmed line is passed on, because the indentation has to survive as part of the
      // key.
      out += ReplaceWireGuardConfigValue(line);
    } else {
      out += line;
    }
  });
}

std::string RedactKeepalivedConfigText(std::string_view text) {
  return MapLines(text, [](std::string_view line, std::string& out) {
    // Trimming also removes trailing blanks, so an auth_pass line without a value does not match
    // and is kept.
    if (base::TrimSpace(line).starts_with("auth_pass ")) {
      out += LeadingBlanks(line);
      out += "auth_pass ";
      out += kRedactionMarker;
    } else {
      out += line;
    }
  });
}

compile::PPPoEClientPayload RedactPPPoEPayload(compile::PPPoEClientPayload payload) {
  // A blank password stays blank, so the reader can still see that none is set.
  if (!base::IsBlank(payload.password)) payload.password = std::string(kRedactionMarker);
  return payload;
}

compile::WireGuardPayload RedactWireGuardPayload(compile::WireGuardPayload payload) {
  for (auto& iface : payload.config_set.interfaces) {
    iface.config = RedactWireGuardConfigText(iface.config);
  }
  return payload;
}

vrrp::Artifact RedactVRRPPayload(vrrp::Artifact artifact) {
  artifact.config = RedactKeepalivedConfigText(artifact.config);
  for (auto& instance : artifact.instances) {
    if (!base::IsBlank(instance.authentication))
      instance.authentication = std::string(kRedactionMarker);
  }
  return artifact;
}

compile::ApplyPlan RedactPlan(compile::ApplyPlan plan) {
  for (auto& step : plan.steps) {
    if (auto* pppoe = std::get_if<compile::PPPoEClientPayload>(&step.payload)) {
      *pppoe = RedactPPPoEPayload(std::move(*pppoe));
    } else if (auto* wireguard = std::get_if<compile::WireGuardPayload>(&step.payload)) {
      *wireguard = RedactWireGuardPayload(std::move(*wireguard));
    } else if (auto* vrrp_artifact = std::get_if<vrrp::Artifact>(&step.payload)) {
      *vrrp_artifact = RedactVRRPPayload(std::move(*vrrp_artifact));
    }
  }
  return plan;
}

}  // namespace corvane::api
