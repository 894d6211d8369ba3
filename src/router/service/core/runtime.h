// What the daemon's start-up hands to the service: the host readers, checkers, runners and
// the plan executor it borrows, and the settings it is built with (NewWithRuntime, in
// service.h). Records only; the defaults of unset readers are the core's construction's.
#pragma once

#include <chrono>
#include <string>

#include "host/terminal/terminal.h"

namespace corvane::base {
class Logger;
}  // namespace corvane::base
namespace corvane::interfaces {
class Reader;
class CounterReader;
}  // namespace corvane::interfaces
namespace corvane::inventory {
class Reader;
}  // namespace corvane::inventory
namespace corvane::leases {
class Reader;
}  // namespace corvane::leases
namespace corvane::neighbors {
class Reader;
}  // namespace corvane::neighbors
namespace corvane::routes {
class Reader;
class RuleReader;
}  // namespace corvane::routes
namespace corvane::conntrack {
class Reader;
}  // namespace corvane::conntrack
namespace corvane::apply {
class PlanExecutor;
}  // namespace corvane::apply
namespace corvane::metrics {
class RuleCounterReader;
}  // namespace corvane::metrics
namespace corvane::nft {
class LogReader;
class ProtectionSetEnforcer;
}  // namespace corvane::nft
namespace corvane::dnsmasq {
class QueryLogReader;
}  // namespace corvane::dnsmasq
namespace corvane::supervise {
class ProcessChecker;
}  // namespace corvane::supervise
namespace corvane::ipv6pd {
class RuntimeChecker;
}  // namespace corvane::ipv6pd
namespace corvane::dyndns {
class Updater;
}  // namespace corvane::dyndns
namespace corvane::wireguard {
class StatusReader;
}  // namespace corvane::wireguard
namespace corvane::intrusion {
class AlertReader;
class NSMReader;
class ProcessChecker;
class RuleSourceRefresher;
}  // namespace corvane::intrusion
namespace corvane::diagnostics {
class CommandRunner;
}  // namespace corvane::diagnostics
namespace corvane::integrity {
class Runner;
}  // namespace corvane::integrity
namespace corvane::management {
class GatewayStatusProvider;
}  // namespace corvane::management
namespace corvane::memory {
class Budget;
}  // namespace corvane::memory
namespace corvane::storage {
class DataStorage;
}  // namespace corvane::storage

namespace corvane::service {

class DNSHostResolver;

// The readers, checkers, runners and the executor of a service, in this order. Every one
// is borrowed (its owner, the daemon's main, keeps it alive for the service's lifetime) and
// may be null ("unset"). NewWithRuntime fills some unset ones with defaults; an operation
// that meets one still unset degrades its part of the answer instead of failing. The
// dnsmasq, unbound, ntp and nat64 process checkers are the one supervised-core check.
struct ServiceDependencies {
  interfaces::Reader* interfaces = nullptr;
  inventory::Reader* access_inventory = nullptr;
  interfaces::CounterReader* interface_counters = nullptr;
  leases::Reader* dhcp_leases = nullptr;
  neighbors::Reader* neighbors = nullptr;
  routes::Reader* routes = nullptr;
  routes::RuleReader* policy_rules = nullptr;
  conntrack::Reader* conntrack = nullptr;
  apply::PlanExecutor* executor = nullptr;
  metrics::RuleCounterReader* firewall_counters = nullptr;
  nft::LogReader* firewall_logs = nullptr;
  DNSHostResolver* host_resolver = nullptr;
  dnsmasq::QueryLogReader* dns_query_logs = nullptr;
  supervise::ProcessChecker* dnsmasq_processes = nullptr;
  supervise::ProcessChecker* unbound_processes = nullptr;
  supervise::ProcessChecker* ntp_processes = nullptr;
  supervise::ProcessChecker* nat64_processes = nullptr;
  ipv6pd::RuntimeChecker* ipv6_pd_processes = nullptr;
  dyndns::Updater* dynamic_dns_updater = nullptr;
  wireguard::StatusReader* wire_guard_status = nullptr;
  intrusion::AlertReader* intrusion_alerts = nullptr;
  intrusion::NSMReader* intrusion_nsm = nullptr;
  intrusion::ProcessChecker* intrusion_processes = nullptr;
  intrusion::RuleSourceRefresher* intrusion_rule_sources = nullptr;
  nft::ProtectionSetEnforcer* protection_enforcer = nullptr;
  diagnostics::CommandRunner* diagnostics_runner = nullptr;
  integrity::Runner* network_integrity_runner = nullptr;
};

// What the daemon's start-up hands to NewWithRuntime: the dependencies and the settings.
struct ServiceRuntime : ServiceDependencies {
  bool host_terminal_enabled = false;
  std::string host_terminal_shell;  // empty: the terminal manager picks one
  terminal::Policy host_terminal_policy;
  bool allow_unsafe_firewall_apply = false;
  std::string management_listen;  // the daemon's own API address, imposed on every config
  management::GatewayStatusProvider* management_gateway = nullptr;  // borrowed; may be null
  std::chrono::nanoseconds live_apply_confirm_timeout{0};           // 0 or less: 120 s
  // The daemon's memory budget, which large background work waits for (memory/); borrowed,
  // null: it waits for nothing.
  memory::Budget* memory_budget = nullptr;
  // The storage of the data directory and its reserve (storage/); borrowed, null: no change
  // is counted before it starts, and nothing is held in reserve.
  storage::DataStorage* storage = nullptr;
  // The daemon's logger, for what the service says on its own beside an answer (a pruning
  // of snapshots for room); borrowed, null: nothing is logged.
  const base::Logger* logger = nullptr;
};

}  // namespace corvane::service
