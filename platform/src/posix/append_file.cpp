// Linux: the shared append-only file of the logger.
#include "platform/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "posix/unique_fd.hpp"

namespace platform {

// The descriptor is closed with its owner, so a move-assignment over an open
// file closes that file too.
struct AppendFile::Impl {
  detail::UniqueFd fd;
};

// A moved-from object holds a null impl_, which is why open builds a new Impl and is_open and
// close check for it.
AppendFile::AppendFile() : impl_(std::make_unique<Impl>()) {}
AppendFile::~AppendFile() = default;
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

bool AppendFile::open(const std::string& path) {
  close();
  if (!impl_) impl_ = std::make_unique<Impl>();
  // O_APPEND puts every write at the current end, even when other processes append as well.
  // O_CLOEXEC keeps the descriptor out of child programs, and mode 0644 applies only when the file
  // is created.
  impl_->fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  return impl_->fd.valid();
}

bool AppendFile::is_open() const {
  return impl_ && impl_->fd.valid();
}

std::uint64_t AppendFile::size_or_zero() const {
  if (!is_open()) return 0;
  struct stat st {};
  // A failed fstat gives 0, the same answer as a closed file.
  if (::fstat(impl_->fd.get(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool AppendFile::append(std::string_view bytes) {
  if (!is_open()) return false;
  while (!bytes.empty()) {
    // Short writes and EINTR are retried until every byte is written. Any other error returns
    // false and can leave part of the bytes in the file.
    ssize_t n = ::write(impl_->fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void AppendFile::close() {
  if (impl_) impl_->fd.reset();
}

bool rename_replace(const std::string& from, const std::string& to) {
  // On POSIX, rename replaces an existing `to` in one step.
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace platform
