// A JSON value tree that keeps every member of an object, duplicates included,
// and tells integers from fractions, for readers that must reject duplicate
// keys and out-of-range numbers instead of silently taking the last one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

class JsonValue {
 public:
  /// `Unsigned` holds every integer from 0 up; `Integer` only negative ones.
  /// Numbers with a fraction or an exponent, and integers too large for 64
  /// bits, are `Float`.
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  using Member = std::pair<std::string, JsonValue>;

  /// Nesting deeper than this is refused by `parse`, so no reader or writer
  /// ever recurses without bound on a hostile file.
  static constexpr std::size_t kMaxDepth = 128;

  JsonValue() = default;

  /// Parses one JSON text: whitespace (space, tab, CR, LF) around one value,
  /// nothing else; a byte-order mark is not whitespace; strings must be valid
  /// UTF-8. On failure returns nothing and sets `error` to a text naming the
  /// problem and its place.
  [[nodiscard]] static std::optional<JsonValue> parse(std::string_view text, std::string& error);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_object() const { return kind_ == Kind::Object; }
  [[nodiscard]] bool is_array() const { return kind_ == Kind::Array; }
  [[nodiscard]] bool is_string() const { return kind_ == Kind::String; }

  [[nodiscard]] bool as_bool() const { return bool_; }
  [[nodiscard]] const std::string& as_string() const { return string_; }
  /// Array elements in order.
  [[nodiscard]] const std::vector<JsonValue>& items() const { return items_; }
  /// Object members in file order, a key given twice appearing twice.
  [[nodiscard]] const std::vector<Member>& members() const { return members_; }

  /// The raw number of each numeric kind (0 for the other kinds).
  [[nodiscard]] std::int64_t int_value() const { return int_; }
  [[nodiscard]] std::uint64_t uint_value() const { return uint_; }
  [[nodiscard]] double float_value() const { return float_; }

  /// The integer value when it is an integer within [min, max]; nothing for
  /// fractions, other kinds and values out of range.
  [[nodiscard]] std::optional<std::int64_t> as_int(std::int64_t min, std::int64_t max) const;
  [[nodiscard]] std::optional<std::uint64_t> as_uint(std::uint64_t max) const;

  /// A short name of the kind for error texts ("string", "integer", ...).
  [[nodiscard]] std::string_view kind_name() const;

 private:
  friend class JsonTreeBuilder;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

}  // namespace support
