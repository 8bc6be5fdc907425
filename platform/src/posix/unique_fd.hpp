// Linux: the owner of a file descriptor.
#pragma once

#include <unistd.h>

#include "common/unique_handle.hpp"

namespace platform::detail {

struct FdTraits {
  using Handle = int;
  static int invalid() noexcept { return -1; }
  static bool valid(int fd) noexcept { return fd >= 0; }
  static int close(int fd) noexcept { return ::close(fd); }
};

using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace platform::detail
