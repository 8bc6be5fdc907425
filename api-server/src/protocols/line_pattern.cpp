// The protocol recognisers' pattern matcher: a parser for a small regular-expression subset and a
// matcher over code points that gives a backtracking engine's answers in time linear in the input.
//
// Why not a regular-expression library: the recognisers judge whatever a serial port delivered, up
// to 4 KB of it, on the detection worker's thread. A backtracking engine spends minutes on some
// such captures (the OHAUS pattern on a run of line feeds followed by a run of digits tries every
// split of both runs), during which the worker sees neither a stop nor a shut-down. The patterns
// use only quantified characters and classes and unquantified groups, so the engine's leftmost-
// first, greedy answer can be computed node by node over the whole text instead.
#include "protocols/line_pattern.hpp"

#include <algorithm>
#include <cstdint>

#include "support/unicode_classes.hpp"
#include "support/utf8.hpp"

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
    bool hit = (digit && support::is_unicode_digit(cp)) || (space && support::is_unicode_space(cp)) ||
               (word && support::is_unicode_word(cp)) || (any_but_line_feed && cp != U'\n');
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

/// Marks a position from which the rest of the pattern cannot match.
constexpr std::size_t kFail = static_cast<std::size_t>(-1);
/// The successor of the pattern's last node: the match ends where it stands.
constexpr std::size_t kAccept = static_cast<std::size_t>(-1);

/// One node of the pattern with what follows it. Groups are never quantified, so every node
/// has exactly one continuation, fixed by where it stands in the pattern.
struct Slot {
  const Node* node = nullptr;
  std::size_t next = kAccept;
  /// For a group: where each alternative begins (its continuation when it is empty).
  std::vector<std::size_t> alternatives;
};

/// Answers, for every node and every position, where a backtracking engine would end the match
/// of the rest of the pattern started there, or that it would fail. Because a node's answer
/// depends only on the nodes after it, each table is filled once, right after its successors:
/// time and memory grow with the number of nodes times the length of the text, whatever the text.
class Matcher {
 public:
  Matcher(const Sequence& pattern, const std::vector<char32_t>& text, bool multi_line)
      : text_(text), multi_line_(multi_line) {
    root_ = build(pattern, kAccept);
    ends_.resize(slots_.size());
    for (std::size_t s = 0; s < slots_.size(); ++s) fill(s);
  }

  /// The end of the leftmost-first match starting at `pos`, or kFail.
  [[nodiscard]] std::size_t end_at(std::size_t pos) const { return end_of(root_, pos); }

 private:
  /// Flattens a sequence back to front, so every slot is created after the slots it leads to.
  std::size_t build(const Sequence& seq, std::size_t next) {
    for (std::size_t i = seq.size(); i-- > 0;) {
      Slot slot;
      slot.node = &seq[i];
      slot.next = next;
      for (const Sequence& alternative : seq[i].alternatives)
        slot.alternatives.push_back(build(alternative, next));
      slots_.push_back(std::move(slot));
      next = slots_.size() - 1;
    }
    return next;
  }

  [[nodiscard]] std::size_t end_of(std::size_t slot, std::size_t pos) const {
    return slot == kAccept ? pos : ends_[slot][pos];
  }

  void fill(std::size_t s) {
    const Slot& slot = slots_[s];
    const Node& node = *slot.node;
    const std::size_t n = text_.size();
    std::vector<std::size_t>& ends = ends_[s];
    ends.assign(n + 1, kFail);
    switch (node.kind) {
      case Node::Kind::kLineStart:
        for (std::size_t pos = 0; pos <= n; ++pos) {
          if (pos == 0 || (multi_line_ && text_[pos - 1] == U'\n')) ends[pos] = end_of(slot.next, pos);
        }
        return;
      case Node::Kind::kLineEnd:
        for (std::size_t pos = 0; pos <= n; ++pos) {
          if (pos == n || (multi_line_ && text_[pos] == U'\n')) ends[pos] = end_of(slot.next, pos);
        }
        return;
      case Node::Kind::kWordBoundary:
        for (std::size_t pos = 0; pos <= n; ++pos) {
          const bool before = pos > 0 && support::is_unicode_word(text_[pos - 1]);
          const bool after = pos < n && support::is_unicode_word(text_[pos]);
          if (before != after) ends[pos] = end_of(slot.next, pos);
        }
        return;
      case Node::Kind::kGroup:
        // The first alternative that leads to a match wins, as in a backtracking engine.
        for (std::size_t pos = 0; pos <= n; ++pos) {
          for (std::size_t first : slot.alternatives) {
            const std::size_t end = end_of(first, pos);
            if (end != kFail) {
              ends[pos] = end;
              break;
            }
          }
        }
        return;
      case Node::Kind::kSet:
        fill_set(slot, ends);
        return;
    }
  }

  /// A greedy quantifier takes the longest run it may and gives back one character at a time
  /// until the rest matches: the answer is the rest's match from the furthest position within
  /// the run from which the rest matches at all.
  void fill_set(const Slot& slot, std::vector<std::size_t>& ends) const {
    const Node& node = *slot.node;
    const std::size_t n = text_.size();
    // run[pos]: how many characters from pos on belong to the set.
    std::vector<std::size_t> run(n + 1, 0);
    for (std::size_t pos = n; pos-- > 0;) run[pos] = node.set.contains(text_[pos]) ? run[pos + 1] + 1 : 0;
    // last_ok[q]: the furthest position at or before q from which the rest matches.
    std::vector<std::size_t> last_ok(n + 1, kFail);
    for (std::size_t q = 0; q <= n; ++q) {
      if (end_of(slot.next, q) != kFail) {
        last_ok[q] = q;
      } else if (q > 0) {
        last_ok[q] = last_ok[q - 1];
      }
    }
    for (std::size_t pos = 0; pos <= n; ++pos) {
      const std::size_t take = std::min(run[pos], node.max);
      if (take < node.min) continue;
      const std::size_t furthest = last_ok[pos + take];
      if (furthest != kFail && furthest >= pos + node.min) ends[pos] = end_of(slot.next, furthest);
    }
  }

  const std::vector<char32_t>& text_;
  bool multi_line_;
  std::vector<Slot> slots_;
  std::vector<std::vector<std::size_t>> ends_;
  std::size_t root_ = kAccept;
};

}  // namespace

std::optional<DecodedText> decode_utf8(std::string_view text) {
  DecodedText out;
  out.code_points.reserve(text.size());
  out.offsets.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    const support::Utf8Step step = support::decode_utf8_at(text, i);
    if (!step.valid) return std::nullopt;
    out.code_points.push_back(step.code_point);
    out.offsets.push_back(i);
    i += step.length;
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
  const Matcher matcher(sequence_, text.code_points, multi_line_);
  const std::size_t n = text.code_points.size();
  std::size_t start = 0;
  while (start <= n) {
    const std::size_t end = matcher.end_at(start);
    if (end != kFail) {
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
