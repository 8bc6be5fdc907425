// Reading config.json: missing, unreadable or rejected files give the defaults.
#include "serial_core/config/config.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "config_reader.hpp"
#include "platform/text.hpp"
#include "support/logger.hpp"
#include "support/utf8.hpp"

namespace serial_core {

namespace {

constexpr std::string_view kTarget = "serial_core::config";

// The whole file as bytes, or the system's error text.
[[nodiscard]] bool read_whole_file(const std::filesystem::path& path, std::string& bytes,
                                   std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = std::make_error_code(std::errc::is_a_directory).message();
    return false;
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : EIO;
    error = std::generic_category().message(err);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = std::generic_category().message(EIO);
    return false;
  }
  bytes = std::move(ss).str();
  return true;
}

}  // namespace

Config Config::load(const std::string& path) {
  Config config;
  const std::filesystem::path fs_path = platform::utf8_path(path);
  std::error_code ec;
  const auto status = std::filesystem::status(fs_path, ec);
  if (ec || !std::filesystem::exists(status)) {
    support::logger::warn(kTarget, "Config file not found: {}. Using defaults.", path);
    // A file that may well be there but cannot be queried (no access to its
    // folder, a link loop) must not be rewritten later as if it were missing.
    const bool missing =
        !ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    config.load_failed = !missing;
  } else {
    std::string text;
    std::string error;
    if (!read_whole_file(fs_path, text, error)) {
      support::logger::error(kTarget, "Failed to read config: {}", error);
      config.load_failed = true;
    } else if (!support::is_valid_utf8(text)) {
      support::logger::error(kTarget, "Failed to read config: {}", "stream did not contain valid UTF-8");
      config.load_failed = true;
    } else if (auto parsed = detail::parse_config_text(text, config); !parsed.config) {
      // Nothing of a rejected file survives: one bad value discards it all.
      support::logger::error(kTarget, "Failed to parse config: {}", parsed.error);
      config.load_failed = true;
    } else {
      config = std::move(*parsed.config);
      support::logger::info(kTarget, "Config loaded from {}", path);
    }
  }
  config.config_path = path;
  return config;
}

}  // namespace serial_core
