// The weight extractor: candidate columns, their scores and the number parser.
#include "discovery/extractor.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace discovery {
namespace {

// Picks the column of the aligned frames that most looks like a live weight and parses its latest
// value. numeric_candidates keeps the Numeric columns whose tokens mostly parse as finite numbers.
// extract_weight scores each candidate from four parts: relative range up to 0.4, nearness of a
// Unit column up to 0.3, movement up to 0.2 and decimal or signed format 0.1, for at most 1.0. The
// reported value is the best column's token in the last row, read by parse_weight_value, which
// checks the shape of the text before convert_decimal turns it into a double.
constexpr double kEpsilon = 1e-9;

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_marker(std::string_view t) {
  if (t == "OL" || t == "UR" || t == "OVER" || t == "UNDER") return true;
  return t.size() > 3 &&
         std::all_of(t.begin(), t.end(), [](char c) { return c == '-' || c == '^' || c == '_'; });
}

// A weight must be a finite number: "nan", "inf" or a run of digits beyond the
// range of a double would turn every score and the draft's confidence into
// NaN or infinity, so such tokens count as not parsing.
std::optional<double> parse_finite_weight(std::string_view token) {
  auto value = parse_weight_value(token);
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

const std::string* token_at(const std::vector<std::string>& row, std::size_t column) {
  return column < row.size() ? &row[column] : nullptr;
}

// Divides the spread by the size of the mean, floored at 1 so small weights are not inflated, caps
// the result at 1 and scales it to 0.4. For example, 10 and 12 give 2/11 × 0.4, about 0.073, and
// 0.1 and 0.5 give 0.4 × 0.4 = 0.16.
double range_part(const std::vector<double>& values) {
  if (values.size() < 2) return 0.0;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const double spread = *hi - *lo;
  if (spread < kEpsilon) return 0.0;
  const auto n = static_cast<double>(values.size());
  double sum = 0.0;
  for (double v : values) sum += v;
  double mean = sum / n;
  if (!std::isfinite(mean)) {
    // The plain sum overflowed; dividing first keeps the mean of huge values finite.
    mean = 0.0;
    for (double v : values) mean += v / n;
  }
  return std::min(spread / std::max(std::abs(mean), 1.0), 1.0) * 0.4;
}

// Below three values there are fewer than two steps to compare, so the result is a neutral 0.1.
// Otherwise 5, 5, 5 (no movement) and 5, 6, 8 (uneven steps) give 0.2, while 1, 2, 3 (equal
// non-zero steps) gives 0.
double change_part(const std::vector<double>& values) {
  if (values.size() < 3) return 0.1;
  const auto diffs = consecutive_diffs(values);
  const auto [lo, hi] = std::minmax_element(diffs.begin(), diffs.end());
  if (*hi - *lo < kEpsilon) {
    // Every step the same: a value that never moves reads like a held weight,
    // a fixed non-zero step like a counter.
    const bool still =
        std::all_of(diffs.begin(), diffs.end(), [](double d) { return std::abs(d) < kEpsilon; });
    return still ? 0.2 : 0.0;
  }
  return 0.2;
}

// Only the nearest Unit column is scored, measured by unit_distance; with no Unit column the part
// is 0.
double unit_part(const AlignedFrames& aligned, std::size_t column) {
  std::optional<std::size_t> best;
  for (const auto& profile : aligned.columns) {
    if (profile.kind != ColumnKind::Unit) continue;
    const std::size_t d = unit_distance(column, profile.index);
    if (!best || d < *best) best = d;  // on equal distance the earlier unit column stays
  }
  return best ? unit_proximity_score(*best) : 0.0;
}

double format_part(const std::vector<std::string>& raw) {
  const bool decimal_like = std::any_of(raw.begin(), raw.end(), [](const std::string& t) {
    return t.find_first_of(".,") != std::string::npos || t.starts_with('+') || t.starts_with('-');
  });
  return decimal_like ? 0.1 : 0.0;
}

// Converts validated decimal text (no "+" sign, point as ".") to a double.
// Out-of-range results become infinity or zero, as the usual text-to-float
// conversions do, instead of failing.
double convert_decimal(std::string_view text) {
  // On out-of-range input std::from_chars leaves value untouched, so the direction of the overflow
  // has to be worked out below.
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  if (ec != std::errc::result_out_of_range) return value;
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // Decimal exponent of the leading significant digit decides overflow or underflow.
  long long magnitude = 0;
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  // Counts the digits from the first significant one up to the point: "123.4" gives 3 and "0.001"
  // gives -3. An all-zero mantissa leaves 0.
  const std::size_t int_end = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first_nonzero = mantissa.find_first_of("123456789");
  if (first_nonzero < int_end) {
    magnitude = static_cast<long long>(int_end - first_nonzero);
  } else if (first_nonzero != std::string_view::npos) {
    magnitude = -static_cast<long long>(first_nonzero - int_end);
  }
  if (e != std::string_view::npos) {
    std::string_view exp = text.substr(e + 1);
    const bool exp_negative = exp.starts_with('-');
    if (exp.starts_with('-') || exp.starts_with('+')) exp.remove_prefix(1);
    long long exponent = 0;
    // The cap at a billion keeps an absurdly long exponent from overflowing the long long.
    for (char c : exp) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    magnitude += exp_negative ? -exponent : exponent;
  }
  // "1e400" gives 1 + 400, a positive magnitude, and so infinity; "1e-400" gives 1 − 400 and so
  // zero.
  const double result = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  return text.size() == lower_word.size() && detail::ascii_lower(text) == lower_word;
}

}  // namespace

std::optional<WeightExtraction> extract_weight(const AlignedFrames& aligned) {
  if (aligned.rows.empty()) return std::nullopt;
  const auto candidates = numeric_candidates(aligned);
  if (candidates.empty()) return std::nullopt;

  std::size_t best_column = candidates.front();
  // Every score is at least 0, so starting at -1 lets the first candidate win unless a later one
  // scores strictly higher.
  double best_score = -1.0;
  for (std::size_t column : candidates) {
    const auto values = column_values(aligned, column);
    const auto raw = column_raw_tokens(aligned, column);
    double score = range_part(values);
    score += unit_part(aligned, column);
    score += change_part(values);
    score += format_part(raw);
    // Strictly greater only: on a tie the earlier column stays.
    if (score > best_score) {
      best_score = score;
      best_column = column;
    }
  }

  // The value comes from the newest frame only. If the last row is too short, or its token does
  // not parse, there is no extraction even when earlier rows parse.
  const std::string* token = token_at(aligned.rows.back(), best_column);
  if (token == nullptr) return std::nullopt;
  const auto value = parse_finite_weight(*token);
  if (!value) return std::nullopt;
  return WeightExtraction{*token, *value, best_column, best_score};
}

// "-12,50" reads as -12.5 because commas become points first, but "1,234.5" fails because it then
// has two points. Infinity and NaN spellings are returned here; rejecting them is left to callers
// such as parse_finite_weight.
std::optional<double> parse_weight_value(std::string_view token) {
  if (token.empty() || is_marker(token)) return std::nullopt;
  const std::string text = comma_to_dot(token);
  std::string_view rest = text;
  const bool negative = rest.starts_with('-');
  if (rest.starts_with('+') || negative) rest.remove_prefix(1);

  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Digits with an optional fraction (digits on at least one side of the
  // point), then an optional exponent; nothing else, no spaces.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++mantissa_digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;

  // The '+' is dropped because convert_decimal expects text without it.
  std::string digits = negative ? "-" : "";
  digits.append(rest);
  return convert_decimal(digits);
}

std::string comma_to_dot(std::string_view token) {
  std::string out(token);
  std::replace(out.begin(), out.end(), ',', '.');
  return out;
}

// The share is taken over all rows, so rows too short to reach the column count against it, just
// as unparseable tokens do.
std::vector<std::size_t> numeric_candidates(const AlignedFrames& aligned) {
  std::vector<std::size_t> out;
  if (aligned.rows.empty()) return out;
  for (const auto& profile : aligned.columns) {
    if (profile.kind != ColumnKind::Numeric) continue;
    std::size_t parsed = 0;
    for (const auto& row : aligned.rows) {
      const std::string* token = token_at(row, profile.index);
      if (token != nullptr && parse_finite_weight(*token)) ++parsed;
    }
    const double share = static_cast<double>(parsed) / static_cast<double>(aligned.rows.size());
    if (share >= kMinWeightShare) out.push_back(profile.index);
  }
  return out;
}

// Missing and unparseable tokens are skipped, so the values, and the steps change_part measures
// between them, need not line up with frames.
std::vector<double> column_values(const AlignedFrames& aligned, std::size_t column) {
  std::vector<double> values;
  for (const auto& row : aligned.rows) {
    const std::string* token = token_at(row, column);
    if (token == nullptr) continue;
    if (auto v = parse_finite_weight(*token)) values.push_back(*v);
  }
  return values;
}

// Keeps every present token, parseable or not, so that format_part sees them all.
std::vector<std::string> column_raw_tokens(const AlignedFrames& aligned, std::size_t column) {
  std::vector<std::string> tokens;
  for (const auto& row : aligned.rows) {
    if (const std::string* token = token_at(row, column)) tokens.push_back(*token);
  }
  return tokens;
}

std::vector<double> consecutive_diffs(const std::vector<double>& values) {
  std::vector<double> diffs;
  for (std::size_t i = 1; i < values.size(); ++i) diffs.push_back(values[i] - values[i - 1]);
  return diffs;
}

// A unit written before the number counts double: a unit one column after gives 1, one column
// before gives 2.
std::size_t unit_distance(std::size_t column, std::size_t unit_column) {
  return unit_column < column ? (column - unit_column) * 2 : unit_column - column;
}

// The unit directly after the weight scores 0.30, the unit directly before (distance 2) scores
// 0.21, and any distance past 4 still earns 0.03.
double unit_proximity_score(std::size_t distance) {
  switch (distance) {
    case 0:
    case 1:
      return 0.30;
    case 2:
      return 0.21;
    case 3:
      return 0.15;
    case 4:
      return 0.09;
    default:
      return 0.03;
  }
}

}  // namespace discovery
