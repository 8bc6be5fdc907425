// Joining a folder text and a file name the way this system writes paths.
#pragma once

#include <string>
#include <string_view>

namespace platform {

/// The separator put between a folder and a name: '\' on Windows, '/' elsewhere.
[[nodiscard]] char path_separator();

/// True when `c` already separates path parts on this system: '\' or '/' on
/// Windows, '/' elsewhere (a backslash is an ordinary file-name character there).
[[nodiscard]] bool is_path_separator(char c);

/// `folder` and `name` joined with `path_separator()`, unless the folder text is
/// empty (the bare name, which the working directory resolves) or already ends
/// with a separator. Thread safety: a pure function.
[[nodiscard]] std::string join_path(std::string_view folder, std::string_view name);

}  // namespace platform
