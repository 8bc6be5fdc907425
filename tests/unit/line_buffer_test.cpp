// Newest-line cutting and the overflow trim of the serial receive buffer.
#include "serial_core/serial/line_buffer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using serial_core::LineBuffer;

// Each row is one scenario. `chunks` and `lines` must have the same length, which the loop
// asserts. Only the newest complete line comes back after each append, and older complete lines in
// the same chunk are dropped. For example, "12.5kg\r\n13.0kg\r\n13." yields "13.0kg" and keeps
// "13.".
struct CutCase {
  std::string name;
  std::vector<std::string> chunks;  // appended in turn; a line is taken after each
  // When set, this byte ends a line as CR and LF do, as in the '=' row. When unset, '=' stays in
  // the line text.
  std::optional<std::uint8_t> delimiter;
  // An expected empty string covers both an empty newest line and the case where no line is
  // complete yet ("partial"), so these rows cannot tell the two apart.
  std::vector<std::string> lines;  // newest line after each chunk
  std::string rest;                // what stays buffered at the end
};

TEST(LineBuffer, CutsTheNewestLineAndKeepsTheTail) {
  const CutCase cases[] = {
      {"newest of several", {"12.5kg\r\n13.0kg\r\n13."}, std::nullopt, {"13.0kg"}, "13."},
      {"CR LF alone is an empty line", {"\r\n"}, std::nullopt, {""}, ""},
      {"CR ending the buffer, LF later ends an empty line", {"ab\r", "\n"}, std::nullopt, {"ab", ""}, ""},
      {"CR LF split across reads", {"12.5kg\r", "\n13.0kg\r\n"}, std::nullopt, {"12.5kg", "13.0kg"}, ""},
      {"LF CR is two terminators", {"a\n\rb"}, std::nullopt, {""}, "b"},
      {"lone CR and LF both end lines", {"a\rb\nc"}, std::nullopt, {"b"}, "c"},
      {"delimiter frames", {"=1234567=7654321"}, std::uint8_t{'='}, {"1234567"}, "7654321"},
      {"delimiter unset is an ordinary byte", {"=1234567=7654321\n"}, std::nullopt, {"=1234567=7654321"}, ""},
      {"empty newest line wins", {"abc\n\n"}, std::nullopt, {""}, ""},
      {"no terminator keeps everything", {"partial"}, std::nullopt, {""}, "partial"},
      {"bytes pass unchanged",
       {std::string("12\xB0"
                    "C\r\n",
                    6)},
       std::nullopt,
       {"12\xB0"
        "C"},
       ""},
      {"NUL bytes are data", {std::string("a\0b\n", 4)}, std::nullopt, {std::string("a\0b", 3)}, ""},
  };
  // A fresh buffer per row keeps one row's leftover bytes from leaking into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer buffer;
    ASSERT_EQ(c.chunks.size(), c.lines.size());
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      buffer.append(c.chunks[i]);
      // The result is compared with a plain string, so even with no terminator the call must
      // return an empty string rather than a missing value.
      EXPECT_EQ(buffer.take_newest_line(c.delimiter), c.lines[i]) << "after chunk " << i;
    }
    // After the last take, the buffer must hold only the unterminated tail. Checking
    // `has_terminator` confirms that every complete line was consumed, not just the newest.
    EXPECT_EQ(buffer.bytes(), c.rest);
    EXPECT_FALSE(buffer.has_terminator(c.delimiter));
  }
}

// `reported` is empty when the buffer is within the limit. Otherwise it is the buffered size found
// before trimming.
struct TrimCase {
  std::string name;
  std::string content;
  std::optional<std::size_t> reported;
  std::string rest;
};

TEST(LineBuffer, TrimsPastTheLimitToTheBytesAfterTheLastLf) {
  // Exactly `kMaxBytes` is the largest size left untouched, so each overflowing row adds bytes
  // after it. For example, "1\r\n2\r\nzz" adds 8 and is reported as kMaxBytes + 8.
  const std::string big(LineBuffer::kMaxBytes, 'x');
  const TrimCase cases[] = {
      {"at the limit nothing happens", big, std::nullopt, big},
      {"one past without LF empties", big + "y", LineBuffer::kMaxBytes + 1, ""},
      {"lines in the overflowing read are dropped", big + "1\r\n2\r\nzz", LineBuffer::kMaxBytes + 8, "zz"},
      {"only LF counts, not CR or '='", big + "a\nb\rc=d", LineBuffer::kMaxBytes + 7, "b\rc=d"},
      {"LF as the last byte leaves nothing", big + "\n", LineBuffer::kMaxBytes + 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer buffer;
    buffer.append(c.content);
    // Trimming keeps only the bytes after the last LF. In the "a\nb\rc=d" row the CR and '='
    // survive because neither counts here, whatever the delimiter.
    EXPECT_EQ(buffer.trim_if_overflowing(), c.reported);
    EXPECT_EQ(buffer.bytes(), c.rest);
  }
}

}  // namespace
