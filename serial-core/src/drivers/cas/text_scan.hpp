// Small scanning helpers behind the hand-written CAS line matchers.
//
// The matchers answer exactly as a Perl-style regular expression engine with
// ASCII character classes would for their patterns: every pattern here is
// deterministic (each quantifier is followed by something it cannot consume),
// so a greedy scan finds the same match and the same groups as backtracking.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace serial_core::cas::detail {

/// \d of the patterns: ASCII digits only.
[[nodiscard]] constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

/// \s of the patterns: TAB, LF, VT, FF, CR and space.
[[nodiscard]] constexpr bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

/// \w on ASCII text: letters, digits and '_'.
[[nodiscard]] constexpr bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

[[nodiscard]] constexpr bool is_sign(char c) {
  return c == '+' || c == '-';
}

/// Whether the two bytes at `at` (which must exist) are the two letters of `pair`.
[[nodiscard]] constexpr bool pair_at(std::string_view text, std::size_t at, std::string_view pair) {
  return text[at] == pair[0] && text[at + 1] == pair[1];
}

/// A cursor over the text; each step either consumes and answers true or
/// leaves the position alone and answers false.
class Scanner {
 public:
  constexpr explicit Scanner(std::string_view text) : text_(text) {}

  [[nodiscard]] constexpr std::size_t pos() const { return pos_; }
  [[nodiscard]] constexpr bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] constexpr char peek() const { return at_end() ? '\0' : text_[pos_]; }

  constexpr bool literal(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  /// One of two-letter alternatives, answering which one matched (or empty).
  template <std::size_t N>
  constexpr std::string_view one_of(const std::string_view (&options)[N]) {
    for (std::string_view option : options) {
      if (starts_with_here(option)) {
        pos_ += option.size();
        return option;
      }
    }
    return {};
  }

  constexpr bool one_char(bool (*pred)(char)) {
    if (at_end() || !pred(text_[pos_])) return false;
    ++pos_;
    return true;
  }

  /// Consumes the longest run of characters for which `pred` holds.
  constexpr std::string_view run(bool (*pred)(char)) {
    const std::size_t start = pos_;
    while (!at_end() && pred(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  constexpr void skip_spaces() { run(is_space); }

 private:
  // A plain loop: the options are two letters, too short for a library compare to pay off.
  [[nodiscard]] constexpr bool starts_with_here(std::string_view option) const {
    if (text_.size() - pos_ < option.size()) return false;
    for (std::size_t i = 0; i < option.size(); ++i) {
      if (text_[pos_ + i] != option[i]) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

/// Lines up to this many bytes are worked on in buffers on the stack, so
/// that reading a line allocates nothing; longer ones use the heap.
inline constexpr std::size_t kStackTextBytes = 256;

/// The text the recognition tests look at: the line decoded from UTF-8 with
/// replacements, trimmed at both ends. Pure ASCII lines are used in place.
class TestText {
 public:
  explicit TestText(std::string_view line);
  TestText(const TestText&) = delete;
  TestText& operator=(const TestText&) = delete;

  [[nodiscard]] std::string_view trimmed() const { return trimmed_; }

 private:
  std::array<char, kStackTextBytes> decoded_inline_;
  std::string decoded_;
  std::string_view trimmed_;
};

/// Writes the sanitised form of `text` (see CasProtocol::sanitize_line) to
/// `out`, which has room for `text.size()` bytes; answers its length.
std::size_t sanitize_into(std::string_view text, char* out);

/// `parse` of the sanitised line.
template <class Parse>
auto with_sanitized(std::string_view line, Parse&& parse) {
  if (line.size() <= kStackTextBytes) {
    std::array<char, kStackTextBytes> buffer;
    return parse(std::string_view(buffer.data(), sanitize_into(line, buffer.data())));
  }
  std::string text(line.size(), '\0');
  text.resize(sanitize_into(line, text.data()));
  return parse(std::string_view(text));
}

}  // namespace serial_core::cas::detail
