// The stream framer: entropy gate, candidate splitting and scoring, window bound and lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/test_frames.hpp"
#include "discovery/framer.hpp"

namespace {

using discovery::analyze_framing;
using discovery::Bytes;
using discovery::FramingStrategy;
using discovery::StreamFramer;
using discovery::TerminatorKind;
using test_support::noise_bytes;

// Terminated strategies name only their terminator. Start-end strategies name a start byte and an
// end byte, here STX with either ETX or CR.
const FramingStrategy kCrLf = FramingStrategy::terminated(TerminatorKind::CrLf);
const FramingStrategy kCr = FramingStrategy::terminated(TerminatorKind::Cr);
const FramingStrategy kLf = FramingStrategy::terminated(TerminatorKind::Lf);
const FramingStrategy kStxEtx = FramingStrategy::start_end(0x02, 0x03);
const FramingStrategy kStxCr = FramingStrategy::start_end(0x02, 0x0D);

// Concatenates unit the given number of times; a count of zero or less yields an empty string.
Bytes repeat(const Bytes& unit, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// A label, label, weight, unit line of 19 bytes. Five of these lines score the 1.03 checked below.
const Bytes kCasLine = "ST,GS,+0001.50,kg\r\n";
const Bytes kStxEtxFrame = "\x02+0001.50kg\x03";
const Bytes kStxCrFrame = "\x02+0001.50kg\r";

// The expected result of analyze_framing. samples is the number of sample frames, which the cases
// show is capped at five.
struct AnalyzeCase {
  std::string name;
  Bytes window;
  std::optional<FramingStrategy> strategy;  // nothing: no framing accepted
  double confidence;
  std::size_t samples;
};

TEST(DiscoveryFramer, AnalyzeFramingPicksTheBestCandidate) {
  // Four equal lines with aligned numbers score 0.24 + 0.25 + 0.20 + 0.15 + 0.10 + 0.03.
  const double four_lines = 0.24 + 0.25 + 0.20 + 0.15 + 0.10 + 0.03;
  // The cases show the acceptance rules. An empty window or a single repeated byte fails the
  // entropy gate, while exactly one bit per byte passes. At least four frames are needed, and a
  // trailing unterminated fragment is not a frame. A score above one is reported as confidence
  // 1.0, as with five CAS lines scoring 1.03. A tie between CR LF and LF goes to CR LF.
  const AnalyzeCase cases[] = {
      {"empty window", "", std::nullopt, 0, 0},
      {"one repeated byte has no entropy", Bytes(512, '\n'), std::nullopt, 0, 0},
      {"entropy of exactly one bit passes the gate", repeat("\r\n", 100), kCrLf, 0.93, 5},
      {"five CR LF lines: CRLF wins the tie with LF", repeat(kCasLine, 5), kCrLf, 1.0, 5},
      {"many CR LF lines keep five samples", repeat(kCasLine, 12), kCrLf, 1.0, 5},
      {"four lines are still accepted", repeat(kCasLine, 4), kCrLf, four_lines, 4},
      {"three lines give no candidate", repeat(kCasLine, 3), std::nullopt, 0, 0},
      {"LF lines", repeat("ST,GS,+0001.50,kg\n", 6), kLf, 1.0, 5},
      {"CR lines", repeat("ST,GS,+0001.50,kg\r", 6), kCr, 1.0, 5},
      {"STX..ETX blocks", repeat(kStxEtxFrame, 6), kStxEtx, 1.0, 5},
      {"STX..CR beats plain CR by its bonus", repeat(kStxCrFrame, 6), kStxCr, 1.0, 5},
      {"bytes between blocks are skipped", repeat("\x02+0001.50kg\x03zz", 6), kStxEtx, 1.0, 5},
      {"trailing partial line is not a frame", repeat(kCasLine, 5) + "ST,GS,+00", kCrLf, 1.0, 5},
      {"lines of very different lengths", "1\r\n" + Bytes(60, 'a') + "2\r\n33\r\n" + Bytes(200, 'b') + "\r\n",
       std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The threshold is the framer's own minimum, so these results are the ones StreamFramer itself
    // would accept.
    const auto result = analyze_framing(c.window, StreamFramer::kMinConfidence);
    ASSERT_EQ(result.has_value(), c.strategy.has_value());
    if (!result) continue;
    EXPECT_EQ(result->strategy, *c.strategy);
    EXPECT_NEAR(result->confidence, c.confidence, 1e-12);
    // A fatal check, made before sample_frames[0] is indexed.
    ASSERT_EQ(result->sample_frames.size(), c.samples);
    // The first sample must equal the window's opening bytes, counted from the first STX when
    // there is one, so bytes skipped before the first block are not part of it.
    const Bytes first = c.window.substr(c.window.find('\x02') == Bytes::npos ? 0 : c.window.find('\x02'),
                                        result->sample_frames[0].size());
    EXPECT_EQ(result->sample_frames[0], first);
  }
}

// split_terminated_frames returns a candidate holding its score and frames, or nothing.
TEST(DiscoveryFramer, CandidateScoresOnCrLfTraffic) {
  const Bytes window = repeat(kCasLine, 5);
  const auto crlf = discovery::split_terminated_frames(window, TerminatorKind::CrLf);
  const auto lf = discovery::split_terminated_frames(window, TerminatorKind::Lf);
  const auto cr = discovery::split_terminated_frames(window, TerminatorKind::Cr);
  ASSERT_TRUE(crlf && lf && cr);
  EXPECT_NEAR(crlf->score, 1.03, 1e-12);
  // Cutting at LF alone gives exactly the same "...\r\n" frames, so the two scores are equal;
  // analyze_framing settles the tie.
  EXPECT_EQ(crlf->score, lf->score);
  // CR cuts "...kg\r", "\n...kg\r", ...: the first frame is one byte shorter.
  EXPECT_LT(cr->score, crlf->score);
  EXPECT_EQ(cr->frames[0], "ST,GS,+0001.50,kg\r");
  EXPECT_EQ(cr->frames[1], "\nST,GS,+0001.50,kg\r");
  EXPECT_EQ(crlf->frames[4], kCasLine);
  // A window without any STX byte yields no STX candidate.
  EXPECT_FALSE(discovery::split_stx_frames(window, 0x03));
}

// Input to score_framing. The frames are concatenated into the window and also passed as views
// into the case's own strings.
struct ScoreCase {
  std::string name;
  std::vector<Bytes> frames;
  FramingStrategy strategy;
  double score;
};

TEST(DiscoveryFramer, ScoreFramingAddsItsParts) {
  // Lengths 19, 21, 19, 21: mean 20, deviation 1, cv 0.05.
  const double cv05 = 0.24 + (1 - 0.05 / 0.3) * 0.25 + 0.20 + 0.5 * 0.15 + 0.03;
  // The terms as these cases show them. The 0.10 needs a number at the same offset in every frame,
  // so it is lost both at scattered offsets and in frames of letters. The 0.03 needs a printable
  // window. A length cv of 0.05 cuts the 0.25 term to (1 - 0.05 / 0.3) of itself and halves the
  // 0.15 term.
  const ScoreCase cases[] = {
      {"cv 0.05 loses part of the spread terms",
       {Bytes(17, 'a') + "\r\n", Bytes(19, 'b') + "\r\n", Bytes(17, 'c') + "\r\n", Bytes(19, 'd') + "\r\n"},
       kCrLf,
       cv05},
      {"numbers at scattered offsets earn no position bonus",
       {"1aaaaaaaaa\r\n", "aaa2aaaaaa\r\n", "aaaaaa3aaa\r\n", "aaaaaaaaa4\r\n"},
       kCrLf,
       0.24 + 0.25 + 0.20 + 0.15 + 0.03},
      {"STX blocks get both start-end bonuses",
       {"\x02"
        "1\x03",
        "\x02"
        "2\x03",
        "\x02"
        "3\x03",
        "\x02"
        "4\x03",
        "\x02"
        "5\x03",
        "\x02"
        "6\x03"},
       kStxEtx,
       1.08},
      {"non-printable window loses the terminator bonus",
       {"\x01\x01\x01\x01"
        "1\n",
        "\x01\x01\x01\x01"
        "2\n",
        "\x01\x01\x01\x01"
        "3\n",
        "\x01\x01\x01\x01"
        "4\n"},
       kLf,
       0.24 + 0.25 + 0.20 + 0.15 + 0.10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes window;
    std::vector<std::string_view> views;
    for (const auto& f : c.frames) window += f;
    for (const auto& f : c.frames) views.emplace_back(f);
    // Scored directly, with no splitting or entropy gate, so any chosen frames can be fed in.
    const auto candidate = discovery::score_framing(window, c.strategy, views);
    EXPECT_NEAR(candidate.score, c.score, 1e-12);
    // At most five frames are kept as samples, however many are given.
    EXPECT_EQ(candidate.frames.size(), std::min<std::size_t>(c.frames.size(), 5));
  }
}

// end is the byte that closes a block; an empty frames list means split_stx_frames must return
// nothing.
struct StxCase {
  std::string name;
  Bytes window;
  std::uint8_t end;
  std::vector<Bytes> frames;  // empty: no candidate
};

TEST(DiscoveryFramer, SplitsStxBlocks) {
  // The bounds shown here are as follows. Seven 4-byte blocks, 28 bytes in all, fall under the
  // 32-byte minimum. Six STX bytes among 824 are under 3 percent. Three blocks are too few, while
  // four are enough. A trailing STX with no end byte, or an STX as the very last byte, ends the
  // split without adding a frame.
  const StxCase cases[] = {
      {"window under 32 bytes",
       repeat("\x02"
              "12\x03",
              7),
       0x03,
       {}},
      {"STX under 3 percent",
       repeat("\x02"
              "12\x03",
              6) +
           Bytes(800, 'x'),
       0x03,
       {}},
      {"inner STX stays in the frame, leading junk skipped",
       "zz\x02"
       "a\x02"
       "b\x03" +
           repeat("\x02"
                  "1234567\x03",
                  5),
       0x03,
       {"\x02"
        "a\x02"
        "b\x03",
        "\x02"
        "1234567\x03",
        "\x02"
        "1234567\x03",
        "\x02"
        "1234567\x03",
        "\x02"
        "1234567\x03"}},
      {"trailing STX without an end stops the split",
       repeat("\x02"
              "1234567\x03",
              4) +
           "\x02"
           "99999",
       0x03,
       {"\x02"
        "1234567\x03",
        "\x02"
        "1234567\x03",
        "\x02"
        "1234567\x03",
        "\x02"
        "1234567\x03"}},
      {"STX as the last byte",
       repeat("\x02"
              "1234567\x03",
              4) +
           "\x02",
       0x03,
       {"\x02"
        "1234567\x03",
        "\x02"
        "1234567\x03",
        "\x02"
        "1234567\x03",
        "\x02"
        "1234567\x03"}},
      {"three blocks are too few",
       repeat("\x02"
              "1234567890\x03",
              3) +
           "xx\x02",
       0x03,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto candidate = discovery::split_stx_frames(c.window, c.end);
    ASSERT_EQ(candidate.has_value(), !c.frames.empty());
    if (candidate) {
      EXPECT_EQ(candidate->frames, c.frames);
    }
  }
}

// Shannon entropy over byte frequencies. Four distinct, equally common bytes give log2(4) = 2 bits
// per byte, and an empty window gives zero.
TEST(DiscoveryFramer, EntropyInBitsPerByte) {
  const std::pair<Bytes, double> cases[] = {{"", 0.0}, {"aaaa", 0.0}, {"abab", 1.0}, {"abcd", 2.0}};
  for (const auto& [window, bits] : cases) {
    SCOPED_TRACE(window);
    EXPECT_DOUBLE_EQ(discovery::shannon_entropy(window), bits);
  }
}

struct FeedCase {
  std::string name;
  std::vector<std::size_t> chunks;  // sizes, cut in turn from the traffic
  int locks_at;                     // index of the chunk whose feed answers; -1 for none
};

// Analysis runs only once 128 bytes have arrived. So 64 + 63 bytes never analyse, one more byte
// does, two 64-byte chunks do, and empty chunks add nothing to the count.
TEST(DiscoveryFramer, AnalysesOnlyEvery128Bytes) {
  const Bytes traffic = repeat(kCasLine, 20);
  const FeedCase cases[] = {
      {"127 bytes are never analysed", {64, 63}, -1},
      {"the 128th byte triggers the analysis", {64, 63, 1}, 2},
      {"64-byte chunks analyse after every second chunk", {64, 64, 64}, 1},
      {"one large chunk", {300}, 0},
      {"empty chunks count nothing", {0, 127, 0}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh framer for each case, since a locked framer answers nothing more.
    StreamFramer framer;
    std::size_t pos = 0;
    int locked_at = -1;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      // Chunks are cut from the traffic in turn; substr shortens a chunk that runs past the end.
      const auto result = framer.feed(std::string_view(traffic).substr(pos, c.chunks[i]));
      pos += c.chunks[i];
      if (result) {
        // Only one feed may answer; a second answer would mean the framer kept analysing after it
        // locked.
        EXPECT_EQ(locked_at, -1) << "answered twice";
        locked_at = static_cast<int>(i);
        EXPECT_EQ(result->strategy, kCrLf);
      }
    }
    EXPECT_EQ(locked_at, c.locks_at);
    EXPECT_EQ(framer.locked(), c.locks_at >= 0);
  }
}

// Once locked, further feeds return nothing and leave the buffer as it was at the lock.
TEST(DiscoveryFramer, LockedFramerAnswersNothingMore) {
  StreamFramer framer;
  ASSERT_TRUE(framer.feed(repeat(kCasLine, 10)));
  const Bytes before = framer.buffer();
  EXPECT_FALSE(framer.feed(repeat(kCasLine, 10)));
  EXPECT_EQ(framer.buffer(), before);
}

TEST(DiscoveryFramer, WindowKeepsOnlyTheLatestBytes) {
  // Noise without CR, LF or STX never frames, so the window just slides.
  Bytes traffic = noise_bytes(40000, 7);
  for (auto& c : traffic) {
    if (c == '\r' || c == '\n' || c == '\x02') c = 'x';
  }
  struct Case {
    std::string name;
    std::size_t chunk;
  };
  const Case cases[] = {
      {"64-byte chunks", 64}, {"odd chunks", 1000}, {"one chunk larger than the window", 40000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFramer framer;
    // The last chunk may be shorter than the others; substr cuts it at the end of the traffic.
    for (std::size_t pos = 0; pos < traffic.size(); pos += c.chunk) {
      EXPECT_FALSE(framer.feed(std::string_view(traffic).substr(pos, c.chunk)));
    }
    // Whatever the chunk size, the buffer ends as the last kMaxBuffer bytes of the traffic. This
    // relies on 40000 exceeding kMaxBuffer, since otherwise the subtraction wraps and substr
    // throws.
    EXPECT_EQ(framer.buffer(), traffic.substr(traffic.size() - StreamFramer::kMaxBuffer));
  }
}

// A sign counts only when a digit follows it directly, so "a+b1" gives 3 and "--5" gives 1. Bytes
// above 0x7F are not taken as digits.
TEST(DiscoveryFramer, LeftmostNumberOffset) {
  const std::pair<Bytes, std::optional<std::size_t>> cases[] = {
      {"abc", std::nullopt},
      {"12", 0},
      {"ab+1", 2},
      {"a+b1", 3},
      {"--5", 1},
      {"+", std::nullopt},
      {"x-", std::nullopt},
      {"\xB2\xB3"
       "9",
       2},
  };
  for (const auto& [frame, offset] : cases) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(discovery::detail::leftmost_number_offset(frame), offset);
  }
}

}  // namespace
