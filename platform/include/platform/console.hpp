// Standard output for log lines, and the console run's wait for a stop.
#pragma once

namespace platform {

/// Makes standard output carry log lines as they are: binary mode on Windows
/// (a line ends in a line feed only) and, when standard output is a console,
/// the console's output code page set to UTF-8 (the previous one is set back
/// at exit); on Linux SIGPIPE is ignored, so writing to a closed reader fails
/// instead of ending the process.
void prepare_stdout();

/// Linux: from now on SIGINT and SIGTERM end `wait_for_console_stop` as Enter
/// does (one that arrives before the wait ends it as soon as it begins), so a
/// supervisor's stop is a clean stop. Windows: nothing (the console's own
/// break handling stays). Call once, before other threads start.
void catch_console_stop_signals();

/// Blocks until a line is read from standard input, input ends or a read
/// fails, or (Linux) a caught signal has arrived.
void wait_for_console_stop();

}  // namespace platform
