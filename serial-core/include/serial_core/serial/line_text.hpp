// The received line a reading keeps, stored inline so that parsing a line
// costs no heap allocation.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace serial_core {

/// A short text held in a fixed inline buffer; a text longer than the buffer
/// is kept on the heap instead, so any length is held exactly.
/// Thread safety: a value type; one writer at a time.
class LineText {
 public:
  /// Scale lines are a few dozen bytes; a line of invalid bytes can triple in
  /// size when decoded, which the capacity still covers for short lines.
  static constexpr std::size_t kInlineCapacity = 64;

  // User-provided, so that `const ScaleReading r;` compiles although the
  // inline bytes are left unset (they are written before they are read).
  LineText() noexcept {}  // NOLINT(modernize-use-equals-default)
  explicit LineText(std::string_view text) { assign(text); }
  // Copies move only the bytes in use: readings are returned and stored often.
  LineText(const LineText& other) { assign(other.view()); }
  LineText(LineText&& other) noexcept : size_(other.size_), spilled_(std::move(other.spilled_)) {
    if (size_ <= kInlineCapacity) std::copy_n(other.inline_.data(), size_, inline_.data());
    other.size_ = 0;
  }
  LineText& operator=(const LineText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  LineText& operator=(LineText&& other) noexcept {
    if (this == &other) return *this;
    size_ = other.size_;
    spilled_ = std::move(other.spilled_);
    if (size_ <= kInlineCapacity) std::copy_n(other.inline_.data(), size_, inline_.data());
    other.size_ = 0;
    return *this;
  }
  ~LineText() = default;

  /// Holds `text` as it stands.
  void assign(std::string_view text);
  /// Holds `bytes` decoded from UTF-8, every invalid sequence replaced by U+FFFD.
  void assign_utf8_lossy(std::string_view bytes);

  [[nodiscard]] std::string_view view() const {
    return size_ <= kInlineCapacity ? std::string_view(inline_.data(), size_) : std::string_view(spilled_);
  }
  [[nodiscard]] std::string str() const { return std::string(view()); }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t size() const { return size_; }

  friend bool operator==(const LineText& a, const LineText& b) { return a.view() == b.view(); }
  friend bool operator==(const LineText& a, std::string_view b) { return a.view() == b; }
  /// Writes the text, as test failure messages show it.
  friend std::ostream& operator<<(std::ostream& out, const LineText& text);

 private:
  // Only the first `size_` bytes are ever read.
  std::array<char, kInlineCapacity> inline_;
  std::size_t size_ = 0;
  // Used only for a text longer than the inline buffer.
  std::string spilled_;
};

}  // namespace serial_core
