// Input records of the service's single-object network changes, as the HTTP API decodes
// them from a request body (an absent key gives the empty text).
#pragma once

#include <string>

namespace corvane::service {

// A static route to insert or replace: the fields that name it when no id is given.
struct StaticRouteInput {
  std::string destination;
  std::string interface;
};

}  // namespace corvane::service
