#!/usr/bin/env bash
# Windows build under wine: the detection wizard's start route and worker against a simulated SICS
# scale on a Linux PTY, mapped into the wine prefix as a COM port through dosdevices; then the
# same scale through the real API: the start route, the worker it starts, the progress stream.
set -euo pipefail
source "$(dirname "$0")/lib/wine_com_pty.sh"

# Silent until asked: the wizard listens first, then sends SI, which the scale answers in SICS.
answer='S S     12.345 kg\r\n'
start_mapped_scale --rate 0 --respond "SI\\r\\n=$answer$answer$answer"

ZELTO_TEST_COM_PORT="$port" run_windows_tests --gtest_filter='WineDetectionWizard.*'
ZELTO_TEST_COM_PORT="$port" run_wine_tests unit_tests.exe --gtest_filter='ApiWizard.StartRouteDetectsAMappedScale'
