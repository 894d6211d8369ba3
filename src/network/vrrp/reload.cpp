/*
 * Reads a configuration text and keepalived's data dump into records that can be compared, then
 * compares them on either side of a reload. Both parsers go line by line in one pass and share the
 * same key matching; a number that is missing or unreadable becomes 0. ReloadBlocker weighs two
 * configurations before the signal, and NotInEffect sets the wanted configuration against the
 * dumps taken before and after it. Both answer with a reason, or with an empty string when there
 * is no objection. Nothing is kept between calls.
 */
#include "network/vrrp/reload.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/format.h"
#include "base/text.h"

namespace corvane::vrrp {
namespace {

std::optional<int64_t> Integer(std::string_view text) {
  auto value = base::ParseInt(base::TrimSpace(text));
  if (!value) return std::nullopt;
  return *value;
}

// "1", "1.5", "0.25" seconds in milliseconds.
int64_t IntervalMilliseconds(std::string_view seconds) {
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  const std::string value(base::TrimSpace(seconds));
  char* end = nullptr;
  const double parsed = std::strtod(value.c_str(), &end);
  // The number must take up the whole text: "1s" gives 0, as do an empty text, zero and a negative
  // value.
  if (end == value.c_str() || *end != '\0' || parsed <= 0) return 0;
  // Rounded, not cut, because a decimal fraction held in binary can come out just below the whole
  // millisecond.
  return static_cast<int64_t>(std::llround(parsed * 1000));
}

// The value of a "key value" line, or of a "key = value" line of the dump.
std::optional<std::string_view> Value(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = line.substr(key.size());
  // The key must end here, so "priority" does not match a line starting with "priority_x". Both
  // "priority 100" and "Priority = 100" yield "100" for their keys.
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '=') return std::nullopt;
  rest = base::TrimSpace(rest);
  if (rest.starts_with('=')) rest = base::TrimSpace(rest.substr(1));
  return rest;
}

// A later line for the same option replaces the earlier one, and lines with other keys change
// nothing.
void ReadOption(InstanceBlock& block, std::string_view line) {
  if (auto v = Value(line, "virtual_router_id")) block.vrid = Integer(*v).value_or(0);
  if (auto v = Value(line, "priority")) block.priority = Integer(*v).value_or(0);
  if (auto v = Value(line, "advert_int")) block.advert_interval_ms = IntervalMilliseconds(*v);
}

// "1 sec", "500 milli-sec".
int64_t DumpInterval(std::string_view text) {
  const std::vector<std::string_view> fields = base::Fields(text);
  // Anything but a number and a unit gives 0, which NotInEffect reads as unknown. "1 sec" becomes
  // 1000 and "500 milli-sec" stays 500.
  if (fields.size() != 2) return 0;
  const std::optional<int64_t> n = Integer(fields[0]);
  if (!n) return 0;
  if (fields[1] == "sec") return *n * 1000;
  if (fields[1] == "milli-sec") return *n;
  return 0;
}

}  // namespace

// Depth counts open braces, and 0 means between blocks. This relies on the layout: an opening
// brace ends its line and a closing brace stands alone on one.
ConfigBlocks ParseConfig(std::string_view text) {
  ConfigBlocks out;
  int depth = 0;
  bool in_header = false;  // inside a block of the header (global_defs)
  bool in_vips = false;
  for (std::string_view raw : base::Split(text, '\n')) {
    const std::string_view line = base::TrimSpace(raw);
    if (depth == 0) {
      if (line.starts_with("vrrp_instance ") && line.ends_with("{")) {
        InstanceBlock block;
        // The keyword with its space is 14 characters, and the brace makes 15. "vrrp_instance lan
        // {" has 19, so 4 are taken, "lan ", and trimmed to "lan".
        block.name = std::string(base::TrimSpace(line.substr(14, line.size() - 15)));
        // The untrimmed line is kept, so a change of indentation also makes the block count as
        // changed.
        block.text.append(raw).push_back('\n');
        out.instances.push_back(std::move(block));
        depth = 1;
        continue;
      }
      // The empty line after each block is no part of the header.
      if (line.empty() && !out.instances.empty()) continue;
      // Top-level text that is not an instance lands here even when it follows one, so a change to
      // it blocks the reload too.
      out.header.append(raw).push_back('\n');
      if (line.ends_with("{")) {
        depth = 1;
        in_header = true;
      }
      continue;
    }
    if (in_header) {
      out.header.append(raw).push_back('\n');
      if (line.ends_with("{")) ++depth;
      if (line == "}" && --depth == 0) in_header = false;
      continue;
    }
    // Depth is above 0 outside the header only after an instance was pushed, so there is a last
    // one to take.
    InstanceBlock& block = out.instances.back();
    block.text.append(raw).push_back('\n');
    if (line.ends_with("{")) {
      ++depth;
      // Opening another nested block clears the flag, so its lines are not taken for addresses.
      in_vips = line.starts_with("virtual_ipaddress");
    } else if (line == "}") {
      --depth;
      in_vips = false;
    } else if (in_vips && !line.empty()) {
      block.virtual_ips.emplace_back(line.substr(0, line.find(' ')));
    } else if (depth == 1) {
      ReadOption(block, line);
    }
  }
  return out;
}

std::optional<std::vector<InstanceState>> ParseDataDump(std::string_view dump) {
  std::vector<InstanceState> out;
  bool in_topology = false;
  for (std::string_view raw : base::Split(dump, '\n')) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("------<")) {
      // The next section's heading shows that the topology was written to its end. A topology
      // without instances therefore gives an empty list, not a failure.
      if (in_topology) return out;
      in_topology = line.find("VRRP Topology") != std::string_view::npos;
      continue;
    }
    if (!in_topology) continue;
    if (auto v = Value(line, "VRRP Instance")) {
      out.push_back(InstanceState{.name = std::string(*v)});
      continue;
    }
    if (out.empty()) continue;
    InstanceState& s = out.back();
    // The first of each: an instance's tracked interfaces have states of their own.
    if (auto v = Value(line, "State"); v && s.state.empty()) s.state = std::string(*v);
    if (auto v = Value(line, "Virtual Router ID"); v && s.vrid == 0)
      s.vrid = Integer(*v).value_or(0);
    if (auto v = Value(line, "Priority"); v && s.priority == 0)
      s.priority = Integer(*v).value_or(0);
    if (auto v = Value(line, "Advert interval"); v && s.advert_interval_ms == 0) {
      s.advert_interval_ms = DumpInterval(*v);
    }
  }
  // The text ended inside the topology or before it, so DumpStates tries again.
  return std::nullopt;
}

std::string ReloadBlocker(std::string_view previous, std::string_view next) {
  const ConfigBlocks before = ParseConfig(previous);
  const ConfigBlocks after = ParseConfig(next);
  if (before.header != after.header) return "its reload does not take a change of global_defs";
  std::map<std::string, std::string, std::less<>> owner;
  for (const InstanceBlock& block : before.instances) {
    for (const std::string& vip : block.virtual_ips) owner[vip] = block.name;
  }
  for (const InstanceBlock& block : after.instances) {
    for (const std::string& vip : block.virtual_ips) {
      auto it = owner.find(vip);
      // An address that is new, dropped or still with its instance passes. One listed under lan
      // before and under wan now is a move and blocks.
      if (it != owner.end() && it->second != block.name) {
        return base::Sprintf("virtual address %s moves from %s to %s", vip, it->second, block.name);
      }
    }
  }
  return {};
}

std::string NotInEffect(std::string_view previous, std::string_view next,
                        const std::vector<InstanceState>& before,
                        const std::vector<InstanceState>& now) {
  const ConfigBlocks was = ParseConfig(previous);
  const ConfigBlocks want = ParseConfig(next);
  // With equal counts and distinct names, finding each wanted instance below also shows that no
  // other one runs.
  if (now.size() != want.instances.size()) {
    return base::Sprintf("keepalived runs %d instances, its file %d", now.size(),
                         want.instances.size());
  }
  for (const InstanceBlock& block : want.instances) {
    auto running = std::ranges::find(now, block.name, &InstanceState::name);
    if (running == now.end()) return base::Sprintf("instance %s does not run", block.name);
    // An interval of 0 in the dump could not be read and is not held against the instance; router
    // id and priority must match exactly.
    if (running->vrid != block.vrid || running->priority != block.priority ||
        (running->advert_interval_ms != 0 &&
         running->advert_interval_ms != block.advert_interval_ms)) {
      return base::Sprintf("instance %s runs its earlier settings", block.name);
    }
    auto old = std::ranges::find(was.instances, block.name, &InstanceBlock::name);
    auto old_state = std::ranges::find(before, block.name, &InstanceState::name);
    // Losing MASTER counts only for a block whose text is the same in both configurations. A new
    // or edited instance may come up in another state without failing the proof.
    if (old != was.instances.end() && old->text == block.text && old_state != before.end() &&
        old_state->state == "MASTER" && running->state != "MASTER") {
      return base::Sprintf("unchanged instance %s is %s, no longer MASTER", block.name,
                           running->state);
    }
  }
  return {};
}

}  // namespace corvane::vrrp
