// Naming the calling thread, so debuggers and process monitors show what it does.
#pragma once

#include <string_view>

namespace platform {

/// Gives the calling thread a name. Linux keeps the first 15 bytes; Windows the whole name
/// where the system offers thread descriptions. A failure is ignored: the name is a debugging aid.
void set_current_thread_name(std::string_view name) noexcept;

}  // namespace platform
