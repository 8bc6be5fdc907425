// The per-system steps under every whole-file write: create, write and flush a file.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_io.hpp"

namespace platform::detail {

/// Creates or truncates the file at the UTF-8 path, writes all bytes, flushes
/// them to stable storage when `durable`, and closes it; the step that failed
/// (create, write or flush) with its OS error.
[[nodiscard]] AtomicWriteStatus write_new_file(const std::string& path, std::string_view bytes, bool durable);

}  // namespace platform::detail
