#!/usr/bin/env bash
# The Windows build under wine with a console: wine gives a program a console only when it runs
# on a terminal, so the console test of windows_tests.exe runs here on a pseudo-terminal (script).
set -euo pipefail
: "${ZELTO_BIN_DIR:?}" "${ZELTO_BUILD_DIR:?}" "${ZELTO_SOURCE_DIR:?}"
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-${ZELTO_WINEPREFIX:-$ZELTO_BUILD_DIR/wineprefix}}"
command -v script >/dev/null || { echo "no script(1) on this machine"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$ZELTO_SOURCE_DIR/cmake/wine-run" cmd /c exit >/dev/null 2>&1 || true

status=0
script -qec "'$ZELTO_SOURCE_DIR/cmake/wine-run' '$ZELTO_BIN_DIR/windows_tests.exe' --gtest_filter='ConsoleOnWindows.*' --gtest_color=no" \
  /dev/null </dev/null >"$work/out.txt" 2>&1 || status=$?
# The console draws with cursor escape sequences in place of spaces and line breaks; only the
# words are compared.
sed -E 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/out.txt" | tr -d ' \r\n' >"$work/text.txt"
sed -E 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/out.txt" | tr -d '\r'
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; exit 1; }
if grep -q 'SKIPPED' "$work/text.txt"; then echo "FAIL: the console test was skipped"; exit 1; fi
grep -q '\[OK\]ConsoleOnWindows\.AConsoleGetsTheUtf8CodePageAndARedirectionDoesNot' "$work/text.txt" ||
  { echo "FAIL: the console test did not pass"; exit 1; }
