#!/usr/bin/env bash
# The Windows program as a real service under wine, in a fresh prefix of its own: Stops sent at
# random moments after start are each acted on and reported as pending before stopped (the
# controller is a test of windows_tests.exe), and the log holds one clean stop per start.
set -euo pipefail
source "$(dirname "$0")/lib/wine_service.sh"

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app/service.log" ] && { echo "--- log" >&2; tail -n 40 "$work/app/service.log" >&2; }
  exit 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
printf '{"api_port": %s, "log_path": "service.log"}' "$(free_port)" >"$work/app/config.json"

boot_service_prefix
restart_wineserver
wine cmd /c exit >/dev/null 2>&1 || true
# No COM port in this prefix: wine lists the machine's own serial devices as COM1 and up, and
# probing them would touch the machine and hold every start pending for many seconds.
wine reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /va /f >/dev/null 2>&1 || true
create_service

ZELTO_TEST_SERVICE=ZeltoCOMService wine "$ZELTO_BIN_DIR/windows_tests.exe" --gtest_filter='ServiceStop.*' \
  | tee "$work/test.out" || fail "the Stop test failed"
grep -q 'SKIPPED' "$work/test.out" && fail "the Stop test was skipped"
grep -q '\[  PASSED  \] 1 test' "$work/test.out" || fail "the Stop test did not pass"

# Every start ended with its own stop, the last record of its run.
starts=$(grep -c "Service fully started. API on port" "$work/app/service.log" || true)
stops=$(grep -c "Zelto COM Service stopped" "$work/app/service.log" || true)
[ "$starts" -gt 0 ] && [ "$starts" -eq "$stops" ] || fail "$starts starts but $stops stops in the log"
tail -n 1 "$work/app/service.log" | grep -qF "Zelto COM Service stopped" || fail "the stop is not the last record"
echo "ok"
