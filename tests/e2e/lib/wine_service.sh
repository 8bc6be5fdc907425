# Sourced by the wine service scripts: the Windows program as a real service under wine, in a
# fresh prefix of its own. Sets WINEPREFIX and `work` (a temporary folder: the prefix and "app/"
# holding a copy of the program); on exit the service is stopped and deleted, only this prefix's
# server is stopped, a simulator started with start_scale_sim is ended and the folder removed.
# The sourcing script defines `fail MESSAGE`.
#   boot_service_prefix          the prefix, with a long wait for a service process to connect
#   restart_wineserver           a new server (and device manager) that reads the settings anew
#   create_service               `sc create` of app/ZeltoCOMService.exe, retried while the
#                                service manager does not answer yet
#   wait_state STATE             true once the service reports STATE, false after a minute
#   free_port                    a loopback TCP port free right now, for the API

: "${ZELTO_BIN_DIR:?}"
export WINEDEBUG=-all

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

mkdir -p "$work/app"
cp "$ZELTO_BIN_DIR/ZeltoCOMService.exe" "$work/app/"

# The service manager waits only a few seconds for a service process to connect; a loaded CI
# machine needs longer. It reads the setting when it starts: restart the server after this.
boot_service_prefix() {
  wineboot -i >/dev/null 2>&1 || true
  wine reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_DWORD /d 120000 /f \
    >/dev/null 2>&1 || true
}

restart_wineserver() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p >/dev/null 2>&1 || true
}

# Right after the prefix is made the service manager may not answer yet.
create_service() {
  local exe created=0
  exe=$(winepath -w "$work/app/ZeltoCOMService.exe" 2>/dev/null)
  for _ in $(seq 1 30); do
    wine sc create ZeltoCOMService binPath= "$exe" start= demand >/dev/null 2>&1 || true
    if wine sc query ZeltoCOMService >/dev/null 2>&1; then created=1; break; fi
    sleep 1
  done
  [ "$created" -eq 1 ] || fail "sc create"
}

wait_state() {
  for _ in $(seq 1 60); do
    wine sc query ZeltoCOMService 2>/dev/null | grep -q "STATE.*$1" && return 0
    sleep 1
  done
  return 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
