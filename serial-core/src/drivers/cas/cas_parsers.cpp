// The parsers of the single CAS line formats: two fixed-column layouts read
// from the received bytes and five text formats read from sanitised text.
#include <algorithm>
#include <array>
#include <string>

#include "platform/text.hpp"
#include "serial_core/drivers/cas/cas_protocol.hpp"
#include "support/decimal_text.hpp"
#include "support/utf8.hpp"
#include "text_scan.hpp"

namespace serial_core {

namespace {

using cas::detail::is_digit;
using cas::detail::is_sign;
using cas::detail::is_word;
using cas::detail::pair_at;
using cas::detail::Scanner;

constexpr char kStx = 0x02;

bool is_digit_or_point(char c) {
  return is_digit(c) || c == '.';
}

/// The number of a sign text joined with a digits text. The sign goes in
/// front of the text as it stands ("-" and "+1" make "-+1", no number).
std::optional<double> signed_number(std::string_view sign, std::string_view digits) {
  const std::size_t size = sign.size() + digits.size();
  if (size <= cas::detail::kStackTextBytes) {
    std::array<char, cas::detail::kStackTextBytes> joined;
    std::copy(digits.begin(), digits.end(), std::copy(sign.begin(), sign.end(), joined.begin()));
    return support::read_decimal_number(std::string_view(joined.data(), size));
  }
  std::string joined;
  joined.reserve(size);
  joined.append(sign).append(digits);
  return support::read_decimal_number(joined);
}

/// The reading every text format starts from: stable and in range, weight type Unknown.
ScaleReading text_reading(double weight, std::string_view unit) {
  ScaleReading reading;
  reading.weight = weight;
  reading.unit = std::string(unit);
  reading.stable = true;
  reading.in_range = true;
  return reading;
}

/// ^(STATUS),\s*(NT|GS|TW),\s*([+-])?\s*([\d.]+)\s*(\w*) on untrimmed text,
/// where STATUS is one of `statuses`. Group 3 defaults to "+".
template <std::size_t N>
std::optional<ScaleReading> parse_status_line(std::string_view text, const std::string_view (&statuses)[N]) {
  static constexpr std::string_view kType[] = {"NT", "GS", "TW"};
  Scanner s(text);
  const std::string_view status = s.one_of(statuses);
  if (status.empty() || !s.literal(',')) return std::nullopt;
  s.skip_spaces();
  if (s.one_of(kType).empty() || !s.literal(',')) return std::nullopt;
  s.skip_spaces();
  std::string_view sign = "+";
  if (is_sign(s.peek())) sign = text.substr(s.pos(), 1);
  s.one_char(is_sign);
  s.skip_spaces();
  const std::string_view digits = s.run(is_digit_or_point);
  if (digits.empty()) return std::nullopt;
  s.skip_spaces();
  const std::string_view unit = s.run(is_word);

  const auto weight = signed_number(sign, digits);
  if (!weight) return std::nullopt;
  ScaleReading reading = text_reading(*weight, unit);
  reading.stable = pair_at(status, 0, "ST");
  reading.in_range = !pair_at(status, 0, "OL");
  return reading;
}

/// `kg`, `lb`, `oz`, `g` or `t` in any case at the start of the text, in that
/// order of preference; the length of the one found, or 0.
std::size_t generic_unit_length(std::string_view rest) {
  static constexpr std::string_view kUnits[] = {"kg", "lb", "oz", "g", "t"};
  for (std::string_view unit : kUnits) {
    if (rest.size() < unit.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < unit.size(); ++i) {
      const char c = rest[i];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      equal = equal && lower == unit[i];
    }
    if (equal) return unit.size();
  }
  return 0;
}

}  // namespace

std::optional<ScaleReading> CasProtocol::parse_ci2001a(std::string_view b) {
  if (b.size() < kCi2001aMinBytes) return std::nullopt;
  const std::string_view weight_text = b.substr(9, 8);
  const std::string_view unit_text = b.substr(18, 2);
  if (!support::is_valid_utf8(weight_text) || !support::is_valid_utf8(unit_text)) return std::nullopt;
  const auto weight = support::read_decimal_number(weight_text);
  if (!weight) return std::nullopt;

  ScaleReading reading;
  reading.weight = *weight;
  reading.unit = std::string(support::trim_white_space(unit_text));
  reading.stable = pair_at(b, 0, "ST");
  reading.in_range = !pair_at(b, 0, "OL");
  reading.weight_type = pair_at(b, 3, "GS")   ? WeightType::Gross
                        : pair_at(b, 3, "NT") ? WeightType::Net
                        : pair_at(b, 3, "TW") ? WeightType::Tare
                                              : WeightType::Unknown;
  reading.ci2001a_byte6 = static_cast<std::uint8_t>(b[6]);
  reading.ci2001a_byte7 = static_cast<std::uint8_t>(b[7]);
  return reading;
}

std::optional<ScaleReading> CasProtocol::parse_rice_lake_iq(std::string_view b) {
  if (b.size() < 12 || b[0] != kStx) return std::nullopt;
  const char polarity = b[1];
  if (polarity == ']' || polarity == '^') {
    // The indicator shows no weight (under or over its display range).
    return ScaleReading{};
  }
  const std::string_view field = b.substr(2, 7);
  if (!support::is_valid_utf8(field)) return std::nullopt;
  // The field is right-aligned ("  12.50"): trim it before the sign goes in
  // front, or every negative weight with leading blanks would be unreadable.
  const auto weight = signed_number(polarity == '-' ? "-" : "", support::trim_white_space(field));
  if (!weight) return std::nullopt;

  ScaleReading reading;
  reading.weight = *weight;
  switch (b[9]) {
    case 'G':
      reading.unit = "g";
      break;
    case 'K':
      reading.unit = "kg";
      break;
    case 'L':
      reading.unit = "lb";
      break;
    case 'O':
      reading.unit = "oz";
      break;
    case 'T':
      reading.unit = "t";
      break;
    default:
      break;
  }
  reading.weight_type = b[10] == 'G'   ? WeightType::Gross
                        : b[10] == 'N' ? WeightType::Net
                                       : WeightType::Unknown;
  reading.stable = b[11] == ' ';
  reading.in_range = b[11] != 'O' && b[11] != 'I';
  return reading;
}

std::optional<ScaleReading> CasProtocol::parse_pr_protocol(std::string_view text) {
  static constexpr std::string_view kStatus[] = {"ST", "US"};
  return parse_status_line(text, kStatus);
}

std::optional<ScaleReading> CasProtocol::parse_continuous_standard(std::string_view text) {
  static constexpr std::string_view kStatus[] = {"ST", "US", "OL"};
  return parse_status_line(text, kStatus);
}

// ^W([+-])(\d{6}), in thousandths.
std::optional<ScaleReading> CasProtocol::parse_ci_protocol(std::string_view text) {
  const std::string_view t = support::trim_white_space(text);
  Scanner s(t);
  if (!s.literal('W') || !s.one_char(is_sign)) return std::nullopt;
  for (int i = 0; i < 6; ++i) {
    if (!s.one_char(is_digit)) return std::nullopt;
  }
  const auto weight = signed_number(t.substr(1, 1), t.substr(2, 6));
  if (!weight) return std::nullopt;
  return text_reading(*weight / 1000.0, "");
}

// ^([+-])\s*([\d.]+)\s*(\w*)
std::optional<ScaleReading> CasProtocol::parse_continuous_simple(std::string_view text) {
  const std::string_view t = support::trim_white_space(text);
  Scanner s(t);
  if (!s.one_char(is_sign)) return std::nullopt;
  s.skip_spaces();
  const std::string_view digits = s.run(is_digit_or_point);
  if (digits.empty()) return std::nullopt;
  s.skip_spaces();
  const std::string_view unit = s.run(is_word);
  const auto weight = signed_number(t.substr(0, 1), digits);
  if (!weight) return std::nullopt;
  return text_reading(*weight, unit);
}

// (?i)([+-]?\d+\.?\d*)\s*(kg|lb|oz|g|t)?  searched anywhere. The leftmost
// match starts at the first digit, or at the sign just before it.
std::optional<ScaleReading> CasProtocol::parse_generic(std::string_view text) {
  const std::string_view t = support::trim_white_space(text);
  std::size_t first_digit = 0;
  while (first_digit < t.size() && !is_digit(t[first_digit])) ++first_digit;
  if (first_digit == t.size()) return std::nullopt;
  const std::size_t start = (first_digit > 0 && is_sign(t[first_digit - 1])) ? first_digit - 1 : first_digit;

  Scanner s(t.substr(first_digit));
  s.run(is_digit);
  s.literal('.');
  s.run(is_digit);
  const std::size_t number_end = first_digit + s.pos();
  s.skip_spaces();
  const std::size_t unit_start = first_digit + s.pos();
  const std::size_t unit_length = generic_unit_length(t.substr(unit_start));

  const auto weight = support::read_decimal_number(t.substr(start, number_end - start));
  if (!weight) return std::nullopt;
  return text_reading(*weight, t.substr(unit_start, unit_length));
}

}  // namespace serial_core
