// Recognition test of the PRProtocol text format: a status, a weight type and
// a signed weight whose first digit is a leading zero ("ST,GS,+0012.34kg").
#include "serial_core/drivers/cas/pr.hpp"

#include "text_scan.hpp"

namespace serial_core::cas {

namespace detail {

// ^(ST|US),\s*(NT|GS|TW),\s*[+-]\s*0\d
bool pr_matches_text(std::string_view trimmed) {
  static constexpr std::string_view kStatus[] = {"ST", "US"};
  static constexpr std::string_view kType[] = {"NT", "GS", "TW"};
  Scanner s(trimmed);
  if (s.one_of(kStatus).empty() || !s.literal(',')) return false;
  s.skip_spaces();
  if (s.one_of(kType).empty() || !s.literal(',')) return false;
  s.skip_spaces();
  if (!s.one_char(is_sign)) return false;
  s.skip_spaces();
  return s.literal('0') && s.one_char(is_digit);
}

}  // namespace detail

bool pr_matches(std::string_view line) {
  return detail::pr_matches_text(detail::TestText(line).trimmed());
}

}  // namespace serial_core::cas
