// Fuzz target: support::JsonValue::parse on arbitrary text, checked against nlohmann's
// parser: both accept the same texts (save a leading byte-order mark, which
// nlohmann skips, and nesting past the depth limit) and build the same tree,
// the last of a repeated key winning in nlohmann's.
#include "support/json_value.hpp"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}

// The deepest nesting of arrays and objects outside strings.
std::size_t max_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

nlohmann::json to_nlohmann(const support::JsonValue& value) {
  using Kind = support::JsonValue::Kind;
  switch (value.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return value.as_bool();
    case Kind::Integer:
      check(value.int_value() < 0);
      return value.int_value();
    case Kind::Unsigned:
      return value.uint_value();
    case Kind::Float:
      return value.float_value();
    case Kind::String:
      return value.as_string();
    case Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : value.items()) out.push_back(to_nlohmann(item));
      return out;
    }
    case Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, member] : value.members()) out[key] = to_nlohmann(member);
      return out;
    }
  }
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto value = support::JsonValue::parse(text, error);
  const auto reference = nlohmann::json::parse(text, nullptr, false);
  const bool has_bom = text.starts_with("\xEF\xBB\xBF");
  if (!value) {
    check(!error.empty());
    check(reference.is_discarded() || has_bom || max_depth(text) > support::JsonValue::kMaxDepth);
    return 0;
  }
  check(!has_bom);
  check(!reference.is_discarded());
  check(to_nlohmann(*value) == reference);
  return 0;
}
