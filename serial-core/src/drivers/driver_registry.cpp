// The process-wide driver registry.
#include "serial_core/drivers/driver_registry.hpp"

#include <algorithm>
#include <memory>

#include "serial_core/drivers/cas/cas_legacy.hpp"
#include "serial_core/drivers/cas/cas_protocol.hpp"
#include "serial_core/drivers/keli/d2008.hpp"
#include "serial_core/drivers/ricelake/iq355.hpp"

namespace serial_core {

DriverRegistry::DriverRegistry() {
  // A built-in driver is its facts and its two functions.
  register_driver(std::make_shared<const ScaleDriver>(CasLegacyDriver::info(), &CasProtocol::parse_bytes,
                                                      &CasLegacyDriver::sniff));
  register_driver(std::make_shared<const ScaleDriver>(
      RiceLakeIq355Driver::info(), &RiceLakeIq355Driver::parse_frame, &RiceLakeIq355Driver::sniff));
  register_driver(std::make_shared<const ScaleDriver>(
      KeliD2008Driver::info(), &KeliD2008Driver::parse_payload, &KeliD2008Driver::sniff));
}

DriverRegistry& DriverRegistry::global() {
  // Built once, safely under concurrent first calls, and never destroyed:
  // detached threads may still look drivers up while the process exits.
  static DriverRegistry* const registry = new DriverRegistry();
  return *registry;
}

void DriverRegistry::register_driver(ScaleDriverPtr driver) {
  if (driver == nullptr) return;
  const std::lock_guard lock(mutex_);
  std::string id = driver->id();
  const auto found = by_id_.find(id);
  if (found != by_id_.end()) {
    const auto same_id = [&](const ScaleDriverPtr& d) { return d->id() == id; };
    std::replace_if(drivers_.begin(), drivers_.end(), same_id, driver);
    found->second = std::move(driver);
    return;
  }
  drivers_.push_back(driver);
  by_id_.emplace(std::move(id), std::move(driver));
}

ScaleDriverPtr DriverRegistry::get(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  const auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : found->second;
}

std::vector<ScaleDriverPtr> DriverRegistry::all() const {
  const std::lock_guard lock(mutex_);
  return drivers_;
}

}  // namespace serial_core
