// File helpers that are the same on both systems, built on the per-system ones.
#include "platform/file_io.hpp"

namespace platform {

support::Status read_file(const std::string& path, std::string& out) {
  out.clear();
  support::Status st = read_file_chunks(path, [&](std::string_view chunk) { out.append(chunk); });
  if (!st) out.clear();
  return st;
}

}  // namespace platform
