// Unicode white-space trimming and the decimal number rule of the weight parsers.
#include "support/decimal_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace support {

namespace {

// Every character with the Unicode White_Space property beyond ASCII, as
// UTF-8. Each begins with a lead byte, so a match at either end of a text is
// always a whole character, whatever invalid bytes stand next to it.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

constexpr bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::size_t leading_space_length(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.front())) return 1;
  if (static_cast<unsigned char>(text.front()) < 0x80) return 0;
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailing_space_length(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.back())) return 1;
  if (static_cast<unsigned char>(text.back()) < 0x80) return 0;
  for (std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

// Checks the grammar of a decimal number that fills the whole text:
//   [+-]? ( digits ( '.' digits? )? | '.' digits ) ( [eE] [+-]? digits )?
// and, for a value outside the range of a double, says which way it is out:
// the power of ten of its first non-zero digit, plus the exponent.
struct DecimalShape {
  bool valid = false;
  bool positive_magnitude = false;  // |value| >= 1, so out of range means overflow
};

DecimalShape check_decimal(std::string_view t) {
  DecimalShape shape;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::size_t int_start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  const std::size_t int_end = i;
  std::size_t frac_start = i;
  std::size_t frac_end = i;
  if (i < t.size() && t[i] == '.') {
    frac_start = ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
    frac_end = i;
  }
  if (int_end == int_start && frac_end == frac_start) return shape;
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    const std::size_t exp_start = i;
    while (i < t.size() && is_digit(t[i])) {
      // Saturate: beyond a million the answer (overflow or underflow) is settled.
      if (exponent < 1'000'000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (i == exp_start) return shape;
    if (negative) exponent = -exponent;
  }
  if (i != t.size()) return shape;
  shape.valid = true;

  std::int64_t lead_power = std::numeric_limits<std::int64_t>::min();
  for (std::size_t k = int_start; k < int_end; ++k) {
    if (t[k] != '0') {
      lead_power = static_cast<std::int64_t>(int_end - k) - 1;
      break;
    }
  }
  if (lead_power == std::numeric_limits<std::int64_t>::min()) {
    for (std::size_t k = frac_start; k < frac_end; ++k) {
      if (t[k] != '0') {
        lead_power = -static_cast<std::int64_t>(k - frac_start) - 1;
        break;
      }
    }
  }
  shape.positive_magnitude =
      lead_power != std::numeric_limits<std::int64_t>::min() && lead_power + exponent >= 0;
  return shape;
}

// Weights are short plain decimals ("0012.34"). With at most 15 digits the
// digits form an integer a double holds exactly, and so is its power of ten,
// so their quotient is the correctly rounded value, the same one the general
// parser gives; the general parser is left for everything else.
std::optional<double> short_plain_decimal(std::string_view t) {
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr std::size_t kMaxDigits = 15;
  const bool negative = t.front() == '-';
  if (negative) t.remove_prefix(1);
  std::uint64_t mantissa = 0;
  std::size_t digits = 0;
  std::size_t fraction_digits = 0;
  bool point = false;
  for (char c : t) {
    if (c == '.') {
      point = true;
      continue;
    }
    if (!is_digit(c) || ++digits > kMaxDigits) return std::nullopt;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    if (point) ++fraction_digits;
  }
  const double value = static_cast<double>(mantissa) / kPowersOfTen[fraction_digits];
  return negative ? -value : value;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space_length(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

std::optional<double> read_decimal_number(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.front() == '+') t.remove_prefix(1);
  t = trim_white_space(t);
  if (t.empty()) return std::nullopt;

  // The grammar is checked first: std::from_chars on its own would also take
  // "inf", "nan" and a prefix of the text.
  const DecimalShape shape = check_decimal(t);
  if (!shape.valid) return std::nullopt;
  if (t.front() == '+') t.remove_prefix(1);  // from_chars takes no '+'
  if (const auto quick = short_plain_decimal(t)) return quick;
  const bool negative = t.front() == '-';

  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large is not a weight; too small is zero, as a correctly rounding parser gives it.
    if (shape.positive_magnitude) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace support
