// The inline line text of a reading: any length held exactly, inline or not.
#include "serial_core/serial/line_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.hpp"

namespace {

using serial_core::LineText;

constexpr std::size_t kCapacity = LineText::kInlineCapacity;

TEST(LineText, HoldsTextsOfEveryLengthExactly) {
  const std::string rows[] = {
      "",
      "ST,GS,+0012.34kg",
      std::string(kCapacity, 'a'),
      std::string(kCapacity + 1, 'b'),
      std::string(300, 'c'),
  };
  LineText reused;
  for (const auto& text : rows) {
    SCOPED_TRACE(text.size());
    const LineText held(text);
    EXPECT_EQ(held.view(), text);
    EXPECT_EQ(held.size(), text.size());
    EXPECT_EQ(held.empty(), text.empty());
    const LineText copy = held;
    EXPECT_EQ(copy, held);
    // A value that held a longer text holds the shorter one exactly.
    reused.assign(text);
    EXPECT_EQ(reused, held);
  }
  // A moved-from text is empty, whichever way it was held.
  for (const std::string& text : {std::string("short"), std::string(kCapacity + 1, 'm')}) {
    LineText from(text);
    const LineText to(std::move(from));
    EXPECT_EQ(to, text);
    EXPECT_TRUE(from.empty() && from.view().empty());  // NOLINT(bugprone-use-after-move)
  }
  EXPECT_NE(LineText("abc"), LineText("abd"));
  EXPECT_NE(LineText(std::string(kCapacity + 1, 'x')), LineText(std::string(kCapacity, 'x')));
}

TEST(LineText, DecodesLikeTheLossyDecoderAtEveryLength) {
  // Each invalid byte becomes three, so these cross the inline capacity while decoding.
  const std::string rows[] = {
      "",
      "plain",
      "ST,GS,\x01\x80,  12.345 kg",
      std::string(kCapacity / 3, '\xFF'),
      std::string(kCapacity / 3 + 1, '\xFF'),
      std::string(kCapacity - 1, 'a') + "\xE2\x82\xAC",
      std::string(200, '\xB0') + "tail",
  };
  for (const auto& bytes : rows) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    LineText text;
    text.assign_utf8_lossy(bytes);
    EXPECT_EQ(text, platform::utf8_lossy(bytes));
  }
}

}  // namespace
