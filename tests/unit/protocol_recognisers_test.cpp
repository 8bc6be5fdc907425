// Protocol recognisers: captured byte strings against match counts, confidences and line rules.
#include "api_server/protocol_recognisers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace api_server {
namespace {

std::string repeat(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

/// A sentence "$<body>*HH" with its checksum, `correct` or deliberately off by one.
std::string nmea(const std::string& body, bool correct = true, const char* end = "\n") {
  unsigned sum = 0;
  for (unsigned char c : body) sum ^= c;
  if (!correct) sum ^= 1;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", sum);
  return "$" + body + "*" + hex + end;
}

using Recogniser = std::optional<ProtocolMatch> (*)(std::string_view);

struct Case {
  const char* name;
  Recogniser recogniser;
  std::string capture;
  std::optional<ProtocolMatch> expected;
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const auto got = c.recogniser(c.capture);
  ASSERT_EQ(got.has_value(), c.expected.has_value());
  if (got) {
    EXPECT_EQ(got->name, c.expected->name);
    EXPECT_EQ(got->confidence, c.expected->confidence);
  }
}

ProtocolMatch m(const char* name, int confidence) {
  return ProtocolMatch{name, static_cast<std::uint8_t>(confidence)};
}

const std::string kSics = "S S     12.345 kg\n";
const std::string kOhaus = "  12.5 g ST\n";
const std::string kFilizola = "  12.50 kg\n";

TEST(ProtocolRecognisers, CountsAndConfidences) {
  const Case cases[] = {
      {"sics 2", detect_sics, repeat(kSics, 2), std::nullopt},
      {"sics 3", detect_sics, repeat(kSics, 3), m("SICS", 83)},
      {"sics 9", detect_sics, repeat(kSics, 9), m("SICS", 89)},
      {"sics 10", detect_sics, repeat(kSics, 10), m("SICS", 95)},
      {"sics 40", detect_sics, repeat(kSics, 40), m("SICS", 95)},
      {"sics other commands", detect_sics, "S D -0.5 g\nS I +7 lb\nS O 3. oz\n", m("SICS", 83)},
      {"ohaus 2", detect_ohaus, repeat(kOhaus, 2), std::nullopt},
      {"ohaus 3", detect_ohaus, repeat(kOhaus, 3), m("OHAUS", 78)},
      {"ohaus overload", detect_ohaus, repeat("OL kg OL\n", 3), m("OHAUS", 78)},
      {"ohaus 9", detect_ohaus, repeat(kOhaus, 9), m("OHAUS", 84)},
      {"ohaus 10", detect_ohaus, repeat(kOhaus, 10), m("OHAUS", 92)},
      {"filizola 4", detect_filizola, repeat(kFilizola, 4), std::nullopt},
      {"filizola 5", detect_filizola, repeat(kFilizola, 5), m("Filizola", 75)},
      {"filizola 11", detect_filizola, repeat(kFilizola, 11), m("Filizola", 81)},
      {"filizola 12", detect_filizola, repeat(kFilizola, 12), m("Filizola", 88)},
      {"filizola with type letter", detect_filizola, repeat("-1.5 lb G \r\n", 5), m("Filizola", 75)},
      {"filizola needs a decimal point", detect_filizola, repeat("  1250 kg\n", 8), std::nullopt},
      {"filizola at most 8 digits", detect_filizola, repeat("123456789.5 kg\n", 8), std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProtocolRecognisers, NmeaJudgesChecksums) {
  const std::string good = nmea("WT,12.5,kg,S");
  const std::string good_crlf = nmea("SCALE,-0.25,lb,U", true, "\r\n");
  const std::string bad = nmea("WT,12.5,kg,S", false);
  const Case cases[] = {
      {"3 correct", detect_nmea, good + good_crlf + good, m("NMEA", 85)},
      {"lower-case hex", detect_nmea, repeat("$WT,1,g,S*2a\n", 3), m("NMEA", 85)},
      {"wrong hex", detect_nmea, repeat("$WT,1,g,S*0a\n", 3), std::nullopt},
      {"9 correct", detect_nmea, repeat(good, 9), m("NMEA", 91)},
      {"10 correct", detect_nmea, repeat(good, 10), m("NMEA", 96)},
      {"2 correct", detect_nmea, repeat(good, 2), std::nullopt},
      {"5 with 2 correct", detect_nmea, repeat(good, 2) + repeat(bad, 3), m("NMEA", 70)},
      {"5 with 1 correct", detect_nmea, good + repeat(bad, 4), std::nullopt},
      {"4 with 3 correct (0.75)", detect_nmea, repeat(good, 3) + bad, m("NMEA", 85)},
      {"10 with 7 correct (0.7)", detect_nmea, repeat(good, 7) + repeat(bad, 3), m("NMEA", 89)},
      {"10 with 6 correct", detect_nmea, repeat(good, 6) + repeat(bad, 4), m("NMEA", 70)},
      {"10 with 3 correct (0.3)", detect_nmea, repeat(good, 3) + repeat(bad, 7), m("NMEA", 70)},
      {"3 all wrong", detect_nmea, repeat(bad, 3), std::nullopt},
      {"text after the checksum", detect_nmea, repeat(nmea("WT,1,kg,S", true, "x\n"), 5), std::nullopt},
      {"a lone carriage return ends no line", detect_nmea, repeat(nmea("WT,1,kg,S", true, "\r"), 5),
       std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProtocolRecognisers, LineRulesOfTheMultiLineMode) {
  const Case cases[] = {
      // "^" holds only at the start and after a line feed, never after a lone carriage return.
      {"sics crlf lines", detect_sics, repeat("S S 1.5 kg\r\n", 3), m("SICS", 83)},
      {"sics cr lines", detect_sics, repeat("S S 1.5 kg\r", 3), std::nullopt},
      {"sics mid-line", detect_sics, repeat("xS S 1.5 kg\n", 3), std::nullopt},
      {"sics no final line feed", detect_sics, "S S 1 kg\nS S 2 kg\nS S 3 kg", m("SICS", 83)},
      // The unit must end at a word boundary.
      {"sics unit runs on", detect_sics, repeat("S S 1.5 kgs\n", 3), std::nullopt},
      {"sics unit then punctuation", detect_sics, repeat("S S 1.5 kg.\n", 3), m("SICS", 83)},
      {"sics lower case", detect_sics, repeat("s s 1.5 kg\n", 3), std::nullopt},
      // "\s" takes line ends too, so blank lines before an OHAUS value belong to its match.
      {"ohaus blank lines between", detect_ohaus, repeat("\n\n  7 kg US\n", 3), m("OHAUS", 78)},
      {"ohaus status runs on", detect_ohaus, repeat("7 kg STX\n", 3), std::nullopt},
      // A Filizola match may swallow the line feed; the next line still starts a match.
      {"filizola blank lines between", detect_filizola, repeat("1.50 kg\n\n", 5), m("Filizola", 75)},
      {"filizola one line per match", detect_filizola, "1.5 kg 2.5 kg\n" + repeat(kFilizola, 4),
       std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProtocolRecognisers, ClassesAreUnicodeAware) {
  const Case cases[] = {
      // Arabic-Indic digits are digits, a no-break space is white space.
      {"arabic-indic digits", detect_sics, repeat("S S \u0661\u0662.\u0663 kg\n", 3), m("SICS", 83)},
      {"no-break space", detect_sics, repeat("S S\u00A012.3\u00A0kg\n", 3), m("SICS", 83)},
      {"ideographic space", detect_filizola, repeat("\u30001.5\u3000kg\n", 5), m("Filizola", 75)},
      // A letter outside ASCII continues the word, so "kg" is not followed by a boundary.
      {"unit then accented letter", detect_sics, repeat("S S 12.3 kg\u00E9\n", 3), std::nullopt},
      {"status then greek letter", detect_ohaus, repeat("12 g ST\u03B1\n", 3), std::nullopt},
      {"unit then symbol", detect_sics, repeat("S S 12.3 kg\u00B0\n", 3), m("SICS", 83)},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProtocolRecognisers, InvalidOrEmptyCapturesGiveNothing) {
  const Recogniser all[] = {detect_sics, detect_ohaus, detect_nmea, detect_filizola};
  const std::string valid_everywhere =
      repeat(kSics, 10) + repeat(kOhaus, 10) + repeat(nmea("WT,12.5,kg,S"), 10) + repeat(kFilizola, 12);
  const std::string captures[] = {
      "",
      valid_everywhere + "\xFF",
      "\xC3" + valid_everywhere,          // cut-off sequence
      valid_everywhere + "\xC0\xAF",      // overlong form
      valid_everywhere + "\xED\xA0\x80",  // surrogate
  };
  for (std::size_t i = 0; i < std::size(captures); ++i) {
    for (std::size_t r = 0; r < std::size(all); ++r) {
      SCOPED_TRACE("capture " + std::to_string(i) + ", recogniser " + std::to_string(r));
      EXPECT_FALSE(all[r](captures[i]).has_value());
    }
  }
  // The same text, valid, is recognised by each of them.
  for (const Recogniser r : all) EXPECT_TRUE(r(valid_everywhere).has_value());
}

TEST(ProtocolRecognisers, TheWorkerOrderTakesTheFirstAnswer) {
  EXPECT_EQ(recognise_protocol(repeat(kSics, 3) + repeat(kOhaus, 3)), m("SICS", 83));
  EXPECT_EQ(recognise_protocol(repeat(kOhaus, 3) + repeat(kFilizola, 5)), m("OHAUS", 78));
  EXPECT_EQ(recognise_protocol(repeat(kFilizola, 5)), m("Filizola", 75));
  EXPECT_FALSE(recognise_protocol("123\n456\n789\n").has_value());
}

TEST(ProtocolRecognisers, LongRunsOfDigitsAndBlankLinesAreAnswered) {
  // A 5000-digit line and thousands of blank lines make a naive backtracker slow but must still
  // be answered (here: nothing).
  const std::string digits = "S S " + std::string(5000, '7') + "\n";
  const std::string blanks = std::string(4000, '\n') + "1.5";
  for (const Recogniser r : {detect_sics, detect_ohaus, detect_nmea, detect_filizola}) {
    EXPECT_FALSE(r(digits).has_value());
    EXPECT_FALSE(r(blanks).has_value());
  }
}

// Captures of the worker's size (4,096 bytes) built to make a backtracking engine try every split
// of their runs. A hang here fails the test program's time-out; the answers must still be right.
TEST(ProtocolRecognisers, WorkerSizedPathologicalCapturesAreJudged) {
  const struct {
    const char* name;
    std::string capture;
    Recogniser recogniser;
    std::optional<ProtocolMatch> expected;
  } cases[] = {
      {"ohaus: line feeds then digits", std::string(1365, '\n') + std::string(2731, '7'), detect_ohaus,
       std::nullopt},
      {"ohaus: spaces then digits", std::string(1365, ' ') + std::string(2731, '7'), detect_ohaus,
       std::nullopt},
      {"filizola: line feeds then digits", std::string(1365, '\n') + std::string(2731, '7'), detect_filizola,
       std::nullopt},
      {"sics: one long number", "S S " + std::string(4092, '7'), detect_sics, std::nullopt},
      {"nmea: long number", "$WT," + std::string(4092, '7'), detect_nmea, std::nullopt},
      {"ohaus: lines after the flood",
       std::string(1365, '\n') + std::string(2700, '7') + "\n" + repeat(kOhaus, 3), detect_ohaus,
       m("OHAUS", 78)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.recogniser(c.capture), c.expected);
  }
}

// Exit handlers run in the reverse order of their registration, and a function-local static
// is registered when it is first built. Registered before the recognisers' first use in a
// fresh process, this one runs after anything they built for themselves has been torn down:
// it stands for a detection worker that a stop gave up waiting for (stuck in a serial open,
// say) and that is still matching while the process exits.
void recognise_during_exit() {
  const std::string sics = repeat("S S     12.345 kg\n", 3);
  const std::string ohaus = repeat("  12.5 g ST\n", 3);
  const std::string filizola = repeat("  12.500 kg\n", 5);
  std::string nmea_lines;
  for (int i = 0; i < 3; ++i) nmea_lines += nmea("WT,12.5,kg,S");
  const bool all = detect_sics(sics) == ProtocolMatch{"SICS", 83} &&
                   detect_ohaus(ohaus) == ProtocolMatch{"OHAUS", 78} &&
                   detect_nmea(nmea_lines) == ProtocolMatch{"NMEA", 85} &&
                   detect_filizola(filizola) == ProtocolMatch{"Filizola", 75};
  if (!all) {
    std::fputs("a recogniser failed while the process exited\n", stderr);
    std::_Exit(3);
  }
}

TEST(ProtocolRecognisers, PatternsOutliveTheProcessExitHandlers) {
  // A child of its own, so that the recognisers are first used after the handler exists.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(recognise_during_exit);
        (void)recognise_protocol("");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace api_server
