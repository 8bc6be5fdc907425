// Temporary folders and small file helpers for tests.
#include "temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/text.hpp"

namespace test_support {

// A random number, the steady-clock count and a process-wide counter form the name;
// create_directory fails on an existing folder, and since the counter advances on each try, a
// retry gets a new name.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("zelto-test-" + std::to_string(rd()) + "-" + std::to_string(stamp) + "-" +
                      std::to_string(counter++));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

// Owner permissions are added back on the folder itself before removal; errors go to `ec`, so the
// destructor never throws.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// The name goes through utf8_path and the joined path back through path_utf8, so the result is
// UTF-8 text.
std::string TempDir::file(std::string_view name) const {
  return platform::path_utf8(path_ / platform::utf8_path(name));
}

// Truncates any existing file; binary mode writes the bytes unchanged, and a failure is not
// reported.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace test_support
