// The scan pass over the COM ports: the order of its phases.
#include "scan_pass.hpp"

#include "serial_core/scale_manager/scale_manager.hpp"
#include "support/logger.hpp"

namespace serial_core {

void ScaleManager::perform_scan(const Config& config, const std::shared_ptr<StateMutex>& state,
                                const SharedFlag& scanning, const SharedFlag& running) {
  using namespace detail;
  constexpr std::string_view kTarget = kScanTarget;

  scanning->store(true);
  support::logger::info(kTarget, "Performing scan...");

  ScanWork work{config, state, running};
  take_snapshot(work);
  if (!enumerate_and_select(work)) {
    // A port list that could not be read is not a machine without ports:
    // retiring every scale on it would drop scales that are still there.
    scanning->store(false);
    support::logger::warn(
        kTarget, "Scan aborted: the COM port list could not be read \xE2\x80\x94 attached scales kept");
    return;
  }
  pre_pin_ch34x(work);
  attach_fixed_scales(work);
  classify_candidates(work);
  probe_candidates(work);
  apply_results(work);
  scanning->store(false);

  std::size_t count = 0;
  {
    const auto held = support::lock_or_recover(*state);
    count = held->scales.size();
  }
  support::logger::info(kTarget, "Scan complete: {} scale(s) active", count);
}

}  // namespace serial_core
