// Linux: folder and file name are joined with '/'.
#include "platform/path_join.hpp"

namespace platform {

char path_separator() {
  return '/';
}

bool is_path_separator(char c) {
  return c == '/';
}

}  // namespace platform
