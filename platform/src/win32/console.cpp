// Windows: standard output in binary mode and UTF-8 on a console, and the console wait for Enter.
#include "platform/console.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace platform {

namespace {

// The console's output code page before the first switch to UTF-8; 0 until then.
UINT g_previous_output_cp = 0;

// The console belongs to the shell that started us too: it gets its code page back.
void restore_console_output_cp() {
  if (g_previous_output_cp != 0) (void)SetConsoleOutputCP(g_previous_output_cp);
}

// Ctrl+C, Ctrl+Break or closing the window end the process through ExitProcess,
// which runs no atexit handler: the code page goes back here, and the default
// handler (FALSE: not handled) then ends the process as before.
BOOL WINAPI restore_on_console_control(DWORD /*control*/) {
  restore_console_output_cp();
  return FALSE;
}

}  // namespace

void prepare_stdout() {
  // Text mode would turn every line feed into CR LF. Without a console (a
  // service) the call fails harmlessly.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  // A console shows the bytes it is given in its output code page, the OEM one
  // (437, 850, ...) unless told otherwise, so the UTF-8 of "\u2014" would show
  // as three wrong characters. Only a console is switched: output redirected to
  // a file or pipe gets the same UTF-8 bytes, and a service has no console.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return;
  const UINT current = GetConsoleOutputCP();
  if (current == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) return;
  if (g_previous_output_cp == 0) {
    g_previous_output_cp = current;
    (void)std::atexit(restore_console_output_cp);
    (void)SetConsoleCtrlHandler(restore_on_console_control, TRUE);
  }
}

void catch_console_stop_signals() {}

void wait_for_console_stop() {
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace platform
