// Recognition test of the CI text format: 'W', a sign and six digits ("W-012345").
#include "serial_core/drivers/cas/ci.hpp"

#include "text_scan.hpp"

namespace serial_core::cas {

namespace detail {

// ^W[+-]\d{6}
bool ci_matches_text(std::string_view trimmed) {
  Scanner s(trimmed);
  if (!s.literal('W') || !s.one_char(is_sign)) return false;
  for (int i = 0; i < 6; ++i) {
    if (!s.one_char(is_digit)) return false;
  }
  return true;
}

}  // namespace detail

bool ci_matches(std::string_view line) {
  return detail::ci_matches_text(detail::TestText(line).trimmed());
}

}  // namespace serial_core::cas
