// Input records of the service's static lease, DNS host and device identity changes, as
// the HTTP API decodes them from a request body. Every key may be left out.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "config/network.h"

namespace corvane::service {

// A static DHCP lease for the network `network_id`, inserted or replacing the network's
// lease of the same id or MAC.
struct StaticLeaseInput {
  std::string network_id;
  std::string id;
  std::string mac;
  std::string ip;
  std::string hostname;
  std::string reason;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = StaticLeaseInput;
    using json::kOmitEmpty;
    return std::tuple{F("network_id", &R::network_id),
                      F("id", &R::id, kOmitEmpty),
                      F("mac", &R::mac),
                      F("ip", &R::ip),
                      F("hostname", &R::hostname, kOmitEmpty),
                      F("reason", &R::reason, kOmitEmpty)};
  }
};

// A local DNS host record, inserted or replacing the record of the same id or host name.
struct DNSHostInput {
  std::string id;
  std::string hostname;
  std::string address;
  std::string reason;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = DNSHostInput;
    using json::kOmitEmpty;
    return std::tuple{F("id", &R::id, kOmitEmpty), F("hostname", &R::hostname),
                      F("address", &R::address), F("reason", &R::reason, kOmitEmpty)};
  }
};

// A configured device identity, inserted or replacing the identity of the same id.
struct DeviceIdentityInput {
  std::string id;
  std::string name;
  std::string description;
  bool confirmed = false;
  bool policy_eligible = false;
  std::vector<config::DeviceIdentityBinding> bindings;
  std::vector<std::string> tags;
  std::string notes;
  std::string reason;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = DeviceIdentityInput;
    using json::kOmitEmpty;
    return std::tuple{F("id", &R::id, kOmitEmpty),
                      F("name", &R::name, kOmitEmpty),
                      F("description", &R::description, kOmitEmpty),
                      F("confirmed", &R::confirmed, kOmitEmpty),
                      F("policy_eligible", &R::policy_eligible, kOmitEmpty),
                      F("bindings", &R::bindings, kOmitEmpty),
                      F("tags", &R::tags, kOmitEmpty),
                      F("notes", &R::notes, kOmitEmpty),
                      F("reason", &R::reason, kOmitEmpty)};
  }
};

}  // namespace corvane::service
