// Rewriting config.json for pinned fixed scales, with a one-time backup.
#include "serial_core/config/config_persist.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/file_io.hpp"
#include "platform/text.hpp"
#include "support/json_value.hpp"
#include "support/logger.hpp"
#include "support/utf8.hpp"

namespace serial_core {

namespace {

constexpr std::string_view kTarget = "serial_core::config";

// A generic value: objects become std::map-backed and print their keys sorted;
// of a key given twice the later value stays.
nlohmann::json to_generic(const support::JsonValue& v) {
  switch (v.kind()) {
    case support::JsonValue::Kind::Null:
      return nullptr;
    case support::JsonValue::Kind::Bool:
      return v.as_bool();
    case support::JsonValue::Kind::Integer:
      return v.int_value();
    case support::JsonValue::Kind::Unsigned:
      return v.uint_value();
    case support::JsonValue::Kind::Float:
      return v.float_value();
    case support::JsonValue::Kind::String:
      return v.as_string();
    case support::JsonValue::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v.items()) out.push_back(to_generic(item));
      return out;
    }
    case support::JsonValue::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, value] : v.members()) out[key] = to_generic(value);
      return out;
    }
  }
  return nullptr;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(platform::utf8_path(path), ec) && !ec;
}

// Gives `to` the permission bits of `from` (a config readable by its owner
// only stays so, and so does its backup). Best effort: nothing when `from` is gone.
void copy_permissions(const std::string& from, const std::string& to) {
  std::error_code ec;
  const auto old = std::filesystem::status(platform::utf8_path(from), ec);
  if (!ec && std::filesystem::exists(old)) {
    std::filesystem::permissions(platform::utf8_path(to), old.permissions(),
                                 std::filesystem::perm_options::replace, ec);
  }
}

// The file's fixed scales with every scale of `scales` that none of them names
// (compared as ports are) appended: entries the user has in the file, edited
// or added since the service started, are kept as they stand.
nlohmann::json merge_fixed_scales(const nlohmann::json& in_file, const std::vector<FixedScale>& scales) {
  nlohmann::json out = in_file;
  for (const FixedScale& scale : scales) {
    const bool present = std::any_of(out.begin(), out.end(), [&](const nlohmann::json& entry) {
      if (!entry.is_object()) return false;
      const auto port = entry.find("port");
      return port != entry.end() && port->is_string() && scale.matches_port(port->get<std::string>());
    });
    if (!present) out.push_back(scale.serialize());
  }
  return out;
}

}  // namespace

nlohmann::json FixedScale::serialize() const {
  nlohmann::json o = nlohmann::json::object();
  o["baud_rate"] = config.baud_rate;
  o["data_bits"] = static_cast<unsigned>(config.data_bits.number());
  o["driver_id"] = driver_id;
  o["parity"] = std::string(config.parity.text());
  o["port"] = port;
  o["stop_bits"] = std::string(config.stop_bits.text());
  return o;
}

bool persist_fixed_scales(const Config& config, const std::vector<FixedScale>& scales) {
  if (!config.config_path) return false;
  return persist_fixed_scales(
      *config.config_path, scales,
      config.load_failed ? ConfigFileState::RejectedAtStartup : ConfigFileState::Usable);
}

bool persist_fixed_scales(const std::string& path, const std::vector<FixedScale>& scales,
                          ConfigFileState state) {
  if (state == ConfigFileState::RejectedAtStartup) {
    support::logger::warn(
        kTarget,
        "persist_fixed_scales: {} was not rewritten because it could not be read at start-up; "
        "{} pinned scale(s) kept in memory for this run",
        path, scales.size());
    return false;
  }

  // The file is the user's: its current content is the base of the rewrite.
  // A file that exists but cannot be read as a JSON object is left exactly as
  // it is (rewriting it from nothing would erase every setting in it); the
  // pins stay in memory for this run. Only a missing file is written anew.
  nlohmann::json root = nlohmann::json::object();
  // The file as read here is also what the backup keeps.
  std::optional<std::string> original;
  if (exists(path)) {
    original.emplace();
    std::string why;
    if (!platform::read_file(path, *original).ok()) {
      why = "it cannot be read";
    } else if (!support::is_valid_utf8(*original)) {
      why = "it is not UTF-8 text";
    } else {
      std::string error;
      if (auto parsed = support::JsonValue::parse(*original, error); !parsed) {
        why = "it is not valid JSON (" + error + ")";
      } else if (!parsed->is_object()) {
        why = "it is not a JSON object";
      } else {
        root = to_generic(*parsed);
      }
    }
    if (why.empty() && root.contains("fixed_scales") && !root["fixed_scales"].is_array()) {
      why = "its fixed_scales is not a list";
    }
    if (!why.empty()) {
      support::logger::warn(
          kTarget,
          "persist_fixed_scales: {} left unchanged because {}; {} pinned scale(s) kept in memory for "
          "this run",
          path, why, scales.size());
      return false;
    }
  }
  const nlohmann::json merged = merge_fixed_scales(
      root.contains("fixed_scales") ? root["fixed_scales"] : nlohmann::json::array(), scales);

  // The backup keeps the file as it was before the first rewrite, so it is
  // made once and never replaced.
  const std::string backup = path + ".bak";
  if (original && !exists(backup)) {
    const support::Status st = platform::write_file_durable(backup, *original);
    if (st) copy_permissions(path, backup);
    if (!st)
      support::logger::warn(kTarget, "persist_fixed_scales: backup to {} failed: {}", backup,
                            st.error().message);
  }

  root["fixed_scales"] = merged;

  std::string text;
  try {
    text = root.dump(2);
  } catch (const std::exception& e) {
    support::logger::error(kTarget, "persist_fixed_scales: serialize failed: {}", e.what());
    return false;
  }

  // The user's file is replaced in one step, keeping its permission bits, so a
  // failed or interrupted write leaves the old file whole.
  if (auto st = platform::write_file_atomically(path, text, {.keep_permissions = true}); !st) {
    support::logger::error(kTarget, "persist_fixed_scales: write {} failed: {}", path,
                           st.error().error.message);
    return false;
  }
  support::logger::info(kTarget, "persist_fixed_scales: {} updated ({} pinned scale(s), backup at {})", path,
                        merged.size(), backup);
  return true;
}

}  // namespace serial_core
