// A count of the program's heap allocations, for benchmarks that report theirs.
#pragma once

#include <cstdint>

namespace bench {

/// How many times operator new has run in this program so far.
[[nodiscard]] std::uint64_t allocation_count();

}  // namespace bench
