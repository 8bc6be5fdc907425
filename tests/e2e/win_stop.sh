#!/usr/bin/env bash
# Stopping the Windows program under wine, in a fresh prefix of its own:
# 1. as a real service: Stops sent at random moments after start are each acted on and reported
#    as pending before stopped (the controller is a test of windows_tests.exe), and the log
#    holds one clean stop per start;
# 2. in a console: the end of standard input while the first scan pass probes a silent COM port
#    (a simulator's PTY) at the widest scan level ends the run within seconds.
set -euo pipefail
: "${ZELTO_SOURCE_DIR:?}"
source "$(dirname "$0")/lib/wine_service.sh"
source "$(dirname "$0")/lib/scale_sim.sh"

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app/service.log" ] && { echo "--- log" >&2; tail -n 40 "$work/app/service.log" >&2; }
  exit 1
}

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

# 2. A silent scale on a PTY, listed as COM5 (wine opens \\.\COM5 through dosdevices/com5).
ZELTO_COM_DIR="$work/ports" start_scale_sim "$work/sim.out" --port COM5 --rate 0
ln -sfn "$sim_pty" "$WINEPREFIX/dosdevices/com5"
wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v ZeltoTest5 /d COM5 /f >/dev/null 2>&1
printf '{"api_port": %s, "log_path": "console.log", "baud_scan_level": 3}' "$(free_port)" \
  >"$work/app/config.json"
mkfifo "$work/stdin"
(cd "$work/app" && exec wine ./ZeltoCOMService.exe <"$work/stdin" >"$work/console.txt" 2>"$work/console.err") &
console_pid=$!
exec 3>"$work/stdin"
for _ in $(seq 1 600); do
  grep -q "Probing COM5" "$work/console.txt" 2>/dev/null && break
  kill -0 "$console_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "Probing COM5" "$work/console.txt" || { cat "$work/console.txt" "$work/console.err" >&2; fail "COM5 was not probed"; }
sleep 1
exec 3>&-
# Generous for wine on a loaded machine; the uncut probe takes most of a minute.
for _ in $(seq 1 150); do
  kill -0 "$console_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$console_pid" 2>/dev/null; then
  cat "$work/console.txt" >&2
  fail "the console run did not end within 15 s of the end of its input"
fi
status=0
wait "$console_pid" || status=$?
[ "$status" -eq 0 ] || fail "console run exit status $status"
grep -q "console mode" "$work/console.err" || fail "not a console run"
[ "$(tail -n 1 "$work/console.txt" | sed -E 's/^.*\] //' | tr -d '\r')" = "Service stopped" ] ||
  { cat "$work/console.txt" >&2; fail "the last record is not the stop"; }
if grep -q "Service fully started" "$work/console.txt"; then fail "the API started after the stop"; fi
echo "ok"
