// The frame aligner: delimiter stripping, tokenizer, token predicates and column kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/aligner.hpp"

namespace {

using discovery::Bytes;
using discovery::ColumnKind;
using discovery::FramingStrategy;
using discovery::TerminatorKind;
using Tokens = std::vector<std::string>;

// Each case pairs a payload with the tokens `tokenize_payload` must return. Commas, spaces,
// parentheses, brackets, pipes, semicolons, tabs and control bytes all separate tokens. A change
// from letters to digits splits "GS12.5" into "GS" and "12.5". A comma or point between digits
// stays inside the number, as in "12,5". A leading point stands alone: ".5" gives "." and "5". A
// hyphen between digits keeps "1-2" whole, and bytes that are not valid UTF-8 come back as the
// three-byte sequence shown in the expected token.
TEST(DiscoveryAligner, TokenizesPayloads) {
  const std::pair<Bytes, Tokens> cases[] = {
      {"ST,GS,+0001.50kg", {"ST", "GS", "+0001.50", "kg"}},
      {"12,5 kg", {"12,5", "kg"}},
      {"W:-12.5lb", {"W", "-12.5", "lb"}},
      {"GS12.5", {"GS", "12.5"}},
      {"N.W.", {"N.W."}},
      {"1-2", {"1-2"}},
      {".5", {".", "5"}},
      {"ST-12", {"ST", "-12"}},
      {"12,kg", {"12", "kg"}},
      {"12,", {"12"}},
      {"a,5", {"a", "5"}},
      {"12.50 (kg)", {"12.50", "kg"}},
      {"[1]|2;3\t4", {"1", "2", "3", "4"}},
      {"", {}},
      {"  ,;  ", {}},
      {"x\xFF"
       "9",
       {"x\xEF\xBF\xBD", "9"}},
      {"\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
      {"5\xE2\x82", {"5", "\xEF\xBF\xBD"}},
      // A sign kept apart from its digits by padding is still their sign.
      {"-  1.640 kg    N", {"-1.640", "kg", "N"}},
      {"+\t2", {"+2"}},
      {"- x", {"-", "x"}},
      {"a -", {"a", "-"}},
      // Control bytes (an ETX before the CR that ends the frame) separate.
      {"12.34 kg\x03", {"12.34", "kg"}},
  };
  for (const auto& [payload, tokens] : cases) {
    // All cases share one assertion, so the trace is what names the failing payload.
    SCOPED_TRACE(payload);
    EXPECT_EQ(discovery::tokenize_payload(payload), tokens);
  }
}

// A terminated strategy removes only its own terminator, so CrLf leaves a lone "\n" in place. A
// start/end strategy drops a leading start byte and a trailing end byte independently, so either
// may be missing. When start and end are the same byte, a frame of just that byte strips to empty.
TEST(DiscoveryAligner, StripsDelimiters) {
  struct Case {
    Bytes frame;
    FramingStrategy strategy;
    Bytes payload;
  };
  // These two strategies are built once and shared by several cases below.
  const auto crlf = FramingStrategy::terminated(TerminatorKind::CrLf);
  const auto stx = FramingStrategy::start_end(0x02, 0x03);
  const Case cases[] = {
      {"12kg\r\n", crlf, "12kg"},
      {"12kg\n", crlf, "12kg\n"},
      {"12kg\r", FramingStrategy::terminated(TerminatorKind::Cr), "12kg"},
      {"12kg\n", FramingStrategy::terminated(TerminatorKind::Lf), "12kg"},
      {"\x02"
       "12\x03",
       stx, "12"},
      {"\x02", stx, ""},
      {"\x02\x03", stx, ""},
      {"12\x03", stx, "12"},
      {"\x02"
       "12",
       stx, "12"},
      {"\x02"
       "12\r",
       FramingStrategy::start_end(0x02, 0x0D), "12"},
      {"\x02", FramingStrategy::start_end(0x02, 0x02), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(discovery::strip_delimiters(c.frame, c.strategy), c.payload);
  }
}

// Every token is run through all three predicates, and no token here satisfies more than one.
// Numbers take an optional sign and at most one separator ("1.2.3" and "1.2,3" fail). The markers
// "OL" and "UNDER" count as numeric, as do runs of four from '-', '_' and '^', but not a run of
// three. Case matters for markers and labels ("ol", "gs" and "lordo" fail), while units accept
// "KG" and "Kgs".
TEST(DiscoveryAligner, TokenPredicates) {
  struct Case {
    std::string token;
    bool numeric, unit, label;
  };
  const Case cases[] = {
      {"12", true, false, false},     {"+0001.50", true, false, false}, {"-12,5", true, false, false},
      {".5", true, false, false},     {"5.", true, false, false},       {"1.2.3", false, false, false},
      {"1.2,3", false, false, false}, {"+", false, false, false},       {"1-2", false, false, false},
      {"OL", true, false, false},     {"ol", false, false, false},      {"UNDER", true, false, false},
      {"----", true, false, false},   {"^^^^", true, false, false},     {"---", false, false, false},
      {"-_^-", true, false, false},   {"KG", false, true, false},       {"Kgs", false, true, false},
      {"ST", false, true, false},     {"t", false, true, false},        {"kgm", false, false, false},
      {"GS", false, false, true},     {"gs", false, false, false},      {"Neto", false, false, true},
      {"LORDO", false, false, true},  {"Lordo", false, false, true},    {"lordo", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(discovery::is_numeric_token(c.token), c.numeric);
    EXPECT_EQ(discovery::is_unit_token(c.token), c.unit);
    EXPECT_EQ(discovery::is_weight_label(c.token), c.label);
  }
}

// `column` indexes `aligned.columns`, and `confidence` is compared exactly with
// `EXPECT_DOUBLE_EQ`, so it must be a plain ratio.
struct ColumnCase {
  std::string name;
  std::vector<Bytes> payloads;  // terminator-less frames, so they stay whole
  std::size_t column;
  ColumnKind kind;
  double confidence;
};

// In these cases confidence is the share of participating rows that back the chosen kind. For
// example, "1", "2", "x", "y" gives 2/4 = 0.5 numeric, and "GS", "GS", "NT", "x" gives 3/4 labels.
// Four equal tokens out of five ("W" ×4, "X") is still text, while nine of ten is constant at 0.9.
// In "a column of one token" only the first row reaches column 2, so its single number gives 1.0.
TEST(DiscoveryAligner, ClassifiesColumns) {
  const ColumnCase cases[] = {
      {"ST everywhere is a unit column", {"ST", "ST", "ST", "ST", "ST"}, 0, ColumnKind::Unit, 1.0},
      {"equal tokens are constant", {"W", "W", "W", "W", "W"}, 0, ColumnKind::Constant, 1.0},
      {"different words are text", {"a", "b", "c", "d", "e"}, 0, ColumnKind::Text, 1.0},
      {"first token back only three times is text", {"W", "W", "W", "W", "X"}, 0, ColumnKind::Text, 1.0},
      {"markers count as numeric", {"OL", "1", "2", "OL", "3"}, 0, ColumnKind::Numeric, 1.0},
      {"half numbers are enough", {"1", "2", "x", "y"}, 0, ColumnKind::Numeric, 0.5},
      {"unit beats label on a tie", {"a kg", "b GS"}, 1, ColumnKind::Unit, 0.5},
      {"labels", {"GS 1", "GS 2", "NT 3", "x 4"}, 0, ColumnKind::Label, 0.75},
      {"a column of one token", {"1 2 3", "4", "5 6"}, 2, ColumnKind::Numeric, 1.0},
      {"nine in ten equal is constant",
       {"C", "C", "C", "C", "C", "C", "C", "C", "C", "D"},
       0,
       ColumnKind::Constant,
       0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto aligned =
        discovery::align_frames(c.payloads, FramingStrategy::terminated(TerminatorKind::CrLf));
    // An ASSERT rather than an EXPECT, so that the index below is never used past the end.
    ASSERT_LT(c.column, aligned.columns.size());
    const auto& profile = aligned.columns[c.column];
    EXPECT_EQ(profile.index, c.column);
    EXPECT_EQ(profile.kind, c.kind);
    EXPECT_DOUBLE_EQ(profile.confidence, c.confidence);
  }
}

// Two full rows and one short row: the column count follows the longest row (four). The short row
// "US,GS" adds samples only to columns 0 and 1.
TEST(DiscoveryAligner, AlignsFramesIntoATable) {
  const std::vector<Bytes> frames = {"ST,GS,+0001.50,kg\r\n", "ST,GS,+0001.55,kg\r\n", "US,GS\r\n"};
  const auto aligned = discovery::align_frames(frames, FramingStrategy::terminated(TerminatorKind::CrLf));
  EXPECT_EQ(aligned.frame_count, 3u);
  // Payloads are kept with the CR LF already removed, in frame order.
  EXPECT_EQ(aligned.payloads, (std::vector<Bytes>{"ST,GS,+0001.50,kg", "ST,GS,+0001.55,kg", "US,GS"}));
  ASSERT_EQ(aligned.rows.size(), 3u);
  EXPECT_EQ(aligned.rows[2], (Tokens{"US", "GS"}));
  ASSERT_EQ(aligned.columns.size(), 4u);
  // The short row takes no part in columns 2 and 3.
  EXPECT_EQ(aligned.columns[2].samples, (Tokens{"+0001.50", "+0001.55"}));
  EXPECT_EQ(aligned.columns[0].samples, (Tokens{"ST", "ST", "US"}));
  EXPECT_EQ(aligned.columns[3].kind, ColumnKind::Unit);

  // An empty frame list still returns a well-formed table with zero frames and nothing in it.
  const auto empty = discovery::align_frames({}, FramingStrategy::terminated(TerminatorKind::CrLf));
  EXPECT_TRUE(empty.columns.empty() && empty.rows.empty() && empty.payloads.empty());
  EXPECT_EQ(empty.frame_count, 0u);
}

}  // namespace
