// Recognition test of the PRProtocol text format of CAS indicators.
#pragma once

#include <string_view>

namespace serial_core::cas {

/// Whether a line looks like PRProtocol: the line is decoded from UTF-8 (invalid
/// sequences replaced), trimmed of white space at both ends and searched for
/// ^(ST|US),\s*(NT|GS|TW),\s*[+-]\s*0\d (`^` only at the start of the text; \d and \s are ASCII classes).
/// Thread safety: any thread.
[[nodiscard]] bool pr_matches(std::string_view line);

namespace detail {
/// The same test on text that is already decoded and trimmed.
[[nodiscard]] bool pr_matches_text(std::string_view trimmed);
}  // namespace detail

}  // namespace serial_core::cas
