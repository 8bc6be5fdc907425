// Windows: folder and file name are joined with '\'; a folder may end with either slash.
#include "platform/path_join.hpp"

namespace platform {

char path_separator() {
  return '\\';
}

bool is_path_separator(char c) {
  return c == '\\' || c == '/';
}

}  // namespace platform
