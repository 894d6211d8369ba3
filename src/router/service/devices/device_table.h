// The devices of one listing by key, in the order each key first came: what the device
// inventory and the identity evidence of the preparation build their lists in.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "router/service/devices/records.h"

namespace corvane::service::detail {

class DeviceTable {
 public:
  explicit DeviceTable(size_t hint = 0) {
    devices_.reserve(hint);
    index_.reserve(hint);
  }
  // The device of `key`, or nothing.
  Device* Find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &devices_[it->second];
  }
  Device& Insert(Device device) {
    index_.emplace(device.id, devices_.size());
    devices_.push_back(std::move(device));
    return devices_.back();
  }
  // The device of `key`, made by `make` (its id then set to `key`) when there is none yet.
  template <typename Make>
  Device& FindOr(const std::string& key, Make make) {
    if (Device* found = Find(key)) return *found;
    Device fresh = make();
    fresh.id = key;
    return Insert(std::move(fresh));
  }
  std::vector<Device> Take() { return std::move(devices_); }

 private:
  std::vector<Device> devices_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace corvane::service::detail
