// Windows: standard output in binary mode and the console wait for Enter.
#include "platform/console.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace platform {

void prepare_stdout() {
  // Text mode would turn every line feed into CR LF. Without a console (a
  // service) the call fails harmlessly.
  (void)_setmode(_fileno(stdout), _O_BINARY);
}

void catch_console_stop_signals() {}

void wait_for_console_stop() {
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace platform
