// The frame aligner: delimiter stripping, the tokenizer, the token predicates
// and the column classification.
#include "discovery/aligner.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "support/utf8.hpp"

namespace discovery {
namespace {

// Turns captured frames into rows of tokens, and token positions into classified columns.
// align_frames strips each frame's framing bytes and tokenizes the rest. profile_column then
// counts, over the rows that reach a column index, how many tokens pass the unit, label and number
// predicates defined here, and names the column by the first kind with enough votes. Token text
// goes through utf8_lossy, so bytes the decoder rejects become a replacement sequence.
enum class TokenKind { None, Number, Text };

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_separator(char c) {
  // Control bytes (ETX before a CR end byte, stray NULs) frame a field, they are
  // never part of one.
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b == 0x7F) return true;
  // A comma reaches this test only when the tokenizer has not already kept it as a decimal comma,
  // so "12,5" stays whole while "12, 5" splits.
  switch (c) {
    case ' ':
    case '(':
    case ')':
    case ',':
    case ':':
    case ';':
    case '[':
    case ']':
    case '|':
      return true;
    default:
      return false;
  }
}

// A run of four or more bytes drawn from '-', '^' and '_' counts as a marker ("----" does, "---"
// does not); markers also pass is_numeric_token.
bool is_marker(std::string_view t) {
  if (t == "OL" || t == "UR" || t == "OVER" || t == "UNDER") return true;
  return t.size() > 3 &&
         std::all_of(t.begin(), t.end(), [](char c) { return c == '-' || c == '^' || c == '_'; });
}

// Checks shape only: an optional sign, at least one digit, and at most one '.' or ','. "-1,5"
// passes, while "-" and "1,234.5" fail.
bool is_plain_number(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  std::size_t digits = 0;
  std::size_t points = 0;
  for (char c : t) {
    if (is_ascii_digit(c)) {
      ++digits;
    } else if (c == '.' || c == ',') {
      ++points;
    } else {
      return false;
    }
  }
  return digits >= 1 && points <= 1;
}

// Kinds are tried in a fixed order: Unit, Label and Numeric each need half the tokens, then
// Constant needs nine tenths. So ten tokens that are all "0.000" make a Numeric column, not a
// Constant one. The share of the winning kind becomes the confidence.
ColumnProfile profile_column(std::size_t index, const std::vector<std::vector<std::string>>& rows) {
  std::vector<const std::string*> tokens;
  for (const auto& row : rows) {
    if (row.size() > index) tokens.push_back(&row[index]);
  }
  std::size_t u = 0, l = 0, v = 0, s = 0;
  for (const auto* t : tokens) {
    if (is_unit_token(*t)) ++u;
    if (is_weight_label(*t)) ++l;
    if (is_numeric_token(*t)) ++v;
    if (*t == *tokens.front()) ++s;
  }
  // A column exists only because some row reaches it, so n is at least 1.
  const std::size_t n = tokens.size();
  const auto share = [n](std::size_t k) { return static_cast<double>(k) / static_cast<double>(n); };

  ColumnProfile profile;
  profile.index = index;
  if (u * 2 >= n) {
    profile.kind = ColumnKind::Unit;
    profile.confidence = share(u);
  } else if (l * 2 >= n) {
    profile.kind = ColumnKind::Label;
    profile.confidence = share(l);
  } else if (v * 2 >= n) {
    profile.kind = ColumnKind::Numeric;
    profile.confidence = share(v);
  } else if (s * 10 >= n * 9) {
    profile.kind = ColumnKind::Constant;
    profile.confidence = share(s);
  } else {
    profile.kind = ColumnKind::Text;
    profile.confidence = 1.0;
  }
  // The samples are the first three tokens, in row order.
  for (std::size_t i = 0; i < tokens.size() && i < 3; ++i) profile.samples.push_back(*tokens[i]);
  return profile;
}

}  // namespace

// Every frame, even an empty one, adds a payload and a row, which keeps both index-aligned with
// frames. The column count is the length of the longest row; shorter rows simply have no token in
// the later columns.
AlignedFrames align_frames(const std::vector<Bytes>& frames, const FramingStrategy& strategy) {
  AlignedFrames aligned;
  aligned.frame_count = frames.size();
  std::size_t width = 0;
  for (const auto& frame : frames) {
    aligned.payloads.emplace_back(strip_delimiters(frame, strategy));
    aligned.rows.push_back(tokenize_payload(aligned.payloads.back()));
    width = std::max(width, aligned.rows.back().size());
  }
  for (std::size_t i = 0; i < width; ++i) aligned.columns.push_back(profile_column(i, aligned.rows));
  return aligned;
}

// A missing terminator, start byte or end byte is not an error: the frame comes back with only the
// bytes that were present removed.
std::string_view strip_delimiters(std::string_view frame, const FramingStrategy& strategy) {
  if (strategy.kind == FramingStrategy::Kind::Terminator) {
    const std::string_view term = terminator_bytes(strategy.terminator);
    if (frame.ends_with(term)) frame.remove_suffix(term.size());
    return frame;
  }
  // The end byte is only removed when it is not the start byte just taken off.
  if (!frame.empty() && static_cast<std::uint8_t>(frame.front()) == strategy.start) frame.remove_prefix(1);
  if (!frame.empty() && static_cast<std::uint8_t>(frame.back()) == strategy.end) frame.remove_suffix(1);
  return frame;
}

std::vector<std::string> tokenize_payload(std::string_view payload) {
  std::vector<std::string> tokens;
  for (auto& span : tokenize_payload_spans(payload)) tokens.push_back(std::move(span.text));
  return tokens;
}

// Switching between number and text closes a token, so "GS+12.5kg" gives "GS", "+12.5" and "kg".
// Span offsets point into the payload, with end one past the last byte. The text is the lossy
// copy, so its length can differ from end minus begin.
std::vector<TokenSpan> tokenize_payload_spans(std::string_view payload) {
  std::vector<TokenSpan> tokens;
  std::string current;
  std::size_t current_begin = 0;
  TokenKind kind = TokenKind::None;
  const auto flush = [&](std::size_t at) {
    if (!current.empty()) tokens.push_back(TokenSpan{detail::utf8_lossy(current), current_begin, at});
    current.clear();
  };
  const auto begin = [&](TokenKind k, std::size_t at) {
    flush(at);
    kind = k;
    current_begin = at;
    current.push_back(payload[at]);
  };

  for (std::size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == ',' && kind == TokenKind::Number && i + 1 < payload.size() && is_ascii_digit(payload[i + 1])) {
      current.push_back(c);  // decimal comma
    } else if (is_blank(c) && kind == TokenKind::Number && (current == "-" || current == "+")) {
      // Scales that pad the number keep the sign in a column of its own ("-  1.640"):
      // a lone sign followed by blanks and a digit is still that number's sign.
      std::size_t next = i;
      while (next < payload.size() && is_blank(payload[next])) ++next;
      if (next < payload.size() && is_ascii_digit(payload[next])) {
        // Jumps to the last blank so that the loop's increment lands on the digit, which then
        // joins the sign: "-  1.640" becomes "-1.640".
        i = next - 1;
      } else {
        flush(i);
        kind = TokenKind::None;
      }
    } else if (is_separator(c)) {
      flush(i);
      kind = TokenKind::None;
    } else if (c == '+' || c == '-' || c == '.') {
      if (kind == TokenKind::None) {
        begin(c == '.' ? TokenKind::Text : TokenKind::Number, i);
      } else if (kind == TokenKind::Number || c == '.') {
        current.push_back(c);
      } else {
        begin(TokenKind::Number, i);  // a sign ends a text and starts a number
      }
    } else if (is_ascii_digit(c)) {
      if (kind == TokenKind::Text) {
        begin(TokenKind::Number, i);
      } else {
        if (kind == TokenKind::None) current_begin = i;
        kind = TokenKind::Number;
        current.push_back(c);
      }
    } else if (kind == TokenKind::Number) {
      begin(TokenKind::Text, i);
    } else {
      if (kind == TokenKind::None) current_begin = i;
      kind = TokenKind::Text;
      current.push_back(c);
    }
  }
  // The last token has no separator after it, so it is flushed against the end of the payload.
  flush(payload.size());
  return tokens;
}

bool is_numeric_token(std::string_view token) {
  return is_marker(token) || is_plain_number(token);
}

// The match ignores case, so "KG" and "T" both count. Tokens over three bytes are rejected before
// lowering, since no unit is longer.
bool is_unit_token(std::string_view token) {
  static constexpr std::array<std::string_view, 9> kUnits = {"kg", "kgs", "lb", "lbs", "g",
                                                             "mg", "oz",  "st", "t"};
  if (token.size() > 3) return false;
  const std::string lower = detail::ascii_lower(token);
  return std::find(kUnits.begin(), kUnits.end(), lower) != kUnits.end();
}

// The match is exact and case-sensitive: "NET" and "Net" are labels, "net" is not.
bool is_weight_label(std::string_view token) {
  static constexpr std::array<std::string_view, 17> kLabels = {
      "GS",   "NT",   "TW",    "Net",   "NET",   "Neto",  "NETO",  "Tare", "TARE",
      "Tara", "TARA", "Gross", "GROSS", "Bruto", "BRUTO", "Lordo", "LORDO"};
  return std::find(kLabels.begin(), kLabels.end(), token) != kLabels.end();
}

namespace detail {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ASCII bytes are copied as they are. For any other byte the decoder gives a sequence length; that
// sequence is copied when valid, or replaced by one replacement sequence when not, and then
// skipped as a whole.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    const support::Utf8Step step = support::decode_utf8_at(bytes, i);
    out.append(step.valid ? bytes.substr(i, step.length) : kReplacement);
    i += step.length;
  }
  return out;
}

}  // namespace detail
}  // namespace discovery
