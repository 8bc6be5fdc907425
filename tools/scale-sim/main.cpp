// scale-sim: a simulated scale on a pseudo-terminal, linked into a COM map folder, for demos and manual
// tests.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "scale_simulator.hpp"

namespace {

// Printed on standard output for --help, and on standard error after each argument error, which
// then exits with status 2.
constexpr const char* kUsage = R"(usage: scale-sim [options]
  --port NAME        COM map entry to create (default COM3)
  --com-dir DIR      COM map folder (default: $ZELTO_COM_DIR, else a new temporary folder)
  --format F         cas | ricelake | keli | raw (default cas)
  --weight W         weight to send (default 0)
  --unit U           unit text (default kg)
  --unstable         send the weight as not stable
  --rate HZ          frames per second, 0 for none (default 10)
  --raw-frame TEXT   the frame of --format raw (escapes \r \n \t \\ \xHH)
  --baud N           the scale's baud rate (default 9600)
  --stop-bits 1|2    the scale's stop bits (default 1)
  --parity P         None | Odd | Even; only Odd can be told apart on a PTY
  --any-settings     send clean frames whatever the port settings
  --respond REQ=RESP answer the written bytes REQ with RESP (escapes as above; repeatable)
Prints "ZELTO_COM_DIR=<folder>" and "<port> -> <pty>" on standard output, then runs
until SIGINT or SIGTERM. Commands on standard input, one per line:
  weight W [unstable] | rate HZ | silent on|off | garbage N | raw TEXT | unplug | replug
)";

// Walks the text once and copies every character, except a backslash that has at least one
// character after it. Unknown escapes keep only that character, so "\\" gives one backslash and
// "\q" gives "q". For "\x0D", strtol reads the two characters after x in base 16 and appends byte
// 13, then skips both. A trailing "\x" or "\xH" has too few characters left, so it falls through
// and gives a plain "x".
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end is copied as is.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// g_sim is shared by the stdin thread and main. main resets it on a signal, so every use takes
// this lock and checks for null.
std::mutex g_mutex;
std::unique_ptr<test_support::ScaleSimulator> g_sim;  // guarded by g_mutex

// Handles one command per input line, each under the lock, until end of input or until the
// simulator is gone. Blank lines are ignored and unknown words are reported on standard error.
void serve_stdin() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::lock_guard lock(g_mutex);
    // main has already torn the simulator down, so stop reading.
    if (!g_sim) return;
    if (command == "weight") {
      double weight = 0;
      std::string flag;
      in >> weight >> flag;
      g_sim->set_weight(weight, flag != "unstable");
    } else if (command == "rate") {
      double rate = 0;
      in >> rate;
      g_sim->set_rate(rate);
    } else if (command == "silent") {
      std::string on;
      in >> on;
      // Any word but "off", including none, turns silence on.
      g_sim->set_silent(on != "off");
    } else if (command == "garbage") {
      std::size_t n = 0;
      in >> n;
      g_sim->send_garbage(n);
    } else if (command == "raw") {
      std::string rest;
      // std::ws drops the blanks after "raw", so the frame starts at its first non-blank
      // character.
      std::getline(in >> std::ws, rest);
      g_sim->write_raw(unescape(rest));
    } else if (command == "unplug") {
      g_sim->unplug();
    } else if (command == "replug") {
      g_sim->replug();
      // The mapping line is printed in the same form as at startup and flushed, so a script
      // reading the pipe picks up the new pty path.
      std::printf("%s -> %s\n", g_sim->port_name().c_str(), g_sim->slave_path().c_str());
      std::fflush(stdout);
    } else if (!command.empty()) {
      std::fprintf(stderr, "scale-sim: unknown command %s\n", command.c_str());
    }
  }
}

}  // namespace

// Builds the options from the environment and then the arguments. It blocks the stop signals,
// creates and announces the simulator, serves stdin on a detached thread, and waits for a signal.
int main(int argc, char** argv) {
  test_support::ScaleSimulator::Options options;
  // Read before the arguments, so a later --com-dir overrides it. An empty value is ignored.
  if (const char* dir = std::getenv("ZELTO_COM_DIR"); dir != nullptr && *dir != '\0') options.com_dir = dir;
  std::string raw_frame;
  std::vector<std::pair<std::string, std::string>> responses;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as this option's value, or exits with status 2 if there is none.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "scale-sim: %s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      options.port_name = value();
    } else if (arg == "--com-dir") {
      options.com_dir = value();
    } else if (arg == "--format") {
      if (!test_support::parse_frame_format(value(), options.format)) {
        std::fprintf(stderr, "scale-sim: unknown format\n%s", kUsage);
        return 2;
      }
    } else if (arg == "--weight") {
      // strtod has no error check here: text that is not a number gives 0.
      options.weight = std::strtod(value().c_str(), nullptr);
    } else if (arg == "--unit") {
      options.unit = value();
    } else if (arg == "--unstable") {
      options.stable = false;
    } else if (arg == "--rate") {
      options.rate_hz = std::strtod(value().c_str(), nullptr);
    } else if (arg == "--raw-frame") {
      raw_frame = unescape(value());
    } else if (arg == "--baud") {
      options.baud_rate = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (arg == "--stop-bits") {
      // Anything other than "2" means one stop bit. In the same way, any parity other than "Odd"
      // leaves odd parity off.
      options.two_stop_bits = value() == "2";
    } else if (arg == "--parity") {
      options.odd_parity = value() == "Odd";
    } else if (arg == "--any-settings") {
      options.check_line_settings = false;
    } else if (arg == "--respond") {
      const std::string pair = value();
      // The split is at the first '=', so the response may contain '=' but the request cannot.
      const auto eq = pair.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "scale-sim: --respond needs REQ=RESP\n");
        return 2;
      }
      responses.emplace_back(unescape(pair.substr(0, eq)), unescape(pair.substr(eq + 1)));
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "scale-sim: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t signals;
  // The mask must be set before the stdin thread exists. Then no thread takes these signals
  // asynchronously, and only sigwait sees them, so the cleanup below still runs.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    std::lock_guard lock(g_mutex);
    // A constructor failure is caught below and exits with status 1, before any output.
    g_sim = std::make_unique<test_support::ScaleSimulator>(options);
    g_sim->set_raw_frame(raw_frame);
    for (auto& [request, response] : responses) g_sim->respond(request, response);
    // Flushed so a script waiting on the pipe can read both lines before the simulator starts
    // serving.
    std::printf("ZELTO_COM_DIR=%s\n%s -> %s\n", g_sim->com_dir().c_str(), g_sim->port_name().c_str(),
                g_sim->slave_path().c_str());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scale-sim: %s\n", e.what());
    return 1;
  }

  std::thread(serve_stdin).detach();
  int received = 0;
  // Returns on SIGINT, SIGTERM or SIGHUP.
  sigwait(&signals, &received);
  {
    std::lock_guard lock(g_mutex);
    g_sim.reset();  // removes the link (and a folder it made)
  }
  // The stdin thread may still be blocked in a read; leave without joining it.
  std::_Exit(0);
}
