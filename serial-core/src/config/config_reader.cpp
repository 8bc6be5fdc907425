// Strict reader of config.json: the object and array forms of Config and FixedScale.
//
// Written by hand for what the user of a rejected file must be told: every error
// names the line and column of the fault ("... at line 3 column 14"), and a known key
// given twice is refused as a duplicate field at its second place. A JSON library
// counts byte offsets and words its own errors, and its DOM keeps only one value of a
// repeated key.
#include "config_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/text.hpp"

namespace serial_core::detail {

namespace {

// Nesting deeper than this (inside skipped unknown values) rejects the file
// instead of exhausting the stack.
constexpr int kMaxDepth = 128;

// Carries the finished message with its position; `parse_config_text` catches only this type and
// turns it into the error text.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Reader;

// One known key and the function that reads its value at the reader's current position into the
// struct.
template <class T>
struct Field {
  std::string_view key;
  void (*read)(Reader&, T&);
};

// A single forward pass over the text: `pos_` only moves forward, except where `describe_value`
// peeks ahead and returns. The first fault throws, so nothing after it is read.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reading starts from a copy of `base`, so every key the file leaves out keeps its value from
  // `base`. Only whitespace may follow the top-level value.
  Config read_document(const Config& base) {
    skip_ws();
    Config config = base;
    read_struct(config, kConfigFields, "Config");
    skip_ws();
    if (pos_ < text_.size()) fail("trailing characters");
    return config;
  }

  // Field readers, one per JSON type the configuration uses.
  template <class U>
  U read_unsigned(std::string_view what) {
    const char c = peek_value_start();
    // A leading '-' is let through so that a negative number gets the "invalid value" error below
    // rather than a type error.
    if (c != '-' && !is_digit(c)) fail(fmt::format("invalid type: {}, expected {}", describe_value(), what));
    const std::size_t start = pos_;
    const bool is_float = scan_number();
    const std::string_view token = text_.substr(start, pos_ - start);
    // A fraction or exponent is refused even when its value is whole, as in "8.0". The error
    // points at the number's first byte.
    if (is_float) fail(fmt::format("invalid type: floating point `{}`, expected {}", token, what), start);
    std::string_view digits = token;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    std::uint64_t value = 0;
    bool overflow = false;
    for (char d : digits) {
      const auto digit = static_cast<std::uint64_t>(d - '0');
      // value*10+digit exceeds the maximum exactly when value > (max-digit)/10. Once the flag is
      // set, the later wrapped value no longer matters.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
    }
    // "-0" is the integer zero; every other negative number is out of range.
    if (overflow || (negative && value != 0) || value > std::numeric_limits<U>::max()) {
      fail(fmt::format("invalid value: integer `{}`, expected {}", token, what), start);
    }
    return static_cast<U>(value);
  }

  // Only the prefix is compared, so "truex" reads as true and the stray 'x' fails later as a
  // missing `,` or `}`.
  bool read_bool() {
    const char c = peek_value_start();
    if (c == 't' && text_.substr(pos_, 4) == "true") {
      pos_ += 4;
      return true;
    }
    if (c == 'f' && text_.substr(pos_, 5) == "false") {
      pos_ += 5;
      return false;
    }
    fail(fmt::format("invalid type: {}, expected a boolean", describe_value()));
  }

  // Only a JSON string is accepted; a number such as 9600 in place of a text is a type error.
  std::string read_text() {
    if (peek_value_start() != '"') fail(fmt::format("invalid type: {}, expected a string", describe_value()));
    return parse_string();
  }

  // "[]" gives an empty list. Each element is one FixedScale, in object or array form.
  std::vector<FixedScale> read_fixed_scales() {
    if (peek_value_start() != '[')
      fail(fmt::format("invalid type: {}, expected a sequence", describe_value()));
    ++pos_;
    std::vector<FixedScale> scales;
    skip_ws();
    if (consume(']')) return scales;
    for (;;) {
      skip_ws();
      FixedScale scale;
      read_struct(scale, kFixedScaleFields, "FixedScale");
      scales.push_back(std::move(scale));
      skip_ws();
      if (consume(']')) return scales;
      // A comma followed by ']' is not accepted: the next `read_struct` sees ']' and fails with
      // "expected value".
      if (!consume(',')) fail("expected `,` or `]`");
    }
  }

 private:
  // The tables are defined after the class because their lambdas call the class's public readers.
  static const std::array<Field<Config>, 17> kConfigFields;
  static const std::array<Field<FixedScale>, 6> kFixedScaleFields;

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Reports the fault at the current position.
  [[noreturn]] void fail(const std::string& message) const { fail(message, pos_); }

  // Line and column are 1-based; the column counts bytes from the line start.
  [[noreturn]] void fail(const std::string& message, std::size_t at) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw ReadError(fmt::format("{} at line {} column {}", message, line, column));
  }

  // Skips only the four whitespace characters JSON allows.
  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Fails at the end of the text, so every caller may index the returned position.
  char peek_value_start() {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    return text_[pos_];
  }

  // What the value at the current position is, for a type error; strings and
  // numbers are quoted as the file has them.
  std::string describe_value() {
    // Each branch puts `pos_` back at the value's start, so the type error that follows points
    // there. A malformed string or number fails here with its own error instead.
    const char c = peek_value_start();
    const std::size_t start = pos_;
    if (c == '"') {
      std::string s = parse_string();
      pos_ = start;
      return fmt::format("string \"{}\"", s);
    }
    if (c == '-' || is_digit(c)) {
      const bool is_float = scan_number();
      const std::string_view token = text_.substr(start, pos_ - start);
      pos_ = start;
      return fmt::format("{} `{}`", is_float ? "floating point" : "integer", token);
    }
    if (text_.substr(pos_, 4) == "null") return "null";
    if (text_.substr(pos_, 4) == "true") return "boolean `true`";
    if (text_.substr(pos_, 5) == "false") return "boolean `false`";
    if (c == '[') return "sequence";
    if (c == '{') return "map";
    fail("expected value");
  }

  // Scans one JSON number; true when it has a fraction or an exponent.
  bool scan_number() {
    // Follows the JSON number grammar. A leading zero stands alone, so "012" scans as "0", and the
    // "12" after it then fails as a missing separator. "1.5e3" returns true.
    consume('-');
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (is_digit(text_[pos_])) {
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    } else {
      fail("invalid number");
    }
    bool is_float = false;
    if (consume('.')) {
      is_float = true;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("invalid number");
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      // The exponent sign is optional, and at most one sign is taken.
      if (!consume('+')) consume('-');
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("invalid number");
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    return is_float;
  }

  // Reads exactly four hex digits of either case. `pos_` has already moved past a bad digit when
  // the error is raised.
  unsigned parse_hex4() {
    if (pos_ + 4 > text_.size()) fail("EOF while parsing a string");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("invalid escape");
      }
    }
    return value;
  }

  // At an opening quote. The text is known to be valid UTF-8, so raw bytes
  // are copied as they stand; escapes are decoded.
  std::string parse_string() {
    // Skips the opening quote. Raw bytes below 0x20 must be escaped and are refused.
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) fail("EOF while parsing a string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20)
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) fail("EOF while parsing a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned cp = parse_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
            pos_ += 2;
            const unsigned low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          // The decoded code point is appended to `out`.
          platform::append_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape");
      }
    }
  }

  // Skips one value of any shape (the value of an unknown key); it must still
  // be well-formed JSON.
  void skip_value(int depth) {
    // Field values start at depth 1 and each nested array or object adds one. Keys inside a
    // skipped object are neither checked for duplicates nor used.
    if (depth > kMaxDepth) fail("recursion limit exceeded");
    const char c = peek_value_start();
    if (c == '"') {
      (void)parse_string();
    } else if (c == '-' || is_digit(c)) {
      (void)scan_number();
    } else if (text_.substr(pos_, 4) == "null" || text_.substr(pos_, 4) == "true") {
      pos_ += 4;
    } else if (text_.substr(pos_, 5) == "false") {
      pos_ += 5;
    } else if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      ++pos_;
      skip_ws();
      if (consume(close)) return;
      for (;;) {
        skip_ws();
        if (c == '{') {
          if (peek_value_start() != '"') fail("key must be a string");
          (void)parse_string();
          skip_ws();
          if (!consume(':')) fail("expected `:`");
          skip_ws();
        }
        skip_value(depth + 1);
        skip_ws();
        if (consume(close)) return;
        if (!consume(',')) fail(c == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
    } else {
      fail("expected value");
    }
  }

  // Reads T in object or array form over the table of its fields.
  template <class T, std::size_t N>
  void read_struct(T& out, const std::array<Field<T>, N>& fields, std::string_view name) {
    // Object form matches keys exactly, letter case included. Unknown keys are skipped, and a
    // known key given twice fails at the opening quote of its second occurrence. Array form
    // assigns values by position in table order. Fields not given keep their earlier values in
    // either form.
    const char c = peek_value_start();
    if (c == '{') {
      ++pos_;
      std::array<bool, N> seen{};
      skip_ws();
      if (!consume('}')) {
        for (;;) {
          skip_ws();
          if (peek_value_start() != '"') fail("key must be a string");
          const std::size_t key_at = pos_;
          const std::string key = parse_string();
          skip_ws();
          if (!consume(':')) fail("expected `:`");
          skip_ws();
          std::size_t index = N;
          for (std::size_t i = 0; i < N; ++i) {
            // The keys in each table differ, so at most one entry matches.
            if (fields[i].key == key) index = i;
          }
          if (index == N) {
            skip_value(1);
          } else {
            if (seen[index]) fail(fmt::format("duplicate field `{}`", key), key_at);
            seen[index] = true;
            fields[index].read(*this, out);
          }
          skip_ws();
          if (consume('}')) break;
          if (!consume(',')) fail("expected `,` or `}`");
        }
      }
      // Only a fixed scale has a required field: its port, the first one.
      if constexpr (std::is_same_v<T, FixedScale>) {
        // Example: {"baud_rate": 9600} as a fixed scale gives "missing field `port`".
        if (!seen[0]) fail(fmt::format("missing field `{}`", fields[0].key));
      }
      return;
    }
    if (c == '[') {
      ++pos_;
      std::size_t count = 0;
      skip_ws();
      if (!consume(']')) {
        for (;;) {
          skip_ws();
          if (count < N) {
            fields[count].read(*this, out);
          } else {
            // Elements past the table are still parsed, so the length error below reports their
            // full count.
            skip_value(1);
          }
          ++count;
          skip_ws();
          if (consume(']')) break;
          if (!consume(',')) fail("expected `,` or `]`");
        }
      }
      // Example: a FixedScale array of 7 elements gives "invalid length 7, expected struct
      // FixedScale with 6 elements", reported just after the ']'. An empty Config array is
      // accepted and keeps every value from `base`. An empty FixedScale array is refused because
      // it has no port.
      if (count > N || (std::is_same_v<T, FixedScale> && count == 0)) {
        fail(fmt::format("invalid length {}, expected struct {} with {} elements", count, name, N));
      }
      return;
    }
    // Neither an object nor an array; for instance, a string in place of a fixed scale.
    fail(fmt::format("invalid type: {}, expected struct {}", describe_value(), name));
  }

  // A view only: the caller's text must outlive the Reader. `pos_` is a byte offset into it.
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The fields in their declared order, which is also the order of the array form.
const std::array<Field<Config>, 17> Reader::kConfigFields{{
    {"api_port", [](Reader& r, Config& c) { c.api_port = r.read_unsigned<std::uint16_t>("u16"); }},
    {"scan_interval_secs",
     [](Reader& r, Config& c) { c.scan_interval_secs = r.read_unsigned<std::uint32_t>("u32"); }},
    {"hotplug_interval_secs",
     [](Reader& r, Config& c) { c.hotplug_interval_secs = r.read_unsigned<std::uint32_t>("u32"); }},
    {"discovery_timeout_ms",
     [](Reader& r, Config& c) { c.discovery_timeout_ms = r.read_unsigned<std::uint32_t>("u32"); }},
    {"min_valid_readings",
     [](Reader& r, Config& c) { c.min_valid_readings = r.read_unsigned<std::uint32_t>("u32"); }},
    {"log_path", [](Reader& r, Config& c) { c.log_path = r.read_text(); }},
    {"log_max_size_mb",
     [](Reader& r, Config& c) { c.log_max_size_mb = r.read_unsigned<std::uint32_t>("u32"); }},
    {"log_max_files", [](Reader& r, Config& c) { c.log_max_files = r.read_unsigned<std::uint32_t>("u32"); }},
    {"allow_test_devices", [](Reader& r, Config& c) { c.allow_test_devices = r.read_bool(); }},
    {"baud_scan_level",
     [](Reader& r, Config& c) { c.baud_scan_level = r.read_unsigned<std::uint32_t>("u32"); }},
    {"discovery_enabled", [](Reader& r, Config& c) { c.discovery_enabled = r.read_bool(); }},
    {"discovery_declarative_dir", [](Reader& r, Config& c) { c.discovery_declarative_dir = r.read_text(); }},
    {"discovery_capture_ms",
     [](Reader& r, Config& c) { c.discovery_capture_ms = r.read_unsigned<std::uint32_t>("u32"); }},
    {"audit_jsonl_path", [](Reader& r, Config& c) { c.audit_jsonl_path = r.read_text(); }},
    {"fixed_scales", [](Reader& r, Config& c) { c.fixed_scales = r.read_fixed_scales(); }},
    {"auto_fix_ch34x", [](Reader& r, Config& c) { c.auto_fix_ch34x = r.read_bool(); }},
    {"watchdog_nudge", [](Reader& r, Config& c) { c.watchdog_nudge = r.read_bool(); }},
}};

// The order of this table is also the order of the array form. Unknown parity or stop-bits texts
// are kept as written, not refused.
const std::array<Field<FixedScale>, 6> Reader::kFixedScaleFields{{
    {"port", [](Reader& r, FixedScale& s) { s.port = r.read_text(); }},
    {"baud_rate",
     [](Reader& r, FixedScale& s) { s.config.baud_rate = r.read_unsigned<std::uint32_t>("u32"); }},
    {"data_bits", [](Reader& r, FixedScale& s) { s.config.data_bits = r.read_unsigned<std::uint8_t>("u8"); }},
    {"parity", [](Reader& r, FixedScale& s) { s.config.parity = ParitySetting::from_text(r.read_text()); }},
    {"stop_bits",
     [](Reader& r, FixedScale& s) { s.config.stop_bits = StopBitsSetting::from_text(r.read_text()); }},
    {"driver_id", [](Reader& r, FixedScale& s) { s.driver_id = r.read_text(); }},
}};

}  // namespace

// On success the error text is empty; on a fault no config is returned, only the message with its
// line and column. Exceptions other than ReadError are not caught here.
ConfigParseResult parse_config_text(std::string_view text, const Config& base) {
  try {
    Reader reader(text);
    return {reader.read_document(base), {}};
  } catch (const ReadError& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace serial_core::detail
