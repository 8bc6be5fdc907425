// Windows: the shared append-only file of the logger.
#include "platform/append_file.hpp"

#include <windows.h>

#include "platform/text.hpp"
#include "win32/move_file.hpp"
#include "win32/unique_handles.hpp"

namespace platform {

// The handle is closed with its owner, so a move-assignment over an open
// file closes that file too.
struct AppendFile::Impl {
  detail::UniqueKernelHandle handle;
};

AppendFile::AppendFile() : impl_(std::make_unique<Impl>()) {}
AppendFile::~AppendFile() = default;
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

bool AppendFile::open(const std::string& path) {
  close();
  if (!impl_) impl_ = std::make_unique<Impl>();
  // Other processes (log viewers, rotation tools) may read, write and delete
  // the file while it is open; FILE_APPEND_DATA makes every write land at the end.
  impl_->handle.reset(CreateFileW(utf8_to_wide(path).c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  return impl_->handle.valid();
}

bool AppendFile::is_open() const {
  return impl_ && impl_->handle.valid();
}

std::uint64_t AppendFile::size_or_zero() const {
  if (!is_open()) return 0;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(impl_->handle.get(), &size)) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool AppendFile::append(std::string_view bytes) {
  if (!is_open()) return false;
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(impl_->handle.get(), bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

void AppendFile::close() {
  if (impl_) impl_->handle.reset();
}

bool rename_replace(const std::string& from, const std::string& to) {
  // A log file is a favourite of virus scanners right after it was closed.
  return detail::move_file_replacing(from, to, 0) == ERROR_SUCCESS;
}

}  // namespace platform
