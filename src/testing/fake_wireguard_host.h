// The host as wg-quick, wg and ip present them to the WireGuard manager, for its tests: a
// runner that keeps which interfaces are up with their peers and routes, and records every
// command. Header-only; test-only.
#pragma once

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "host/executil/command_error.h"
#include "host/executil/runner.h"

namespace corvane::testing {

// The allowed IPs of each peer of a wg-quick file (or of `wg addconf` input) by its key.
using WireGuardPeers = std::map<std::string, std::vector<std::string>>;
inline WireGuardPeers WireGuardPeersOf(std::string_view text) {
  WireGuardPeers peers;
  std::string key;
  for (std::string_view line : base::Split(text, '\n')) {
    if (line.starts_with("PublicKey = ")) key = std::string(line.substr(12));
    if (!line.starts_with("AllowedIPs = ")) continue;
    for (std::string_view item : base::Split(line.substr(13), ',')) {
      peers[key].emplace_back(base::TrimSpace(item));
    }
  }
  return peers;
}

// Every allowed IP of `peers`, by key.
inline std::vector<std::string> WireGuardAllowedIPs(const WireGuardPeers& peers) {
  std::vector<std::string> out;
  for (const auto& [key, ips] : peers) out.insert(out.end(), ips.begin(), ips.end());
  return out;
}

// The host as wg-quick, wg and ip present it: a set of interfaces that are up with their
// allowed IPs and routes, files read from the manager's directory. Each call is recorded as
// "<program> <verb> <name>" ("wg allowed-ips wg0" for `wg show wg0 allowed-ips`, the whole
// command line for `ip` with a family); a scripted outcome per call line overrides the
// simulation (empty: simulate), and a call on an ended context fails as the process runner
// would.
class FakeWireGuardHost final : public executil::Runner {
 public:
  std::set<std::string> up;
  std::vector<std::string> calls;
  std::vector<std::optional<base::Context::Clock::time_point>> deadlines;
  std::map<std::string, std::string> started_with;  // name -> file text at its last start
  std::vector<std::string> added;                   // the input of each addconf
  std::vector<std::vector<std::string>> removed;    // the arguments of each removal
  std::map<std::string, WireGuardPeers> peers;      // of the interfaces up
  std::set<std::string> routes;                     // "<prefix> dev <name>"
  std::set<std::string> address_routes;             // prefixes the interfaces' addresses cover

  // The next calls of `line` fail with `output` ("" lets that call simulate).
  void Script(const std::string& line, std::vector<std::string> outcomes) {
    for (std::string& o : outcomes) scripted_[line].push_back(std::move(o));
  }

  [[nodiscard]] std::expected<executil::Output, base::Error> Run(
      const base::Context& ctx, const executil::Command& cmd) override {
    const std::string line = LineOf(cmd);
    calls.push_back(line);
    deadlines.push_back(ctx.Deadline());
    if (auto err = ctx.Err()) {
      return std::unexpected(executil::CommandContextError(cmd.name, cmd.args, &ctx, *err, ""));
    }
    if (auto it = scripted_.find(line); it != scripted_.end() && !it->second.empty()) {
      std::string outcome = std::move(it->second.front());
      it->second.pop_front();
      if (!outcome.empty()) return Fail(cmd, outcome);
    }
    if (cmd.name == "ip" && cmd.args.front().starts_with("-")) return SimulateRoute(cmd);
    return Simulate(cmd, line, NameOf(cmd));
  }

 private:
  static std::string NameOf(const executil::Command& cmd) {
    if (cmd.name == "wg-quick") return std::filesystem::path(cmd.args.back()).stem().string();
    if (cmd.name == "wg" && cmd.args.size() >= 2 && cmd.args[0] != "show") return cmd.args[1];
    if (cmd.name == "wg" && cmd.args.size() == 3) return cmd.args[1];
    return cmd.args.back();
  }

  static std::string LineOf(const executil::Command& cmd) {
    if (cmd.name == "ip" && cmd.args.front().starts_with("-")) {
      return executil::CommandLine(cmd.name, cmd.args);
    }
    if (cmd.name == "wg" && cmd.args.size() == 3 && cmd.args[0] == "show") {
      return "wg " + cmd.args[2] + " " + cmd.args[1];
    }
    return cmd.name + " " + cmd.args.front() + " " + NameOf(cmd);
  }

  static std::unexpected<base::Error> Fail(const executil::Command& cmd, std::string_view output) {
    return std::unexpected(executil::CommandError(
        cmd.name, cmd.args, base::Error::WithCode("exit status 1", 1), output));
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::expected<executil::Output, base::Error> Simulate(const executil::Command& cmd,
                                                        const std::string& line,
                                                        const std::string& name) {
    const bool is_up = up.contains(name);
    if (line.starts_with("wg-quick up")) {
      if (is_up) return Fail(cmd, "wg-quick: `" + name + "' already exists");
      started_with[name] = ReadFile(cmd.args.back());
      peers[name] = WireGuardPeersOf(started_with[name]);
      for (const std::string& prefix : WireGuardAllowedIPs(peers[name])) {
        if (!address_routes.contains(prefix)) routes.insert(prefix + " dev " + name);
      }
      up.insert(name);
    } else if (line.starts_with("wg-quick down")) {
      if (!is_up) return Fail(cmd, "wg-quick: `" + name + "' is not a WireGuard interface");
      Gone(name);
    } else if (line.starts_with("wg allowed-ips")) {
      if (!is_up) return Fail(cmd, "Unable to access interface: Protocol not supported");
      std::string out;
      for (const auto& [key, ips] : peers[name]) {
        out += key + "\t";
        for (const std::string& prefix : ips) out += prefix + " ";
        out += "\n";
      }
      return executil::Output{.output = out};
    } else if (line.starts_with("wg fwmark")) {
      return executil::Output{.output = "off\n"};
    } else if (line.starts_with("wg addconf")) {
      if (!is_up) return Fail(cmd, "Unable to modify interface: Protocol not supported");
      added.push_back(cmd.input.value_or(""));
      for (auto& [key, ips] : WireGuardPeersOf(added.back())) peers[name][key] = std::move(ips);
    } else if (line.starts_with("wg set") && cmd.args.back() == "remove") {
      if (!is_up) return Fail(cmd, "Unable to modify interface: Protocol not supported");
      removed.push_back(cmd.args);
      for (size_t i = 3; i < cmd.args.size(); i += 3) peers[name].erase(cmd.args[i]);
    } else if (line.starts_with("wg show")) {
      if (!is_up) return Fail(cmd, "Unable to access interface: Protocol not supported");
    } else if (line.starts_with("ip link")) {
      if (!is_up) return Fail(cmd, "Cannot find device \"" + name + "\"");
      Gone(name);
    }
    return executil::Output{};
  }

  // `ip -4|-6 route add|del|show <prefix> ...`, on `routes` and `address_routes`.
  std::expected<executil::Output, base::Error> SimulateRoute(const executil::Command& cmd) {
    const std::vector<std::string>& a = cmd.args;
    if (a.size() < 4 || a[1] != "route") return executil::Output{};
    if (a[2] == "show" && a.size() > 6) {
      const bool shown =
          a[5] == "match" ? address_routes.contains(a[6]) : routes.contains(a[6] + " dev " + a[4]);
      return executil::Output{.output = shown ? a[6] + " scope link\n" : ""};
    }
    const std::string route = a[3] + " dev " + a[5];
    if (a[2] == "add" && !routes.insert(route).second) {
      return Fail(cmd, "RTNETLINK answers: File exists");
    }
    if (a[2] == "del" && routes.erase(route) == 0) {
      return Fail(cmd, "RTNETLINK answers: No such process");
    }
    return executil::Output{};
  }

  void Gone(const std::string& name) {
    up.erase(name);
    peers.erase(name);
    std::erase_if(routes, [&](const std::string& r) { return r.ends_with(" dev " + name); });
  }

  std::map<std::string, std::deque<std::string>> scripted_;
};

}  // namespace corvane::testing
