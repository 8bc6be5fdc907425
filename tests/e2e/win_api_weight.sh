#!/usr/bin/env bash
# The Windows program as a real service under wine, in a fresh prefix of its own, with a
# COM port that is a simulated scale on a Linux PTY: the API must answer the scale's weight.
set -euo pipefail
src="${ZELTO_SOURCE_DIR:?}"
: "${ZELTO_BIN_DIR:?}"
export WINEDEBUG=-all

# The simulator is a Linux program: use the Linux build's, building it when missing.
sim="$src/build/linux/bin/scale-sim"
if [ ! -x "$sim" ]; then
  if [ ! -f "$src/build/linux/build.ninja" ]; then cmake --preset linux -S "$src" >/dev/null; fi
  cmake --build "$src/build/linux" --target scale-sim >/dev/null
fi

work=$(mktemp -d)
export WINEPREFIX="$work/prefix"
sim_pid=""
cleanup() {
  wine net stop ZeltoCOMService >/dev/null 2>&1 || true
  wine sc delete ZeltoCOMService >/dev/null 2>&1 || true
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app/service.log" ] && { echo "--- log" >&2; tail -n 60 "$work/app/service.log" >&2; }
  exit 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
api_port=$(free_port)

ZELTO_COM_DIR="$work/ports" "$sim" --port COM5 --format cas --weight 12.34 --rate 10 \
  >"$work/sim.out" </dev/null 2>&1 &
sim_pid=$!
for _ in $(seq 1 300); do
  grep -q ' -> ' "$work/sim.out" 2>/dev/null && break
  sleep 0.1
done
pty="$(sed -n 's/^.* -> //p' "$work/sim.out")"
[ -n "$pty" ] || fail "scale-sim did not start"

mkdir -p "$work/app"
cp "$ZELTO_BIN_DIR/ZeltoCOMService.exe" "$work/app/"
printf '{"api_port": %s, "log_path": "service.log"}' "$api_port" >"$work/app/config.json"

wineboot -i >/dev/null 2>&1 || true
# Wine lists in SERIALCOMM the ports declared here when its device manager starts; the
# service manager's wait for a service process is raised for a loaded machine.
wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$pty" /f >/dev/null 2>&1
wine reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_DWORD /d 120000 /f \
  >/dev/null 2>&1 || true
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p >/dev/null 2>&1 || true
listed=""
for _ in $(seq 1 120); do
  listed=$(wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null || true)
  grep -q 'COM5' <<<"$listed" && break
  sleep 1
done
grep -q 'COM5' <<<"$listed" || fail "wine did not list COM5"

exe=$(winepath -w "$work/app/ZeltoCOMService.exe" 2>/dev/null)
created=0
for _ in $(seq 1 30); do
  wine sc create ZeltoCOMService binPath= "$exe" start= demand >/dev/null 2>&1 || true
  if wine sc query ZeltoCOMService >/dev/null 2>&1; then created=1; break; fi
  sleep 1
done
[ "$created" -eq 1 ] || fail "sc create"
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

wine net stop ZeltoCOMService >"$work/net.txt" 2>&1 || true
for _ in $(seq 1 60); do
  wine sc query ZeltoCOMService 2>/dev/null | grep -q "STATE.*STOPPED" && break
  sleep 1
done
tail -n 1 "$work/app/service.log" | grep -qF "Zelto COM Service stopped" || fail "the stop is not the last record"
echo "ok"
