// Building the duplicate-preserving JSON tree from nlohmann's SAX events.
#include "support/json_value.hpp"

#include <nlohmann/json.hpp>

namespace support {

// Receives nlohmann's SAX events and grows the tree; kept out of the header
// so nlohmann stays an implementation detail.
class JsonTreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit JsonTreeBuilder(JsonValue& root) : root_(root) {}

  bool null() { return add(JsonValue{}); }
  bool boolean(bool v) {
    JsonValue j;
    j.kind_ = JsonValue::Kind::Bool;
    j.bool_ = v;
    return add(std::move(j));
  }
  bool number_integer(number_integer_t v) {
    JsonValue j;
    // nlohmann reports non-negative numbers as unsigned; keep one kind per value.
    if (v >= 0) {
      j.kind_ = JsonValue::Kind::Unsigned;
      j.uint_ = static_cast<std::uint64_t>(v);
    } else {
      j.kind_ = JsonValue::Kind::Integer;
      j.int_ = v;
    }
    return add(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) {
    JsonValue j;
    j.kind_ = JsonValue::Kind::Unsigned;
    j.uint_ = v;
    return add(std::move(j));
  }
  bool number_float(number_float_t v, const string_t&) {
    JsonValue j;
    j.kind_ = JsonValue::Kind::Float;
    j.float_ = v;
    return add(std::move(j));
  }
  bool string(string_t& v) {
    JsonValue j;
    j.kind_ = JsonValue::Kind::String;
    j.string_ = std::move(v);
    return add(std::move(j));
  }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    std::string text = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest names
    // the line, the column and the problem.
    if (auto pos = text.find("] "); !text.empty() && text.front() == '[' && pos != std::string::npos) {
      text.erase(0, pos + 2);
    }
    return fail(std::move(text));
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Places a finished value into its parent (or as the root) and returns where it now lives.
  JsonValue* place(JsonValue&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JsonValue& parent = *stack_.back();
    if (parent.kind_ == JsonValue::Kind::Array) {
      parent.items_.push_back(std::move(v));
      return &parent.items_.back();
    }
    parent.members_.emplace_back(std::move(pending_key_), std::move(v));
    pending_key_.clear();
    return &parent.members_.back().second;
  }

  bool add(JsonValue&& v) {
    place(std::move(v));
    return true;
  }

  bool open(JsonValue::Kind kind) {
    if (stack_.size() >= JsonValue::kMaxDepth) return fail("nesting too deep");
    JsonValue v;
    v.kind_ = kind;
    // Pointers into the parent stay valid: a container is only appended to
    // while it is the innermost open one, and children are complete by then.
    stack_.push_back(place(std::move(v)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonValue& root_;
  std::vector<JsonValue*> stack_;
  std::string pending_key_;
  std::string error_;
};

std::optional<JsonValue> JsonValue::parse(std::string_view text, std::string& error) {
  error.clear();
  // nlohmann skips a leading UTF-8 byte-order mark; a JSON text may not hold one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    error = "expected value at line 1 column 1 (byte-order mark)";
    return std::nullopt;
  }
  JsonValue root;
  JsonTreeBuilder builder(root);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    error = ex.what();
    return std::nullopt;
  }
  if (!ok) {
    error = builder.error().empty() ? "invalid JSON" : builder.error();
    return std::nullopt;
  }
  return root;
}

std::optional<std::int64_t> JsonValue::as_int(std::int64_t min, std::int64_t max) const {
  std::int64_t v = 0;
  if (kind_ == Kind::Integer) {
    v = int_;
  } else if (kind_ == Kind::Unsigned) {
    if (uint_ > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    v = static_cast<std::int64_t>(uint_);
  } else {
    return std::nullopt;
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> JsonValue::as_uint(std::uint64_t max) const {
  if (kind_ != Kind::Unsigned || uint_ > max) return std::nullopt;
  return uint_;
}

std::string_view JsonValue::kind_name() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Integer:
      return "integer";
    case Kind::Unsigned:
      return "integer";
    case Kind::Float:
      return "floating point number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace support
