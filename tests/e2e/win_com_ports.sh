#!/usr/bin/env bash
# Windows build under wine: the port registry and device walks of a fresh prefix.
# Wine fills HARDWARE\DEVICEMAP\SERIALCOMM when its device manager starts, from
# the ports named under HKLM\Software\Wine\Ports (it makes the dosdevices links
# itself; a link put there by hand is not listed), so the ports are declared
# there, the server is restarted, and values of every type are added beside them.
set -euo pipefail
: "${ZELTO_BIN_DIR:?}"
program="$ZELTO_BIN_DIR/windows_tests.exe"
[ -f "$program" ] || { echo "missing $program" >&2; exit 1; }

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
cleanup() {
  # Only this prefix's own server is stopped.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

wineboot -i >/dev/null 2>&1 || true
wine reg add 'HKLM\Software\Wine\Ports' /v COM7 /d /dev/null /f >/dev/null
wine reg add 'HKLM\Software\Wine\Ports' /v COM12 /d /dev/zero /f >/dev/null
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true

# The next wine start runs the device manager again; wait (bounded) until it listed both ports.
listed=""
for _ in $(seq 1 120); do
  listed=$(wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null || true)
  if grep -q 'COM7' <<<"$listed" && grep -q 'COM12' <<<"$listed"; then break; fi
  sleep 1
done
echo "$listed"
grep -q 'COM12' <<<"$listed" || { echo "wine did not list the declared ports" >&2; exit 1; }

# Values of each type: expandable, multi-string and plain strings with extra
# trailing NULs are ports; binary and number values are skipped. (A REGEDIT4
# file: wine reads the hex(n) text data of a version 5 file as ANSI bytes too.)
cat >"$work/values.reg" <<'REG'
REGEDIT4

[HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM]
"\\Device\\ZeltoExpand"=hex(2):43,4f,4d,33,31,00
"\\Device\\ZeltoMulti"=hex(7):43,4f,4d,33,32,00,00
"\\Device\\ZeltoNuls"=hex(1):43,4f,4d,33,33,00,00,00,00
"\\Device\\ZeltoPlain"="COM34"
"\\Device\\ZeltoTwice"="COM34"
"\\Device\\ZeltoBinary"=hex:43,00,4f,00,4d,00,34,00,30,00,00,00
"\\Device\\ZeltoNumber"=dword:00000029
REG
wine reg import "$work/values.reg" >/dev/null 2>&1
wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'

# COM34 is listed twice by the registry; the test expects each name in the list once per value.
export ZELTO_EXPECT_COM_PORTS="COM7,COM12,COM31,COM32,COM33" ZELTO_REJECT_COM_PORTS="COM40,COM41,41"
wine "$program" --gtest_filter='ComPortsOnWindows.*' --gtest_also_run_disabled_tests
