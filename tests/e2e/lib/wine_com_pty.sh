# Sourced by the wine end-to-end scripts: a simulated scale on a Linux PTY, mapped into the wine
# prefix as a COM port through dosdevices. Sets WINEPREFIX, `work` (a temporary folder), `port`
# (e.g. COM217), `missing_port` (a COM name with nothing behind it) and cleans up on exit.
#   start_mapped_scale [scale-sim options...]
#   run_wine_tests PROGRAM.exe [gtest options...]   (run_windows_tests: windows_tests.exe)

src="${ZELTO_SOURCE_DIR:?}"
build="${ZELTO_BUILD_DIR:?}"
bin="${ZELTO_BIN_DIR:?}"
export WINEPREFIX="${WINEPREFIX:-${ZELTO_WINEPREFIX:-$build/wineprefix}}"
export WINEDEBUG=-all
source "$(dirname "${BASH_SOURCE[0]}")/scale_sim.sh"

# Make sure the prefix exists before its dosdevices folder is touched.
"$src/cmake/wine-run" cmd /c exit >/dev/null 2>&1 || true

work="$(mktemp -d)"
sim_pid=""
link=""
cleanup() {
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "--- failed with status $status; scale-sim said:" >&2
    cat "$work/sim.out" >&2 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  [ -n "$link" ] && rm -f "$link"
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# Wine resolves \\.\COMn through dosdevices/comN when the port is opened, so a link made while
# the wine server runs is seen at once (no restart needed). The mount manager creates links of its
# own for the machine's serial devices from COM1 up; high numbers stay clear of them. Scripts of
# one run share the prefix and may run at once, so a number is claimed by creating its link
# (`ln -s` without -f fails when the link exists): two scripts never map the same port.
mkdir -p "$WINEPREFIX/dosdevices"
port_number=""
for _ in $(seq 1 500); do
  candidate=$((200 + RANDOM % 50))
  if ln -s /dev/null "$WINEPREFIX/dosdevices/com$candidate" 2>/dev/null; then
    port_number=$candidate
    break
  fi
done
if [ -z "$port_number" ]; then
  echo "no free COM number between COM200 and COM249 in $WINEPREFIX/dosdevices" >&2
  exit 1
fi
port="COM$port_number"
link="$WINEPREFIX/dosdevices/com$port_number"
missing_port="COM$((port_number + 50))"
rm -f "$WINEPREFIX/dosdevices/com$((port_number + 50))"

start_mapped_scale() {
  ZELTO_COM_DIR="$work/ports" start_scale_sim "$work/sim.out" --port "$port" "$@"
  mkdir -p "$(dirname "$link")"
  ln -sfn "$sim_pty" "$link"
}

# Runs a test program of the Windows build with a filter; a test that skipped (the port did not
# reach the program) is a failure here.
run_wine_tests() {
  local program=$1
  shift
  "$src/cmake/wine-run" "$bin/$program" "$@" | tee "$work/test.out"
  if grep -q 'SKIPPED' "$work/test.out"; then
    echo "the COM port tests of $program were skipped"
    exit 1
  fi
}

run_windows_tests() {
  run_wine_tests windows_tests.exe "$@"
}
