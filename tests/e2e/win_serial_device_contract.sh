#!/usr/bin/env bash
# Windows build under wine: the serial device contract on a COM port mapped to a Linux PTY whose
# far end (a silent simulated scale) answers the contract's request.
set -euo pipefail
source "$(dirname "$0")/lib/wine_com_pty.sh"

start_mapped_scale --rate 0 --any-settings --respond 'SEND\r\n=0123456789ABCDEF\r\n'
ZELTO_TEST_CONTRACT_COM_PORT="$port" ZELTO_TEST_MISSING_COM_PORT="$missing_port" \
  run_windows_tests --gtest_filter='WineCom/SerialDeviceContract.*'
