// A small matcher for the regular expressions of the protocol recognisers, over Unicode code
// points with Unicode-aware \d, \s, \w and \b; linear in the text it searches.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace api_server::detail {

/// Valid UTF-8 text as code points, with the byte offset where each one starts (and one past the end).
struct DecodedText {
  std::vector<char32_t> code_points;
  std::vector<std::size_t> offsets;
};

/// Decodes text that is valid UTF-8 (the caller checked); nothing when it is not.
[[nodiscard]] std::optional<DecodedText> decode_utf8(std::string_view text);

/// A compiled pattern. The syntax is the Perl-like subset the recognisers use: literals, escapes
/// (\d \s \w \b and escaped punctuation, \r \n \t), classes with ranges and negation, ".", "^",
/// "$", groups with alternatives ("(...)" or "(?:...)"), the greedy quantifiers ? * + {m} {m,}
/// {m,n} on single characters and classes, and a leading "(?m)" that makes "^" and "$" match
/// at line feeds. Matching is leftmost-first, as a backtracking engine finds it, but costs time
/// and memory proportional to the pattern's size times the text's length, whatever the text.
/// Thread safety: a compiled pattern is immutable and may be shared between threads.
class LinePattern {
 public:
  struct Node;

  /// Nothing when the pattern is malformed or uses a construct outside the subset.
  [[nodiscard]] static std::optional<LinePattern> compile(std::string_view pattern);

  /// The matches in the text, left to right without overlap, as byte ranges [begin, end).
  [[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> find_all(const DecodedText& text) const;

  LinePattern(LinePattern&&) noexcept;
  LinePattern& operator=(LinePattern&&) noexcept;
  ~LinePattern();

 private:
  LinePattern();
  std::vector<Node> sequence_;
  bool multi_line_ = false;
};

}  // namespace api_server::detail
