// Reading config.json. (Placeholder: the strict reader is being written.)
#include "serial_core/config.hpp"

#include "serial_core/logger.hpp"

namespace serial_core {

Config Config::load(const std::string& path) {
  Config config;
  logger::warn("serial_core::config", "Config file not found: {}. Using defaults.", path);
  config.config_path = path;
  return config;
}

}  // namespace serial_core
