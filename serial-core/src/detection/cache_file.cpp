// Strict reading and pretty writing of scale_cache.json.
#include "serial_core/detection/cache_file.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "support/json_value.hpp"

namespace serial_core {

namespace {

// Thrown inside the mapping only; `parse` turns it into the error text.
struct MapError {
  std::string text;
};

// Throws MapError, which parse catches, so a helper at any depth ends the whole mapping with one
// message.
[[noreturn]] void fail(std::string text) {
  throw MapError{std::move(text)};
}

// Example: a number where a scale's port belongs gives "invalid type: <kind>, expected a string in
// struct CachedScale", with the kind taken from kind_name.
std::string invalid_type(const support::JsonValue& v, std::string_view expected, std::string_view record) {
  return fmt::format("invalid type: {}, expected {} in {}", v.kind_name(), expected, record);
}

// Walks one object's members, refusing a key given twice; `on_member` maps
// the known keys and returns false for unknown ones, which are skipped.
template <class OnMember>
void walk_object(const support::JsonValue& object, std::string_view record, OnMember&& on_member) {
  // The views point into the object's own keys, which outlive this loop.
  std::set<std::string_view> seen;
  for (const auto& [key, value] : object.members()) {
    if (!seen.insert(key).second) fail(fmt::format("duplicate field `{}` in {}", key, record));
    on_member(key, value);
  }
}

std::string read_string(const support::JsonValue& v, std::string_view record) {
  if (!v.is_string()) fail(invalid_type(v, "a string", record));
  return v.as_string();
}

// In-range values come through as_int or as_uint with the type's bounds. An integer outside them
// is an out-of-range error, and anything else is a type error. Example: data_bits 300 as uint8
// gives "integer out of range [0, 255]"; the unary plus prints the bounds as numbers, not
// characters.
template <class Int>
Int read_int(const support::JsonValue& v, std::string_view record) {
  using Limits = std::numeric_limits<Int>;
  if constexpr (Limits::is_signed) {
    if (auto n = v.as_int(Limits::min(), Limits::max())) return static_cast<Int>(*n);
  } else {
    if (auto n = v.as_uint(Limits::max())) return static_cast<Int>(*n);
  }
  if (v.kind() == support::JsonValue::Kind::Integer || v.kind() == support::JsonValue::Kind::Unsigned) {
    fail(fmt::format("invalid value: integer out of range [{}, {}] in {}", +Limits::min(), +Limits::max(),
                     record));
  }
  fail(invalid_type(v, "an integer", record));
}

// Each of the seven required keys sets one bit, port 1 up to last_seen 64; driver_id is optional
// and unknown keys are skipped. A missing key is reported by the first unset bit in kKeys order,
// so lacking both format and last_seen names format.
CachedScale read_scale(const support::JsonValue& v) {
  static constexpr std::string_view kRecord = "struct CachedScale";
  if (!v.is_object()) fail(invalid_type(v, "a map", kRecord));
  CachedScale scale;
  unsigned found = 0;  // one bit per required key
  walk_object(v, kRecord, [&](const std::string& key, const support::JsonValue& value) {
    if (key == "port") {
      scale.port = read_string(value, kRecord), found |= 1u;
    } else if (key == "baud_rate") {
      scale.config.baud_rate = read_int<std::uint32_t>(value, kRecord), found |= 2u;
    } else if (key == "data_bits") {
      scale.config.data_bits = read_int<std::uint8_t>(value, kRecord), found |= 4u;
    } else if (key == "parity") {
      scale.config.parity = ParitySetting::from_text(read_string(value, kRecord)), found |= 8u;
    } else if (key == "stop_bits") {
      scale.config.stop_bits = StopBitsSetting::from_text(read_string(value, kRecord)), found |= 16u;
    } else if (key == "format") {
      scale.format = read_string(value, kRecord), found |= 32u;
    } else if (key == "last_seen") {
      scale.last_seen = read_int<std::int64_t>(value, kRecord), found |= 64u;
    } else if (key == "driver_id") {
      scale.driver_id = read_string(value, kRecord);  // optional: absent from older files
    }
  });
  static constexpr const char* kKeys[] = {"port",      "baud_rate", "data_bits", "parity",
                                          "stop_bits", "format",    "last_seen"};
  for (unsigned i = 0; i < 7; ++i) {
    if ((found & (1u << i)) == 0) fail(fmt::format("missing field `{}` in {}", kKeys[i], kRecord));
  }
  return scale;
}

// Takes either a three-item array read by position (port, fail_count, last_fail) or an object with
// those keys tracked by bits as in read_scale. Any other length or kind is an error.
PortFailure read_failure(const support::JsonValue& v) {
  static constexpr std::string_view kRecord = "struct PortFailure";
  PortFailure failure;
  if (v.is_array()) {
    // The record's three values by position, no more and no fewer.
    const auto& items = v.items();
    if (items.size() != 3) {
      fail(fmt::format("invalid length {}, expected struct PortFailure with 3 elements", items.size()));
    }
    failure.port = read_string(items[0], kRecord);
    failure.fail_count = read_int<std::int32_t>(items[1], kRecord);
    failure.last_fail = read_int<std::int64_t>(items[2], kRecord);
    return failure;
  }
  if (!v.is_object()) fail(invalid_type(v, "a map or a sequence", kRecord));
  unsigned found = 0;
  walk_object(v, kRecord, [&](const std::string& key, const support::JsonValue& value) {
    if (key == "port") {
      failure.port = read_string(value, kRecord), found |= 1u;
    } else if (key == "fail_count") {
      failure.fail_count = read_int<std::int32_t>(value, kRecord), found |= 2u;
    } else if (key == "last_fail") {
      failure.last_fail = read_int<std::int64_t>(value, kRecord), found |= 4u;
    }
  });
  static constexpr const char* kKeys[] = {"port", "fail_count", "last_fail"};
  for (unsigned i = 0; i < 3; ++i) {
    if ((found & (1u << i)) == 0) fail(fmt::format("missing field `{}` in {}", kKeys[i], kRecord));
  }
  return failure;
}

// The list must be an array, and the first bad item ends the whole parse, so no partial list is
// kept.
template <class Record, class ReadOne>
std::vector<Record> read_list(const support::JsonValue& v, ReadOne read_one) {
  if (!v.is_array()) fail(invalid_type(v, "a sequence", "struct CacheFile"));
  std::vector<Record> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) out.push_back(read_one(item));
  return out;
}

}  // namespace

// Syntax errors come from JsonValue::parse through error; mapping errors arrive as MapError and
// replace it. A missing scales or failures key leaves that list at CacheFile's default. Unknown
// top-level keys are skipped and a repeated one is rejected.
std::optional<CacheFile> CacheFile::parse(std::string_view text, std::string& error) {
  auto root = support::JsonValue::parse(text, error);
  if (!root) return std::nullopt;
  try {
    if (!root->is_object()) fail(invalid_type(*root, "a map", "struct CacheFile"));
    CacheFile file;
    walk_object(*root, "struct CacheFile", [&](const std::string& key, const support::JsonValue& value) {
      if (key == "scales") {
        file.scales = read_list<CachedScale>(value, read_scale);
      } else if (key == "failures") {
        file.failures = read_list<PortFailure>(value, read_failure);
      }
    });
    return file;
  } catch (const MapError& e) {
    error = e.text;
    return std::nullopt;
  }
}

// Writes both lists with two-space indent and fixed key order, including every key read_scale
// requires. driver_id is written only when non-empty, so an empty id reads back as an absent one.
// Bytes that are not UTF-8 are replaced instead of throwing.
std::string CacheFile::render() const {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  auto& scales_json = root["scales"] = nlohmann::ordered_json::array();
  for (const auto& s : scales) {
    nlohmann::ordered_json o;
    o["port"] = s.port;
    o["baud_rate"] = s.config.baud_rate;
    o["data_bits"] = s.config.data_bits.number();
    o["parity"] = std::string(s.config.parity.text());
    o["stop_bits"] = std::string(s.config.stop_bits.text());
    o["format"] = s.format;
    o["last_seen"] = s.last_seen;
    if (!s.driver_id.empty()) o["driver_id"] = s.driver_id;
    scales_json.push_back(std::move(o));
  }
  auto& failures_json = root["failures"] = nlohmann::ordered_json::array();
  for (const auto& f : failures) {
    nlohmann::ordered_json o;
    o["port"] = f.port;
    o["fail_count"] = f.fail_count;
    o["last_fail"] = f.last_fail;
    failures_json.push_back(std::move(o));
  }
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace serial_core
