// Recognition test of the ContinuousSimple text format: a sign, then the
// weight ("+ 12.5 kg").
#include "serial_core/drivers/cas/continuous_simple.hpp"

#include "text_scan.hpp"

namespace serial_core::cas {

namespace detail {

// ^[+-]\s*\d+\.?\d*  -- everything after the first digit is optional, so the
// pattern holds exactly when a sign, blanks and one digit open the text.
bool continuous_simple_matches_text(std::string_view trimmed) {
  Scanner s(trimmed);
  if (!s.one_char(is_sign)) return false;
  s.skip_spaces();
  return s.one_char(is_digit);
}

}  // namespace detail

bool continuous_simple_matches(std::string_view line) {
  return detail::continuous_simple_matches_text(detail::TestText(line).trimmed());
}

}  // namespace serial_core::cas
