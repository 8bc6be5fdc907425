// A file opened for appending that other processes may read, write, rename and
// delete while it is open (the log file).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class AppendFile {
 public:
  AppendFile();
  ~AppendFile();
  AppendFile(AppendFile&&) noexcept;
  AppendFile& operator=(AppendFile&&) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  /// Opens (creating when missing) for appending; false on failure.
  [[nodiscard]] bool open(const std::string& path);
  [[nodiscard]] bool is_open() const;
  /// Current length; nothing when it cannot be read.
  [[nodiscard]] std::uint64_t size_or_zero() const;
  /// Appends all bytes; false on failure.
  bool append(std::string_view bytes);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Renames a file, replacing one of the new name. False on failure.
bool rename_replace(const std::string& from, const std::string& to);

}  // namespace platform
