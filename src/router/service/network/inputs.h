// Input records of the service's single-object network changes and of its WireGuard
// client profile, as the HTTP API decodes them from a request body (an absent key gives
// the empty text).
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::service {

// A static route to insert or replace: the fields that name it when no id is given.
struct StaticRouteInput {
  std::string destination;
  std::string interface;
};

// A client profile request. `private_key` is the client's own secret: it goes into that
// one profile and nowhere else (no log, audit, store or error).
struct WireGuardClientConfigInput {
  std::string interface_id;
  std::string peer_id;
  std::string private_key;
  std::string endpoint;
  std::vector<std::string> dns;
  std::vector<std::string> allowed_ips;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = WireGuardClientConfigInput;
    return std::tuple{F("interface_id", &R::interface_id), F("peer_id", &R::peer_id),
                      F("private_key", &R::private_key), F("endpoint", &R::endpoint),
                      F("dns", &R::dns), F("allowed_ips", &R::allowed_ips)};
  }
};

}  // namespace corvane::service
