// The protocol recognisers' pattern matcher: a parser for a small regular-expression subset and a
// backtracking matcher over code points whose depth is bounded by the pattern, not by the input.
#include "protocols/line_pattern.hpp"

#include <cstdint>

#include "protocols/unicode_classes.hpp"

namespace api_server::detail {

namespace {

constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

struct CharSet {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool digit = false;
  bool space = false;
  bool word = false;
  bool any_but_line_feed = false;
  bool negated = false;

  [[nodiscard]] bool contains(char32_t cp) const {
    bool hit = (digit && is_unicode_digit(cp)) || (space && is_unicode_space(cp)) ||
               (word && is_unicode_word(cp)) || (any_but_line_feed && cp != U'\n');
    for (std::size_t i = 0; !hit && i < ranges.size(); ++i)
      hit = cp >= ranges[i].first && cp <= ranges[i].second;
    return hit != negated;
  }
};

}  // namespace

struct LinePattern::Node {
  enum class Kind : std::uint8_t { kSet, kLineStart, kLineEnd, kWordBoundary, kGroup };
  Kind kind = Kind::kSet;
  CharSet set;
  std::size_t min = 1;
  std::size_t max = 1;
  std::vector<std::vector<Node>> alternatives;
};

namespace {

using Node = LinePattern::Node;
using Sequence = std::vector<Node>;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool consume(std::string_view prefix) {
    if (text_.substr(pos_, prefix.size()) != prefix) return false;
    pos_ += prefix.size();
    return true;
  }

  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }

  /// Alternatives up to a ")" or the end; nothing on a syntax error.
  std::optional<std::vector<Sequence>> alternation() {
    std::vector<Sequence> alternatives(1);
    while (!at_end() && text_[pos_] != ')') {
      if (text_[pos_] == '|') {
        ++pos_;
        alternatives.emplace_back();
        continue;
      }
      if (!atom(alternatives.back())) return std::nullopt;
    }
    return alternatives;
  }

 private:
  bool atom(Sequence& out) {
    const char c = text_[pos_++];
    Node node;
    switch (c) {
      case '^':
        node.kind = Node::Kind::kLineStart;
        out.push_back(std::move(node));
        return true;
      case '$':
        node.kind = Node::Kind::kLineEnd;
        out.push_back(std::move(node));
        return true;
      case '(': {
        if (consume("?")) {
          if (!consume(":")) return false;
        }
        auto alternatives = alternation();
        if (!alternatives || !consume(")")) return false;
        node.kind = Node::Kind::kGroup;
        node.alternatives = std::move(*alternatives);
        out.push_back(std::move(node));
        return true;
      }
      case '[':
        if (!char_class(node.set)) return false;
        break;
      case '.':
        node.set.any_but_line_feed = true;
        break;
      case '\\': {
        if (at_end()) return false;
        const char e = text_[pos_++];
        if (e == 'b') {
          node.kind = Node::Kind::kWordBoundary;
          out.push_back(std::move(node));
          return true;
        }
        if (!escape(e, node.set)) return false;
        break;
      }
      case '*':
      case '+':
      case '?':
      case '{':
      case ')':
      case '|':
        return false;
      default:
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        node.set.ranges.emplace_back(static_cast<char32_t>(c), static_cast<char32_t>(c));
    }
    if (!quantifier(node)) return false;
    out.push_back(std::move(node));
    return true;
  }

  static bool escape(char e, CharSet& set) {
    switch (e) {
      case 'd':
        set.digit = true;
        return true;
      case 's':
        set.space = true;
        return true;
      case 'w':
        set.word = true;
        return true;
      case 'r':
        set.ranges.emplace_back(U'\r', U'\r');
        return true;
      case 'n':
        set.ranges.emplace_back(U'\n', U'\n');
        return true;
      case 't':
        set.ranges.emplace_back(U'\t', U'\t');
        return true;
      default:
        break;
    }
    const auto u = static_cast<unsigned char>(e);
    // Only punctuation may be escaped to stand for itself; other letters are classes we lack.
    if (u >= 0x80 || (e >= '0' && e <= '9') || (e >= 'A' && e <= 'Z') || (e >= 'a' && e <= 'z')) return false;
    set.ranges.emplace_back(static_cast<char32_t>(u), static_cast<char32_t>(u));
    return true;
  }

  bool char_class(CharSet& set) {
    set.negated = consume("^");
    bool first = true;
    while (!at_end() && (text_[pos_] != ']' || first)) {
      first = false;
      char32_t low = 0;
      if (!class_char(set, low)) return false;
      if (low == kNoChar) continue;
      char32_t high = low;
      if (pos_ + 1 < text_.size() && text_[pos_] == '-' && text_[pos_ + 1] != ']') {
        ++pos_;
        if (!class_char(set, high) || high == kNoChar || high < low) return false;
      }
      set.ranges.emplace_back(low, high);
    }
    return consume("]");
  }

  static constexpr char32_t kNoChar = static_cast<char32_t>(-1);

  /// One member of a class: a character (into `out`) or a class escape (`out` = kNoChar).
  bool class_char(CharSet& set, char32_t& out) {
    const char c = text_[pos_++];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c != '\\') {
      out = static_cast<char32_t>(c);
      return true;
    }
    if (at_end()) return false;
    const char e = text_[pos_++];
    if (e == 'd' || e == 's' || e == 'w') {
      out = kNoChar;
      return escape(e, set);
    }
    CharSet single;
    if (!escape(e, single)) return false;
    out = single.ranges.front().first;
    return true;
  }

  bool number(std::size_t& out) {
    const std::size_t start = pos_;
    out = 0;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      out = out * 10 + static_cast<std::size_t>(text_[pos_] - '0');
      if (out > 100000) return false;
      ++pos_;
    }
    return pos_ > start;
  }

  bool quantifier(Node& node) {
    if (at_end()) return true;
    switch (text_[pos_]) {
      case '?':
        node.min = 0;
        node.max = 1;
        break;
      case '*':
        node.min = 0;
        node.max = kUnbounded;
        break;
      case '+':
        node.min = 1;
        node.max = kUnbounded;
        break;
      case '{': {
        ++pos_;
        if (!number(node.min)) return false;
        node.max = node.min;
        if (consume(",")) {
          node.max = kUnbounded;
          if (!at_end() && text_[pos_] != '}' && (!number(node.max) || node.max < node.min)) return false;
        }
        if (at_end() || text_[pos_] != '}') return false;
        break;
      }
      default:
        return true;
    }
    ++pos_;
    // Lazy and possessive forms are not part of the subset; neither is a quantifier on a quantifier.
    return at_end() || (text_[pos_] != '?' && text_[pos_] != '+' && text_[pos_] != '*' && text_[pos_] != '{');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

/// A callable reference that never allocates; the matcher builds one per step.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  FunctionRef(const F& f)  // NOLINT(google-explicit-constructor): used like a lambda parameter
      : object_(&f),
        call_([](const void* o, Args... args) { return (*static_cast<const F*>(o))(args...); }) {}
  R operator()(Args... args) const { return call_(object_, args...); }

 private:
  const void* object_;
  R (*call_)(const void*, Args...);
};

class Matcher {
 public:
  Matcher(const std::vector<char32_t>& text, bool multi_line) : text_(text), multi_line_(multi_line) {}

  /// Tries the rest of `seq` from node `i` at `pos`; `next` is asked about each end position the
  /// sequence reaches, in preference order, and the first it accepts wins.
  bool match(const Sequence& seq, std::size_t i, std::size_t pos, FunctionRef<bool(std::size_t)> next) const {
    if (i == seq.size()) return next(pos);
    const Node& node = seq[i];
    const std::size_t n = text_.size();
    switch (node.kind) {
      case Node::Kind::kLineStart:
        if (!(pos == 0 || (multi_line_ && text_[pos - 1] == U'\n'))) return false;
        return match(seq, i + 1, pos, next);
      case Node::Kind::kLineEnd:
        if (!(pos == n || (multi_line_ && text_[pos] == U'\n'))) return false;
        return match(seq, i + 1, pos, next);
      case Node::Kind::kWordBoundary: {
        const bool before = pos > 0 && is_unicode_word(text_[pos - 1]);
        const bool after = pos < n && is_unicode_word(text_[pos]);
        if (before == after) return false;
        return match(seq, i + 1, pos, next);
      }
      case Node::Kind::kGroup:
        for (const Sequence& alternative : node.alternatives) {
          auto rest = [&](std::size_t end) { return match(seq, i + 1, end, next); };
          if (match(alternative, 0, pos, rest)) return true;
        }
        return false;
      case Node::Kind::kSet: {
        // Greedy: take the longest run, then give back one character at a time.
        std::size_t run = 0;
        while (run < node.max && pos + run < n && node.set.contains(text_[pos + run])) ++run;
        if (run < node.min) return false;
        for (std::size_t take = run;; --take) {
          if (match(seq, i + 1, pos + take, next)) return true;
          if (take == node.min) return false;
        }
      }
    }
    return false;
  }

 private:
  const std::vector<char32_t>& text_;
  bool multi_line_;
};

}  // namespace

std::optional<DecodedText> decode_utf8(std::string_view text) {
  DecodedText out;
  out.code_points.reserve(text.size());
  out.offsets.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07u;
    } else {
      return std::nullopt;
    }
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0u) != 0x80u) return std::nullopt;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    out.code_points.push_back(cp);
    out.offsets.push_back(i);
    i += len;
  }
  out.offsets.push_back(text.size());
  return out;
}

LinePattern::LinePattern() = default;
LinePattern::LinePattern(LinePattern&&) noexcept = default;
LinePattern& LinePattern::operator=(LinePattern&&) noexcept = default;
LinePattern::~LinePattern() = default;

std::optional<LinePattern> LinePattern::compile(std::string_view pattern) {
  LinePattern compiled;
  Parser parser(pattern);
  compiled.multi_line_ = parser.consume("(?m)");
  auto alternatives = parser.alternation();
  if (!alternatives || !parser.at_end()) return std::nullopt;
  if (alternatives->size() == 1) {
    compiled.sequence_ = std::move(alternatives->front());
  } else {
    Node group;
    group.kind = Node::Kind::kGroup;
    group.alternatives = std::move(*alternatives);
    compiled.sequence_.push_back(std::move(group));
  }
  return compiled;
}

std::vector<std::pair<std::size_t, std::size_t>> LinePattern::find_all(const DecodedText& text) const {
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  const Matcher matcher(text.code_points, multi_line_);
  const std::size_t n = text.code_points.size();
  std::size_t start = 0;
  while (start <= n) {
    std::size_t end = 0;
    auto accept = [&](std::size_t e) {
      end = e;
      return true;
    };
    if (matcher.match(sequence_, 0, start, accept)) {
      matches.emplace_back(text.offsets[start], text.offsets[end]);
      // An empty match may not be found again at the same place.
      start = end > start ? end : start + 1;
    } else {
      ++start;
    }
  }
  return matches;
}

}  // namespace api_server::detail
