// Recognition test of the Generic text format: any number anywhere in the line.
#include "serial_core/drivers/cas/generic.hpp"

#include <algorithm>

#include "text_scan.hpp"

namespace serial_core::cas {

namespace detail {

// [+-]?\d+\.?\d*  searched anywhere: it matches exactly when the text holds a digit.
bool generic_matches_text(std::string_view trimmed) {
  return std::any_of(trimmed.begin(), trimmed.end(), is_digit);
}

}  // namespace detail

bool generic_matches(std::string_view line) {
  return detail::generic_matches_text(detail::TestText(line).trimmed());
}

}  // namespace serial_core::cas
