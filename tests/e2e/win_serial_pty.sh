#!/usr/bin/env bash
# Windows build under wine: a simulated scale on a Linux PTY, mapped into the wine prefix as a COM
# port through dosdevices, read by windows_tests.exe through SerialPort and SerialTransport.
set -euo pipefail
source "$(dirname "$0")/lib/wine_com_pty.sh"

start_mapped_scale --format cas --weight 12.34 --rate 20 --respond 'P\r\n=PONG\r\n'
ZELTO_TEST_COM_PORT="$port" ZELTO_TEST_COM_LINE="ST,GS,+  12.34kg" run_windows_tests --gtest_filter='WineComPort.*'
