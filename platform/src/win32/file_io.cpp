// Windows: whole-file reads and writes with FlushFileBuffers, and MoveFileEx over a file with retries.
#include "platform/file_io.hpp"

#include <windows.h>

#include "common/new_file.hpp"
#include "platform/text.hpp"
#include "win32/move_file.hpp"
#include "win32/system_message.hpp"
#include "win32/unique_handles.hpp"

namespace platform {

namespace {

support::Error from_error(DWORD err) {
  std::string message = detail::system_message(err, 0);
  if (message.empty()) message = "OS error " + std::to_string(err);
  message += " (os error " + std::to_string(err) + ")";
  return {std::error_code(static_cast<int>(err), std::system_category()), std::move(message)};
}

support::Error from_last_error() {
  return from_error(GetLastError());
}

}  // namespace

namespace detail {

AtomicWriteStatus write_new_file(const std::string& path, std::string_view bytes, bool durable) {
  UniqueKernelHandle file(CreateFileW(utf8_to_wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return AtomicWriteError{AtomicWriteStep::kCreate, from_last_error()};
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      return AtomicWriteError{AtomicWriteStep::kWrite, from_last_error()};
    }
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return AtomicWriteError{AtomicWriteStep::kWrite, from_last_error()};
    }
    bytes.remove_prefix(written);
  }
  if (durable && !FlushFileBuffers(file.get()))
    return AtomicWriteError{AtomicWriteStep::kFlush, from_last_error()};
  // The handle closes here, before any rename: an open handle of our own would
  // make that rename fail with a sharing violation.
  return support::Ok{};
}

}  // namespace detail

namespace {

// A refusal that a program holding the file for a moment causes, and that is
// worth another try: the target (or source) is open without delete sharing.
bool is_transient_rename_error(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Waits before the second to fifth try: 5 tries within 250 ms.
constexpr DWORD kRenameRetryWaitsMs[] = {25, 50, 75, 100};

}  // namespace

support::Status read_file_chunks(const std::string& path, const std::function<void(std::string_view)>& sink) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened, so a folder
  // fails here with "access denied", as it should.
  detail::UniqueKernelHandle file(CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return from_last_error();
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) return from_last_error();
    if (got == 0) break;
    sink(std::string_view(buf, got));
  }
  return support::Ok{};
}

AppendStatus append_record(const std::string& path, std::string_view record, char terminator) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end, even with another
  // writer at work; read access is only for looking at the last byte.
  detail::UniqueKernelHandle file(CreateFileW(utf8_to_wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return AppendError{AppendStep::kOpen, from_last_error()};
  std::string bytes;
  bytes.reserve(record.size() + 1);
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    const auto at = static_cast<std::uint64_t>(size.QuadPart - 1);
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    char last = terminator;
    DWORD got = 0;
    if (ReadFile(file.get(), &last, 1, &got, &where) && got == 1 && last != terminator)
      bytes.push_back(terminator);
  }
  bytes.append(record);
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const DWORD chunk = rest.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(rest.size());
    DWORD written = 0;
    if (!WriteFile(file.get(), rest.data(), chunk, &written, nullptr))
      return AppendError{AppendStep::kWrite, from_last_error()};
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return AppendError{AppendStep::kWrite, from_last_error()};
    }
    rest.remove_prefix(written);
  }
  return support::Ok{};
}

namespace detail {

DWORD move_file_replacing(const std::string& from, const std::string& to, DWORD flags) {
  const std::wstring wide_from = utf8_to_wide(from);
  const std::wstring wide_to = utf8_to_wide(to);
  flags |= MOVEFILE_REPLACE_EXISTING;
  if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags)) return ERROR_SUCCESS;
  DWORD error = GetLastError();
  for (const DWORD wait_ms : kRenameRetryWaitsMs) {
    if (!is_transient_rename_error(error)) break;
    Sleep(wait_ms);
    if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags)) return ERROR_SUCCESS;
    error = GetLastError();
  }
  return error;
}

}  // namespace detail

support::Status replace_file(const std::string& from, const std::string& to) {
  if (const DWORD error = detail::move_file_replacing(from, to, MOVEFILE_WRITE_THROUGH);
      error != ERROR_SUCCESS) {
    return from_error(error);
  }
  return support::Ok{};
}

}  // namespace platform
