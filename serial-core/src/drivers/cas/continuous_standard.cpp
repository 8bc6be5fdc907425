// Recognition test of the ContinuousStandard text format: a status and a
// weight type, comma separated ("OL,GS,+  12.34kg"), unless the line is PRProtocol.
#include "serial_core/drivers/cas/continuous_standard.hpp"

#include "serial_core/drivers/cas/pr.hpp"
#include "text_scan.hpp"

namespace serial_core::cas {

namespace detail {

// ^(ST|US|OL),\s*(GS|NT|TW),   and not the PRProtocol pattern.
bool matches_continuous_standard_text(std::string_view trimmed) {
  static constexpr std::string_view kStatus[] = {"ST", "US", "OL"};
  static constexpr std::string_view kType[] = {"GS", "NT", "TW"};
  Scanner s(trimmed);
  if (s.one_of(kStatus).empty() || !s.literal(',')) return false;
  s.skip_spaces();
  if (s.one_of(kType).empty() || !s.literal(',')) return false;
  return !pr_matches_text(trimmed);
}

}  // namespace detail

bool matches_continuous_standard(std::string_view line) {
  return detail::matches_continuous_standard_text(detail::TestText(line).trimmed());
}

}  // namespace serial_core::cas
