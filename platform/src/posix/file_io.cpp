// Linux: whole-file reads and writes with fsync, and rename over a file.
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/new_file.hpp"
#include "platform/os_error.hpp"
#include "posix/unique_fd.hpp"

namespace platform {

namespace {

// File errors name the number too, after the system's text.
support::Error from_errno(int err) {
  support::Error error = os_error(err);
  error.message += " (os error " + std::to_string(err) + ")";
  return error;
}

}  // namespace

namespace detail {

AtomicWriteStatus write_new_file(const std::string& path, std::string_view bytes, bool durable) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return AtomicWriteError{AtomicWriteStep::kCreate, from_errno(errno)};
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AtomicWriteError{AtomicWriteStep::kWrite, from_errno(errno)};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (durable && ::fsync(fd.get()) != 0) return AtomicWriteError{AtomicWriteStep::kFlush, from_errno(errno)};
  // NFS and some FUSE file systems only report a failed write at close.
  if (fd.close() != 0) return AtomicWriteError{AtomicWriteStep::kWrite, from_errno(errno)};
  return support::Ok{};
}

}  // namespace detail

support::Status read_file_chunks(const std::string& path, const std::function<void(std::string_view)>& sink) {
  detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return from_errno(EISDIR);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return from_errno(errno);
    }
    if (n == 0) break;
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return support::Ok{};
}

AppendStatus append_record(const std::string& path, std::string_view record, char terminator) {
  // Read access is only for looking at the last byte; O_APPEND puts every write at the end.
  detail::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return AppendError{AppendStep::kOpen, from_errno(errno)};
  std::string bytes;
  bytes.reserve(record.size() + 1);
  struct stat st {};
  char last = terminator;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 &&
      last != terminator) {
    bytes.push_back(terminator);
  }
  bytes.append(record);
  std::string_view rest(bytes);
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppendError{AppendStep::kWrite, from_errno(errno)};
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.close() != 0) return AppendError{AppendStep::kWrite, from_errno(errno)};
  return support::Ok{};
}

support::Status replace_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return from_errno(errno);
  // The new name lives in the folder's entry list; flushing the folder makes
  // the rename itself survive a crash. Best effort: some file systems refuse.
  std::string folder = ".";
  if (auto slash = to.find_last_of('/'); slash != std::string::npos)
    folder = slash == 0 ? "/" : to.substr(0, slash);
  detail::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return support::Ok{};
}

}  // namespace platform
