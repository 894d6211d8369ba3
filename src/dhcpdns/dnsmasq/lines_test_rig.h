// The line tests' configurations and readers of rendered texts: one LAN with DHCP to change,
// its instances rendered, a text's lines picked out.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "dhcpdns/dnsmasq/render.h"

namespace corvane::dnsmasq::testrig {

using Mutate = std::function<void(config::Config&)>;

// One LAN with DHCP, DNS over plain quad9, nothing else.
inline config::Config Base() {
  config::Config config;
  config::NetworkConfig lan;
  lan.id = "lan";
  lan.interface.name = "eth1";
  lan.interface.role = "lan";
  lan.interface.mode = "static";
  lan.interface.address = "192.168.1.1/24";
  lan.dhcp.enabled = true;
  lan.dhcp.range_start = "192.168.1.100";
  lan.dhcp.range_end = "192.168.1.200";
  config.networks = {lan};
  config.dns.privacy = {"quad9", "plain", false};
  return config;
}

inline config::NetworkConfig& Lan(config::Config& c) { return c.networks[0]; }

inline config::DNSRecord Record(std::string type, std::string name, std::vector<std::string> values) {
  config::DNSRecord record;
  record.id = "r1";
  record.enabled = true;
  record.type = std::move(type);
  record.name = std::move(name);
  record.values = std::move(values);
  return record;
}

// A custom-mode policy on the network lan with one resolved MAC address.
inline config::DNSDevicePolicy Policy(std::string id, bool enabled, std::vector<std::string> servers) {
  config::DNSDevicePolicy policy;
  policy.id = std::move(id);
  policy.enabled = enabled;
  policy.network_id = "lan";
  policy.mode = "custom";
  policy.servers = std::move(servers);
  policy.resolved_macs = {"02:00:00:00:00:01"};
  return policy;
}

inline Instance RenderDefault(const Mutate& mutate) {
  config::Config config = Base();
  mutate(config);
  auto artifact = Render(config);
  EXPECT_TRUE(artifact) << artifact.error().Text();
  return artifact ? artifact->instances.at(0) : Instance{};
}

// The main text.
inline std::string RenderText(const Mutate& mutate) { return RenderDefault(mutate).config.str(); }

// The main text of the instance that serves the DHCP of Base's network.
inline std::string RenderDHCPText(const Mutate& mutate) {
  config::Config config = Base();
  mutate(config);
  auto artifact = Render(config);
  EXPECT_TRUE(artifact) << artifact.error().Text();
  if (!artifact || artifact->instances.size() < 2) return "";
  EXPECT_EQ(artifact->instances[1].id, "dhcp");
  return artifact->instances[1].config.str();
}

// The block list's text.
inline std::string RenderBlocked(const Mutate& mutate) { return RenderDefault(mutate).blocked.str(); }

// The lines of `text` that start with `prefix`.
inline std::vector<std::string> LinesStarting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    if (line.starts_with(prefix)) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// The block list's lines one name each: "address=/a/b/#" as "address=/a/#" and
// "address=/b/#", "local=/a/b/" as "local=/a/" and "local=/b/", each line under dnsmasq's
// limit of 1024 bytes.
inline std::vector<std::string> PerName(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : LinesStarting(text, "")) {
    EXPECT_LE(line.size(), 1024U);
    const size_t first = line.find('/');
    const size_t last = line.rfind('/');
    const std::string head = line.substr(0, first + 1);
    const std::string tail = line.substr(last);
    std::string_view names = std::string_view(line).substr(first + 1, last - first - 1);
    while (!names.empty()) {
      const size_t slash = names.find('/');
      out.push_back(head + std::string(names.substr(0, slash)) + tail);
      names.remove_prefix(slash == std::string_view::npos ? names.size() : slash + 1);
    }
  }
  return out;
}

}  // namespace corvane::dnsmasq::testrig
