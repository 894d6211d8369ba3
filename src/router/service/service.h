// The router service: the one object through which every API request and every background
// task reaches the router's state. It builds the core (the shared parts: the store, the
// runtime's readers and executor, the clock, the logger) and one object per area, and hands
// each area out; the operations are the areas' own, each declared in its folder's header.
// The HTTP boundary and the schedulers' timing are left to their callers.
//
// The areas, each reaching another only through that one's header: core/ (core.h: the
// shared parts and locks; config_reads.h: the record in force and its views; runtime_form.h;
// telemetry.h; construction, test seams);
// memory/ (memory.h: large work and its hold on the daemon's memory budget); storage/
// (storage.h: the room a change takes of the data directory, the reserve for what must go
// through); safety/ (safety.h: the gate that refuses a live change which would cut off the
// management API); wan/ (wan.h: WAN health, failover, load balancing, dynamic DNS);
// lifecycle/ (lifecycle.h: liveness, the live-apply context, commit-failure recovery, the
// pending live apply and its confirmation watchdog, snapshots, rollback, the audit listing);
// config/ (configuration.h: the apply road: preparation, review, apply, the single-object
// changes' road, the refreshes' runtime-state apply, the start-up reconcile); devices/
// (devices.h: the lease report, the device inventory, identity resolution, the static
// lease, DNS host and identity changes); network/ (network.h: the host views, the
// single-object network changes); intrusion/ (intrusion.h: the intrusion gate's host
// addresses, the protection loop); feeds/ (feeds.h: the guarded feed readers, the shield,
// IP reputation and rule-source refreshes, their schedulers, the log retention); aliases/
// (aliases.h: the firewall alias refresh); mesh/ (mesh.h: the site gateway); management/
// (management.h: the management gateway's views); observability/ (observability.h: the
// report, the event stream and evidence harvest, alerts, notifications, envelopes, world
// facts, the live export, the diagnostics bundle, the diagnostic and integrity runs);
// accounts/ (accounts.h: users, login, sessions, tokens, MFA, host terminals). Without
// operations of their own: audit/ (the sanitiser of every text stored or shown, the
// lifecycle's audit texts), ids/ (device keys, identifiers, network membership), dns/ (the
// service's own host-name resolver).
#pragma once

#include <memory>

#include "router/service/core/runtime.h"

namespace corvane::store {
class ConfigStore;
}  // namespace corvane::store

namespace corvane::service {

class Core;
class ConfigReads;
class ExecutionTelemetry;
class Memory;
class Storage;
class Safety;
class WAN;
class Lifecycle;
class Configuration;
class Devices;
class Network;
class Intrusion;
class Feeds;
class Aliases;
class Mesh;
class Management;
class Observability;
class Accounts;
struct ServiceSeams;

class Service;

// Builds the service over `store` (borrowed; it must outlive the service). Never fails: a
// dependency given is kept as it is, unset ones get their defaults (core/construction.cpp),
// and an invalid terminal policy is kept by the terminal manager, which then refuses
// sessions. With an empty runtime the service runs in dry-run mode.
[[nodiscard]] std::unique_ptr<Service> NewWithRuntime(store::ConfigStore& store,
                                                      ServiceRuntime runtime);

// Safe to share between tasks: every area may be called from many at once (core/core.h
// gives the order of the locks). An area lives as long as the service; the references
// handed out stay valid that long.
class Service {
 public:
  // Use NewWithRuntime (or, in tests, NewWithRuntimeAndSeams).
  Service(store::ConfigStore& store, ServiceRuntime runtime, ServiceSeams seams);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  [[nodiscard]] Core& core() { return *core_; }
  [[nodiscard]] const Core& core() const { return *core_; }
  // The core's reads of the stored configuration and its last execution, for the callers
  // that need nothing else of it (core/config_reads.h, core/telemetry.h).
  [[nodiscard]] const ConfigReads& reads() const;
  [[nodiscard]] const ExecutionTelemetry& telemetry() const;
  [[nodiscard]] Memory& memory() { return *memory_; }
  [[nodiscard]] const Memory& memory() const { return *memory_; }
  [[nodiscard]] Storage& storage() { return *storage_; }
  [[nodiscard]] const Storage& storage() const { return *storage_; }
  [[nodiscard]] Safety& safety() { return *safety_; }
  [[nodiscard]] const Safety& safety() const { return *safety_; }
  [[nodiscard]] WAN& wan() { return *wan_; }
  [[nodiscard]] const WAN& wan() const { return *wan_; }
  [[nodiscard]] Lifecycle& lifecycle() { return *lifecycle_; }
  [[nodiscard]] const Lifecycle& lifecycle() const { return *lifecycle_; }
  [[nodiscard]] Configuration& configuration() { return *configuration_; }
  [[nodiscard]] const Configuration& configuration() const { return *configuration_; }
  [[nodiscard]] Devices& devices() { return *devices_; }
  [[nodiscard]] const Devices& devices() const { return *devices_; }
  [[nodiscard]] Network& network() { return *network_; }
  [[nodiscard]] const Network& network() const { return *network_; }
  [[nodiscard]] Intrusion& intrusion() { return *intrusion_; }
  [[nodiscard]] const Intrusion& intrusion() const { return *intrusion_; }
  [[nodiscard]] Feeds& feeds() { return *feeds_; }
  [[nodiscard]] const Feeds& feeds() const { return *feeds_; }
  [[nodiscard]] Aliases& aliases() { return *aliases_; }
  [[nodiscard]] const Aliases& aliases() const { return *aliases_; }
  [[nodiscard]] Mesh& mesh() { return *mesh_; }
  [[nodiscard]] const Mesh& mesh() const { return *mesh_; }
  [[nodiscard]] Management& management() { return *management_; }
  [[nodiscard]] const Management& management() const { return *management_; }
  [[nodiscard]] Observability& observability() { return *observability_; }
  [[nodiscard]] const Observability& observability() const { return *observability_; }
  [[nodiscard]] Accounts& accounts() { return *accounts_; }
  [[nodiscard]] const Accounts& accounts() const { return *accounts_; }

 private:
  // In the order they are built, each over the core and the areas before it; they go in
  // the reverse order, so that none outlives what it borrows.
  std::unique_ptr<Core> core_;
  std::unique_ptr<Memory> memory_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<Safety> safety_;
  std::unique_ptr<WAN> wan_;
  std::unique_ptr<Lifecycle> lifecycle_;
  std::unique_ptr<Configuration> configuration_;
  std::unique_ptr<Devices> devices_;
  std::unique_ptr<Network> network_;
  std::unique_ptr<Intrusion> intrusion_;
  std::unique_ptr<Feeds> feeds_;
  std::unique_ptr<Aliases> aliases_;
  std::unique_ptr<Mesh> mesh_;
  std::unique_ptr<Management> management_;
  std::unique_ptr<Observability> observability_;
  std::unique_ptr<Accounts> accounts_;
};

}  // namespace corvane::service
