#!/usr/bin/env bash
# The Windows program under wine, started from a console: console-mode message,
# banner, start-up order and a clean stop when standard input ends after the start.
set -euo pipefail
: "${ZELTO_BIN_DIR:?}" "${ZELTO_BUILD_DIR:?}" "${ZELTO_SOURCE_DIR:?}"
export WINEDEBUG=-all
export ZELTO_WINEPREFIX="${ZELTO_WINEPREFIX:-$ZELTO_BUILD_DIR/wineprefix}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/app" "$work/cwd"
cp "$ZELTO_BIN_DIR/ZeltoCOMService.exe" "$work/app/"
printf '{"api_port": 18125, "log_path": "logs/service.log", "fixed_scales": [["COM3"], {"port": "COM7", "baud_rate": 4800, "data_bits": 7, "parity": "Even"}]}' \
  >"$work/app/config.json"

# A wine quirk: while wine's service manager is starting one of its own
# services (right after the wine server starts), a process that asks for the
# service dispatcher can be handed that service's control pipe and runs as a
# service. So the wine server is started first, and a run that was taken for
# a service (it never printed the console-mode message) is repeated.
"$ZELTO_SOURCE_DIR/cmake/wine-run" cmd /c exit >/dev/null 2>&1 || true
# Standard input ends once the run has started (an end of input during the first
# scan pass would stop the run before it serves); the bound keeps a run that never
# gets there from holding the test.
end_input_once_started() {
  for _ in $(seq 1 600); do
    grep -q "Press Enter to stop" "$work/stdout.txt" 2>/dev/null && return 0
    grep -q "Service stopped" "$work/stdout.txt" 2>/dev/null && return 0
    sleep 0.2
  done
}
for attempt in 1 2 3; do
  status=0
  : >"$work/stdout.txt"
  (cd "$work/cwd" && rm -rf logs && end_input_once_started | "$ZELTO_SOURCE_DIR/cmake/wine-run" \
    "$work/app/ZeltoCOMService.exe" >"$work/stdout.txt" 2>"$work/stderr.txt") || status=$?
  grep -q "console mode" "$work/stderr.txt" && break
  echo "attempt $attempt ran as a wine service; repeating" >&2
  sleep 2
done

fail() {
  echo "FAIL: $*" >&2
  echo "--- stdout" >&2; cat "$work/stdout.txt" >&2
  echo "--- stderr" >&2; cat "$work/stderr.txt" >&2
  exit 1
}

[ "$status" -eq 0 ] || fail "exit status $status"
tr -d '\r' <"$work/stderr.txt" | grep -qxF "Not running as service, starting in console mode..." || fail "console-mode message"
if grep -q $'\r' "$work/stdout.txt"; then fail "carriage return in standard output"; fi

# The messages in order (the time stamp and level cut off).
sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \[INFO\] //' "$work/stdout.txt" >"$work/messages.txt"
expected=(
  "Config loaded from "
  "ZeltoCOMService v2.2.0.0 starting..."
  "Build: 2026-08-14, Channel: stable, Commit: 845f894"
  "OS: "
  "CH341 mitigation (auto_fix_ch34x): enabled"
  "Fixed scales: COM3 @9600 8None1, COM7 @4800 7Even1"
  "Effective config: api_port=18125, baud_scan_level=1, allow_test_devices=false, min_valid_readings=1, discovery_timeout_ms=2000, discovery_enabled=false, hotplug_interval_secs=10"
  "Service running in console mode"
  "Service fully started. API on port 18125. Press Enter to stop..."
  "Service stopped"
)
line=0
for want in "${expected[@]}"; do
  found=$(tail -n "+$((line + 1))" "$work/messages.txt" | grep -nF -m1 -- "$want" | cut -d: -f1 || true)
  [ -n "$found" ] || fail "missing or out of order: $want"
  line=$((line + found))
done
[ "$(tail -n1 "$work/messages.txt")" = "Service stopped" ] || fail "last record is not the stop"
grep -q "^OS: .* (build \|^OS: Windows (version unknown)$" "$work/messages.txt" || fail "OS line"

# The relative log path lands in the working directory of a console run.
cmp -s "$work/stdout.txt" "$work/cwd/logs/service.log" || fail "log file differs from standard output"
echo "ok"
