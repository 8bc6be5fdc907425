# Sourced by the wine end-to-end scripts: a simulated scale on a Linux PTY, mapped into the wine
# prefix as a COM port through dosdevices. Sets WINEPREFIX, `work` (a temporary folder), `port`
# (e.g. COM217), `missing_port` (a COM name with nothing behind it) and cleans up on exit.
#   start_mapped_scale [scale-sim options...]

src="${ZELTO_SOURCE_DIR:?}"
build="${ZELTO_BUILD_DIR:?}"
bin="${ZELTO_BIN_DIR:?}"
export WINEPREFIX="${WINEPREFIX:-${ZELTO_WINEPREFIX:-$build/wineprefix}}"
export WINEDEBUG=-all

# The simulator is a Linux program: use the Linux build's, building it when missing.
sim="$src/build/linux/bin/scale-sim"
if [ ! -x "$sim" ]; then
  if [ ! -f "$src/build/linux/build.ninja" ]; then cmake --preset linux -S "$src" >/dev/null; fi
  cmake --build "$src/build/linux" --target scale-sim >/dev/null
fi

# Make sure the prefix exists before its dosdevices folder is touched.
"$src/cmake/wine-run" cmd /c exit >/dev/null 2>&1 || true

# Wine resolves \\.\COMn through dosdevices/comN when the port is opened, so a link made while
# the wine server runs is seen at once (no restart needed). The mount manager creates links of its
# own for the machine's serial devices from COM1 up; high numbers stay clear of them.
port_number=$((200 + RANDOM % 50))
port="COM$port_number"
link="$WINEPREFIX/dosdevices/com$port_number"
missing_port="COM$((port_number + 50))"
rm -f "$WINEPREFIX/dosdevices/com$((port_number + 50))"

work="$(mktemp -d)"
sim_pid=""
cleanup() {
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "--- failed with status $status; scale-sim said:" >&2
    cat "$work/sim.out" >&2 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -f "$link"
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

start_mapped_scale() {
  ZELTO_COM_DIR="$work/ports" "$sim" --port "$port" "$@" >"$work/sim.out" </dev/null &
  sim_pid=$!
  for _ in $(seq 1 300); do
    grep -q ' -> ' "$work/sim.out" 2>/dev/null && break
    sleep 0.1
  done
  local pty
  pty="$(sed -n 's/^.* -> //p' "$work/sim.out")"
  [ -n "$pty" ] || { echo "scale-sim did not start"; exit 1; }
  mkdir -p "$(dirname "$link")"
  ln -sfn "$pty" "$link"
}

# Runs windows_tests.exe with a filter; a test that skipped (the port did not reach the program)
# is a failure here.
run_windows_tests() {
  "$src/cmake/wine-run" "$bin/windows_tests.exe" "$@" | tee "$work/test.out"
  if grep -q 'SKIPPED' "$work/test.out"; then
    echo "the COM port tests were skipped"
    exit 1
  fi
}
