// Joining a folder and a file name, on top of each system's separators.
#include "platform/path_join.hpp"

namespace platform {

std::string join_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && !is_path_separator(path.back())) path.push_back(path_separator());
  path.append(name);
  return path;
}

}  // namespace platform
