#!/usr/bin/env bash
# The Windows program as a real service under wine, in a fresh prefix of its own, with a
# COM port that is a simulated scale on a Linux PTY: the API must answer the scale's weight.
set -euo pipefail
: "${ZELTO_SOURCE_DIR:?}"
source "$(dirname "$0")/lib/wine_service.sh"
source "$(dirname "$0")/lib/scale_sim.sh"

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app/service.log" ] && { echo "--- log" >&2; tail -n 60 "$work/app/service.log" >&2; }
  exit 1
}

api_port=$(free_port)

ZELTO_COM_DIR="$work/ports" start_scale_sim "$work/sim.out" --port COM5 --format cas --weight 12.34 --rate 10
printf '{"api_port": %s, "log_path": "service.log"}' "$api_port" >"$work/app/config.json"

boot_service_prefix
# Wine lists in SERIALCOMM the ports declared here when its device manager starts.
wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$sim_pty" /f >/dev/null 2>&1
restart_wineserver
listed=""
for _ in $(seq 1 120); do
  listed=$(wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null || true)
  grep -q 'COM5' <<<"$listed" && break
  sleep 1
done
grep -q 'COM5' <<<"$listed" || fail "wine did not list COM5"

create_service
wine net start ZeltoCOMService >"$work/net.txt" 2>&1 || true

body=""
for _ in $(seq 1 900); do
  body=$(curl -sf "http://127.0.0.1:$api_port/api/scales/COM5/weight" 2>/dev/null || true)
  [ -n "$body" ] && break
  sleep 0.2
done
[ -n "$body" ] || fail "the weight route never answered 200"
echo "$body"
grep -q '"weight": 12.34' <<<"$body" || fail "not the simulated weight"
grep -q '"status": "ok"' <<<"$body" || fail "not ok"

# The API answers a moment before the service reports running, and a Stop sent
# while the start is pending is refused: wait for running first.
wait_state RUNNING || fail "not running after start"
wine net stop ZeltoCOMService >"$work/net.txt" 2>&1 || true
wait_state STOPPED || { cat "$work/net.txt" >&2; fail "not stopped"; }
tail -n 1 "$work/app/service.log" | grep -qF "Zelto COM Service stopped" || fail "the stop is not the last record"
echo "ok"
