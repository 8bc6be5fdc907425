// File helpers that are the same on both systems, built on the per-system ones.
#include "platform/file_io.hpp"

#include <filesystem>
#include <system_error>

#include "common/new_file.hpp"
#include "platform/text.hpp"

namespace platform {

namespace {

void remove_quietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(utf8_path(path), ec);
}

// Gives `to` the permission bits of `from`; nothing when `from` is gone. A
// failure only leaves the new file with the default bits.
void copy_permissions(const std::string& from, const std::string& to) {
  std::error_code ec;
  const auto old = std::filesystem::status(utf8_path(from), ec);
  if (!ec && std::filesystem::exists(old)) {
    std::filesystem::permissions(utf8_path(to), old.permissions(), std::filesystem::perm_options::replace,
                                 ec);
  }
}

support::Status write_new(const std::string& path, std::string_view bytes, bool durable) {
  auto written = detail::write_new_file(path, bytes, durable);
  if (!written) return written.error().error;
  return support::Ok{};
}

}  // namespace

support::Status write_file(const std::string& path, std::string_view bytes) {
  return write_new(path, bytes, false);
}

support::Status write_file_durable(const std::string& path, std::string_view bytes) {
  return write_new(path, bytes, true);
}

std::string atomic_write_temp_path(const std::string& path) {
  return path + ".tmp";
}

AtomicWriteStatus write_file_atomically(const std::string& path, std::string_view bytes,
                                        const AtomicWriteOptions& options) {
  const std::string temp = atomic_write_temp_path(path);
  if (auto written = detail::write_new_file(temp, bytes, true); !written) {
    // What could not be created is not ours to remove (it may be a folder).
    if (written.error().step != AtomicWriteStep::kCreate) remove_quietly(temp);
    return written.error();
  }
  if (options.keep_permissions) copy_permissions(path, temp);
  if (auto renamed = replace_file(temp, path); !renamed) {
    if (!options.keep_temp_after_failed_rename) remove_quietly(temp);
    return AtomicWriteError{AtomicWriteStep::kRename, renamed.error()};
  }
  return support::Ok{};
}

support::Status read_file(const std::string& path, std::string& out) {
  out.clear();
  support::Status st = read_file_chunks(path, [&](std::string_view chunk) { out.append(chunk); });
  if (!st) out.clear();
  return st;
}

}  // namespace platform
