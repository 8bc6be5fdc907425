// The line settings a port's parity, stop bits and data bits stand for, kept
// together with the text or number they were given as.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace serial_core {

/// The parity a port is opened with.
enum class Parity : std::uint8_t { None, Odd, Even };
/// The stop bits a port is opened with.
enum class StopBits : std::uint8_t { One, Two };

/// The texts of each line setting, in enumerator order. A text is known only
/// when it matches one of these exactly, letter case included.
template <class Enum>
struct SettingTexts;

template <>
struct SettingTexts<Parity> {
  static constexpr std::array<std::string_view, 3> kTexts{"None", "Odd", "Even"};
};

template <>
struct SettingTexts<StopBits> {
  static constexpr std::array<std::string_view, 2> kTexts{"1", "2"};
};

/// A parity or stop-bits setting as the configuration, the cache file or a
/// caller gave it. A known text maps to its enumerator. Any other text (a
/// lower-case word, an empty text) is never rejected: it stands for the first
/// enumerator (no parity, one stop bit) and is kept as written, so whatever
/// shows or stores the setting (logs, JSON replies, the files) gives back the
/// very text the user wrote, and a rewrite of the file does not change it.
/// Two settings are equal when their texts are.
template <class Enum>
class TextSetting {
 public:
  /// The first enumerator: "None", "1".
  constexpr TextSetting() = default;
  constexpr TextSetting(Enum value) : value_(value) {}  // NOLINT(google-explicit-constructor)

  /// Never fails: an unknown text is kept and stands for the first enumerator.
  [[nodiscard]] static TextSetting from_text(std::string_view text) {
    const auto& texts = SettingTexts<Enum>::kTexts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) return TextSetting(static_cast<Enum>(i));
    }
    TextSetting unknown;
    unknown.known_ = false;
    unknown.unknown_text_ = std::string(text);
    return unknown;
  }

  /// What the line uses.
  [[nodiscard]] constexpr Enum value() const { return value_; }
  /// The text shown and written back: the known text, or the unknown one as given.
  [[nodiscard]] std::string_view text() const {
    return known_ ? SettingTexts<Enum>::kTexts[static_cast<std::size_t>(value_)]
                  : std::string_view(unknown_text_);
  }
  /// False for a text outside the known set.
  [[nodiscard]] bool is_known() const { return known_; }

  friend bool operator==(const TextSetting&, const TextSetting&) = default;

 private:
  Enum value_{};
  // A flag and a plain string rather than an optional one: the empty text is
  // an unknown text too, and GCC warns falsely about optional strings in copies.
  bool known_ = true;
  std::string unknown_text_;  // empty while known_
};

using ParitySetting = TextSetting<Parity>;
using StopBitsSetting = TextSetting<StopBits>;

/// Data bits as given. 5, 6 and 7 are used as they are; any other number
/// (8, 9, 0, 255) opens the line with 8 but is kept as given, for the same
/// reason as an unknown parity text.
class DataBits {
 public:
  constexpr DataBits() = default;
  constexpr DataBits(std::uint8_t number) : number_(number) {}  // NOLINT(google-explicit-constructor)

  /// What the line uses: 5, 6, 7 or 8.
  [[nodiscard]] constexpr std::uint8_t value() const {
    return (number_ == 5 || number_ == 6 || number_ == 7) ? number_ : std::uint8_t{8};
  }
  /// The number shown and written back.
  [[nodiscard]] constexpr std::uint8_t number() const { return number_; }

  friend constexpr bool operator==(DataBits, DataBits) = default;

 private:
  std::uint8_t number_ = 8;
};

}  // namespace serial_core
