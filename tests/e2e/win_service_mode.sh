#!/usr/bin/env bash
# The Windows program as a real service under wine, in a fresh prefix of its
# own: created with sc, started and stopped with net; the log file beside the
# executable (a service starts in System32) holds the run in order.
set -euo pipefail
source "$(dirname "$0")/lib/wine_service.sh"

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/messages.txt" ] && { echo "--- log" >&2; cat "$work/messages.txt" >&2; }
  exit 1
}

boot_service_prefix
restart_wineserver
wine cmd /c exit >/dev/null 2>&1 || true
create_service

run_once() {
  # On a loaded machine wine's service manager may give up waiting for the
  # process to connect ("Service request timeout") although the service then
  # runs; the state it reports is what counts.
  wine net start ZeltoCOMService >"$work/net.txt" 2>&1 || true
  wait_state RUNNING || { cat "$work/net.txt" >&2; fail "not running after start"; }
  wine net stop ZeltoCOMService >"$work/net.txt" 2>&1 || true
  wait_state STOPPED || { cat "$work/net.txt" >&2; fail "not stopped"; }
}

# Checks that the messages of a log file hold the expected ones in order.
expect_in_order() {
  local log=$1
  shift
  sed -E 's/^[0-9-]{10} [0-9:.]{12} \[[A-Z]+\] //' "$log" >"$work/messages.txt"
  local line=0 found want
  for want in "$@"; do
    found=$(tail -n "+$((line + 1))" "$work/messages.txt" | grep -nF -m1 -- "$want" | cut -d: -f1 || true)
    [ -n "$found" ] || fail "missing or out of order in $log: $want"
    line=$((line + found))
  done
  # The first event-log line is made before the logger exists.
  if grep -qF "Zelto COM Service started" "$work/messages.txt"; then fail "start event reached the log"; fi
  if grep -qF "console mode" "$work/messages.txt"; then fail "console mode in a service run"; fi
  [ "$(tail -n1 "$work/messages.txt")" = "Zelto COM Service stopped" ] || fail "last record is not the stop"
}

# 1. A relative log path lands beside the executable, not in System32.
printf '{"api_port": 18126, "log_path": "service.log"}' >"$work/app/config.json"
run_once
[ -f "$work/app/service.log" ] || fail "no log beside the executable"
expect_in_order "$work/app/service.log" \
  "Config loaded from " \
  "ZeltoCOMService v2.2.0.0 starting..." \
  "Effective config: api_port=18126," \
  "Service fully started. API on port 18126" \
  "Zelto COM Service stopping..." \
  "Zelto COM Service stopped"

# 2. A configuration with a typo: defaults apply (the log goes to the default
# path) and the reason is the first record of the log.
printf '{"api_port": 18126, "log_path": "service.log",}' >"$work/app/config.json"
run_once
log="$WINEPREFIX/drive_c/ProgramData/ZeltoCOMService/Logs/ZeltoCOMService.log"
[ -f "$log" ] || fail "no log at the default path"
expect_in_order "$log" \
  "Failed to parse config: " \
  "ZeltoCOMService v2.2.0.0 starting..." \
  "Effective config: api_port=8080," \
  "Service fully started. API on port 8080" \
  "Zelto COM Service stopping..." \
  "Zelto COM Service stopped"
echo "ok"
