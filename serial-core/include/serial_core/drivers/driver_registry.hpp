// The process-wide table of scale drivers by id.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "serial_core/drivers/scale_driver.hpp"

namespace serial_core {

/// Drivers in registration order and by id, kept in step under one lock.
/// Thread safety: every operation takes the lock for its whole duration; the
/// handles handed out are used without it.
class DriverRegistry {
 public:
  /// A registry holding the built-in drivers, registered in this order:
  /// "cas.legacy", "ricelake.iq355", "keli.d2008".
  DriverRegistry();
  DriverRegistry(const DriverRegistry&) = delete;
  DriverRegistry& operator=(const DriverRegistry&) = delete;

  /// The one registry of the process, built on first use (also when several
  /// threads ask at once) and never destroyed.
  static DriverRegistry& global();

  /// Adds a driver under its id. A driver whose id is already registered
  /// replaces the old one in place: the list keeps its length and order.
  /// (The operation is called `register` elsewhere; that is a C++ keyword.)
  void register_driver(ScaleDriverPtr driver);

  /// The driver registered under exactly this id (byte for byte, case-sensitive), or null.
  [[nodiscard]] ScaleDriverPtr get(std::string_view id) const;

  /// Every driver, in registration order.
  [[nodiscard]] std::vector<ScaleDriverPtr> all() const;

 private:
  // std::mutex has no poisoned state: a thread that dies while holding it
  // releases it through unwinding, and the next caller simply takes it.
  mutable std::mutex mutex_;
  std::vector<ScaleDriverPtr> drivers_;
  std::map<std::string, ScaleDriverPtr, std::less<>> by_id_;
};

}  // namespace serial_core
