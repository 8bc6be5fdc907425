// The simulated scale: PTY pair, COM map link, frame thread, UART model and command answers.
#include "scale_simulator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// How long the frame thread sleeps at most, so rate changes, commands and
// stop requests are noticed quickly.
constexpr auto kTick = std::chrono::milliseconds(10);
// How long a delivery that must not be dropped waits for room in the PTY.
constexpr int kDeliverWaitMs = 5000;

// Pairs a termios speed code with its rate in bits per second, so the settings the opener applied
// can be read back as numbers.
struct SpeedEntry {
  speed_t code;
  std::uint32_t rate;
};

constexpr SpeedEntry kSpeeds[] = {
    {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
};

// Linear search over kSpeeds; a code not in the table gives 0, the unknown value of
// SensedLineSettings.
std::uint32_t rate_of(speed_t code) {
  for (const auto& s : kSpeeds) {
    if (s.code == code) return s.rate;
  }
  return 0;
}

// mkdtemp replaces the trailing XXXXXX in place, so the string itself becomes the created folder's
// path.
std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelto-com-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return pattern;
}

}  // namespace

// The folder comes first, then the PTY and its link, and the thread last, so a throw from open_pty
// leaves no thread running.
ScaleSimulator::ScaleSimulator(Options options) : options_(std::move(options)) {
  if (options_.com_dir.empty()) {
    com_dir_ = make_temp_dir();
    owns_com_dir_ = true;
  } else {
    com_dir_ = options_.com_dir;
    std::filesystem::create_directories(com_dir_);
  }
  {
    // open_pty expects mutex_ to be held, so it is taken even though the thread does not exist
    // yet.
    std::lock_guard lock(mutex_);
    open_pty();
  }
  thread_ = std::thread([this] { run(); });
}

// stopping_ is set under the lock so the thread's wait predicate cannot miss it, and close_pty
// runs only after join, so the thread never writes to a closed descriptor.
ScaleSimulator::~ScaleSimulator() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  std::lock_guard lock(mutex_);
  close_pty();
  std::error_code ec;
  // The error_code overloads keep the destructor from throwing; the link is removed even from a
  // folder the simulator does not own, but only an owned folder is removed as a whole.
  std::filesystem::remove(com_dir_ / options_.port_name, ec);
  if (owns_com_dir_) std::filesystem::remove_all(com_dir_, ec);
}

void ScaleSimulator::open_pty() {
  int master = -1;
  int slave = -1;
  char name[PATH_MAX] = {};
  // openpty writes the slave's path into name, hence the PATH_MAX buffer.
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "openpty");
  }
  // Raw on both sides: no echo of what the port writes, no CR/LF translation.
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // The master was made non-blocking above, so writes in send_locked and reads in take_written
  // return at once while mutex_ is held; close-on-exec keeps exec'd child processes from
  // inheriting either end.
  master_fd_ = master;
  // Keeping the slave open keeps the PTY alive across the port's own opens
  // and closes, and lets the simulator read back the settings applied to it.
  slave_fd_ = slave;
  slave_path_ = name;
  const auto link = com_dir_ / options_.port_name;
  std::error_code ec;
  // A stale link, such as one left by unplug(false) before replug, would make create_symlink
  // throw, so it is removed first.
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(slave_path_, link);
}

// Negative descriptors are how every other member recognises the unplugged state.
void ScaleSimulator::close_pty() {
  if (master_fd_ >= 0) ::close(master_fd_);
  if (slave_fd_ >= 0) ::close(slave_fd_);
  master_fd_ = -1;
  slave_fd_ = -1;
  slave_path_.clear();
}

std::string ScaleSimulator::slave_path() const {
  std::lock_guard lock(mutex_);
  return slave_path_;
}

void ScaleSimulator::export_com_dir() const {
  ::setenv("ZELTO_COM_DIR", com_dir_.c_str(), 1);
}

// No notify is sent; the frame thread reads the new weight when it builds its next frame.
void ScaleSimulator::set_weight(double weight, bool stable) {
  std::lock_guard lock(mutex_);
  options_.weight = weight;
  options_.stable = stable;
}

// The frame already scheduled keeps its time; the new period applies from the frame after it.
void ScaleSimulator::set_rate(double rate_hz) {
  {
    std::lock_guard lock(mutex_);
    options_.rate_hz = rate_hz;
  }
  changed_.notify_all();
}

// Replaces the whole list, so Raw then repeats this single frame.
void ScaleSimulator::set_raw_frame(std::string bytes) {
  std::lock_guard lock(mutex_);
  raw_frames_ = {std::move(bytes)};
}

void ScaleSimulator::set_raw_frames(std::vector<std::string> frames) {
  std::lock_guard lock(mutex_);
  raw_frames_ = std::move(frames);
}

void ScaleSimulator::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

std::uint64_t ScaleSimulator::frames_sent() const {
  std::lock_guard lock(mutex_);
  return frames_sent_;
}

// Woken by the notify after each frame and after take_written; the predicate guards against
// spurious wake-ups.
bool ScaleSimulator::wait_for_frames(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return frames_sent_ >= count; });
}

// must_deliver is true and uart is bypassed, so the bytes wait for room instead of being dropped
// and are never garbled.
void ScaleSimulator::write_raw(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  send_locked(bytes, true);
}

// FIONREAD on the slave counts bytes the master wrote that the port has not read yet; the lock is
// released between the 2 ms polls so the frame thread keeps running.
bool ScaleSimulator::wait_until_queued(std::size_t bytes, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      int queued = 0;
      if (slave_fd_ >= 0 && ::ioctl(slave_fd_, FIONREAD, &queued) == 0 && queued >= 0 &&
          static_cast<std::size_t>(queued) >= bytes) {
        return true;
      }
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Uses the same generator state as uart, so the junk produced depends on every garbled byte sent
// before it.
void ScaleSimulator::send_garbage(std::size_t count) {
  std::lock_guard lock(mutex_);
  std::string junk(count, '\0');
  for (char& c : junk) {
    // A linear congruential step modulo 2^32 through unsigned wrap-around; the top 7 bits with bit
    // 7 set give bytes 0x80-0xFF, never LF or CR.
    noise_state_ = noise_state_ * 1664525u + 1013904223u;
    c = static_cast<char>(0x80 | ((noise_state_ >> 24) & 0x7F));
  }
  send_locked(junk, true);
}

// Registration order breaks ties in take_written; a request registered twice is answered once per
// occurrence, with the first response.
void ScaleSimulator::respond(std::string request, std::string response) {
  std::lock_guard lock(mutex_);
  responses_.emplace_back(std::move(request), std::move(response));
}

std::string ScaleSimulator::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::optional<SensedLineSettings> ScaleSimulator::sensed_settings() const {
  std::lock_guard lock(mutex_);
  if (slave_fd_ < 0) return std::nullopt;
  termios t{};
  if (::tcgetattr(slave_fd_, &t) != 0) return std::nullopt;
  SensedLineSettings s;
  // Only the output speed is read, and it is mapped through kSpeeds.
  s.baud_rate = rate_of(::cfgetospeed(&t));
  s.two_stop_bits = (t.c_cflag & CSTOPB) != 0;
  s.odd_parity = (t.c_cflag & PARODD) != 0;
  return s;
}

// sensed_settings locks mutex_ itself, so it is called before the lock is taken here; locking the
// non-recursive mutex twice would deadlock.
bool ScaleSimulator::settings_match() const {
  const auto sensed = sensed_settings();
  std::lock_guard lock(mutex_);
  return sensed && sensed->baud_rate == options_.baud_rate &&
         sensed->two_stop_bits == options_.two_stop_bits && sensed->odd_parity == options_.odd_parity;
}

// With remove_link false the link is left pointing at a device that no longer exists until replug.
void ScaleSimulator::unplug(bool remove_link) {
  std::lock_guard lock(mutex_);
  close_pty();
  if (remove_link) {
    std::error_code ec;
    std::filesystem::remove(com_dir_ / options_.port_name, ec);
  }
}

// close_pty runs first because replug may come without an unplug; the new pair has a new slave
// path, and open_pty points the link at it.
void ScaleSimulator::replug() {
  std::lock_guard lock(mutex_);
  close_pty();
  open_pty();
}

// Raw frames cycle by frames_sent_: with three frames and 4 already sent, the next is
// raw_frames_[1]; an empty list yields an empty frame.
std::string ScaleSimulator::current_frame() const {
  if (options_.format == FrameFormat::Raw) {
    return raw_frames_.empty() ? std::string{} : raw_frames_[frames_sent_ % raw_frames_.size()];
  }
  return make_frame(options_.format, options_.weight, options_.stable, options_.unit);
}

// Garbles every byte except LF unless the slave's speed, stop bits and odd-parity flag all equal
// the scale's own; the length never changes.
std::string ScaleSimulator::uart(std::string bytes) {
  if (!options_.check_line_settings || slave_fd_ < 0) return bytes;
  termios t{};
  if (::tcgetattr(slave_fd_, &t) == 0 && rate_of(::cfgetospeed(&t)) == options_.baud_rate &&
      ((t.c_cflag & CSTOPB) != 0) == options_.two_stop_bits &&
      ((t.c_cflag & PARODD) != 0) == options_.odd_parity) {
    return bytes;
  }
  // A receiver at the wrong speed or framing sees noise; keeping the LFs keeps
  // the noise in lines, as a line reader would see it.
  for (char& c : bytes) {
    if (c == '\n') continue;
    noise_state_ = noise_state_ * 1664525u + 1013904223u;
    c = static_cast<char>(0x80 | ((noise_state_ >> 24) & 0x7F));
  }
  return bytes;
}

// Writes until every byte is out; once the PTY is closed, whatever remains is dropped.
void ScaleSimulator::send_locked(std::string_view bytes, bool must_deliver) {
  while (!bytes.empty() && master_fd_ >= 0) {
    const ssize_t n = ::write(master_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Any error other than EINTR or EAGAIN drops the remaining bytes.
    if (n < 0 && errno != EAGAIN) return;
    // The PTY is full: a stream frame is lost (as in a UART overrun); bytes
    // that must arrive wait a bounded while for the reader.
    if (!must_deliver) return;
    pollfd p{master_fd_, POLLOUT, 0};
    // On a time-out or poll failure the rest is dropped; when POLLOUT is reported the loop retries
    // the write.
    if (::poll(&p, 1, kDeliverWaitMs) <= 0) return;
  }
}

// Drains what the port has written into received_, then answers the registered requests that are
// not yet answered.
void ScaleSimulator::take_written() {
  if (master_fd_ < 0) return;
  bool got = false;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(master_fd_, buffer, sizeof buffer);
    // On the non-blocking master, 0 or -1 (EAGAIN once nothing is left) ends the drain.
    if (n <= 0) break;
    received_.append(buffer, static_cast<std::size_t>(n));
    got = true;
  }
  if (!got) return;
  // Answer each request once per occurrence, in the order the bytes came.
  for (;;) {
    // Finds the earliest occurrence of any request at or after answered_upto_; on a tie the
    // earlier registration wins.
    std::size_t best = std::string::npos;
    const std::pair<std::string, std::string>* match = nullptr;
    for (const auto& r : responses_) {
      const std::size_t at = received_.find(r.first, answered_upto_);
      if (at != std::string::npos && (best == std::string::npos || at < best)) {
        best = at;
        match = &r;
      }
    }
    if (match == nullptr) break;
    // The search resumes past the answered request: with requests P and Q and received QP, Q is
    // answered first, then P; an occurrence that overlaps one already answered is never answered.
    answered_upto_ = best + match->first.size();
    send_locked(uart(match->second), true);
  }
  changed_.notify_all();
}

// Holds mutex_ except inside wait_until, so every member that takes the lock is kept out while the
// thread works.
void ScaleSimulator::run() {
  std::unique_lock lock(mutex_);
  auto next_frame = Clock::now();
  while (!stopping_) {
    take_written();
    const auto now = Clock::now();
    const bool streaming = options_.rate_hz > 0 && !silent_ && master_fd_ >= 0;
    if (streaming && now >= next_frame) {
      // A full PTY drops this frame, yet frames_sent_ still counts it.
      send_locked(uart(current_frame()), false);
      ++frames_sent_;
      changed_.notify_all();
      // The period is 1/rate_hz as a Clock duration; at 50 Hz that is 20 ms.
      const auto period =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.rate_hz));
      // Advancing from the scheduled time rather than from now keeps the average rate despite
      // wake-up jitter.
      next_frame += period;
      // After a pause (silence, unplug, a slow machine) start afresh rather
      // than catching up with a burst.
      if (next_frame < now) next_frame = now + period;
    } else if (!streaming) {
      // While not streaming, the schedule follows the clock, so the first frame after silence or a
      // replug goes out at once.
      next_frame = now;
    }
    // The sleep never exceeds kTick, so bytes the port writes are read and answered within about
    // 10 ms even when no frame is due.
    const auto wake = streaming ? std::min(next_frame, now + kTick) : now + kTick;
    // Only stopping_ ends the wait early; other notifies on changed_ just resume the wait until
    // wake.
    changed_.wait_until(lock, wake, [&] { return stopping_; });
  }
}

}  // namespace test_support
