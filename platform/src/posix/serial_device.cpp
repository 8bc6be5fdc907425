// Linux: serial devices through the COM map folder, termios in raw mode, poll for time-outs.
#include "platform/serial_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <type_traits>

#include "platform/environment.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "posix/unique_fd.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

support::Error timeout_error() {
  return support::Error::time_out("The read timed out without data");
}

struct BaudEntry {
  std::uint32_t rate;
  speed_t code;
};

// The rates termios can express on Linux; others are refused with EINVAL.
constexpr BaudEntry kBaudTable[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

support::Status apply_baud(termios& t, std::uint32_t baud_rate) {
  for (const auto& entry : kBaudTable) {
    if (entry.rate == baud_rate) {
      cfsetispeed(&t, entry.code);
      cfsetospeed(&t, entry.code);
      return support::Ok{};
    }
  }
  // EINVAL with the rate named: strerror's "Invalid argument" alone would not
  // say which setting the device refused.
  return support::Error{std::make_error_code(std::errc::invalid_argument),
                        "Unsupported baud rate " + std::to_string(baud_rate), false};
}

void apply_data_bits(termios& t, std::uint8_t data_bits) {
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  switch (data_bits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    default:
      t.c_cflag |= CS8;
      break;
  }
}

void apply_parity(termios& t, SerialParity parity) {
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
  if (parity == SerialParity::Odd) t.c_cflag |= PARENB | PARODD;
  if (parity == SerialParity::Even) t.c_cflag |= PARENB;
}

void apply_stop_bits(termios& t, SerialStopBits stop_bits) {
  if (stop_bits == SerialStopBits::Two) {
    t.c_cflag |= CSTOPB;
  } else {
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  }
}

// Time-outs are unsigned 32-bit milliseconds everywhere above this layer;
// clamping keeps the deadline arithmetic far from overflow.
std::chrono::milliseconds clamp_timeout(std::chrono::milliseconds timeout) {
  return std::chrono::milliseconds(detail::saturating_ms(timeout, UINT32_MAX));
}

int poll_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(detail::saturating_ms(left, INT_MAX));
}

}  // namespace

struct SerialDevice::Impl {
  detail::UniqueFd fd;
  std::chrono::milliseconds timeout{0};
};

namespace {

// Reads the attributes, lets `change` edit them and writes them back. A
// change that can refuse (an unknown baud rate) returns a status.
template <class Change>
support::Status change_attributes(int fd, Change change) {
  if (fd < 0) return device_not_open_error();
  termios t{};
  if (tcgetattr(fd, &t) != 0) return last_os_error();
  if constexpr (std::is_void_v<std::invoke_result_t<Change&, termios&>>) {
    change(t);
  } else if (support::Status s = change(t); !s) {
    return s;
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) return last_os_error();
  return support::Ok{};
}

}  // namespace

// The handle's owner in Impl closes it, also when a move-assignment replaces an open device.
support::Error device_not_open_error() {
  return os_error(EBADF);
}

SerialDevice::SerialDevice() : impl_(std::make_unique<Impl>()) {}
SerialDevice::~SerialDevice() = default;
SerialDevice::SerialDevice(SerialDevice&&) noexcept = default;
SerialDevice& SerialDevice::operator=(SerialDevice&&) noexcept = default;

bool is_port_in_use(const support::Error& error) {
  // The advisory lock of another opener gives EBUSY; a device node that this
  // user may not open is reported the same way as on Windows, where a port
  // held by another process answers "access denied".
  if (error.code.category() != std::generic_category()) return false;
  return error.code.value() == EBUSY || error.code.value() == EACCES;
}

support::Result<SerialDevice> SerialDevice::open(std::string_view name, const SerialLineSettings& settings,
                                                 std::chrono::milliseconds read_timeout) {
  if (!is_plain_device_name(name)) {
    return support::Error{std::make_error_code(std::errc::invalid_argument), "Invalid port name", false};
  }
  // Only entries of the COM map folder are ports; the name was checked above,
  // so it cannot climb out of the folder.
  const std::string path = path_utf8(com_map_dir() / utf8_path(name));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_os_error();
  if (!S_ISCHR(st.st_mode)) return os_error(ENODEV);

  detail::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return last_os_error();
  // The entry may have been swapped between stat and open.
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  if (!S_ISCHR(st.st_mode)) return os_error(ENODEV);
  // A COM port is exclusive on Windows; an advisory lock gives the same answer
  // to a second opener here (also to root, which TIOCEXCL would let through).
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    return os_error(error == EWOULDBLOCK ? EBUSY : error);
  }

  termios t{};
  if (tcgetattr(fd.get(), &t) != 0) return last_os_error();
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads never block in the driver: poll waits for the time-out.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (support::Status s = apply_baud(t, settings.baud_rate); !s) return s.error();
  apply_data_bits(t, settings.data_bits);
  apply_parity(t, settings.parity);
  apply_stop_bits(t, settings.stop_bits);
  if (tcsetattr(fd.get(), TCSANOW, &t) != 0) return last_os_error();

  SerialDevice device;
  device.impl_->fd = std::move(fd);
  device.impl_->timeout = clamp_timeout(read_timeout);
  return device;
}

bool SerialDevice::is_open() const {
  return impl_ && impl_->fd.valid();
}

support::Status SerialDevice::set_baud_rate(std::uint32_t baud_rate) {
  return change_attributes(is_open() ? impl_->fd.get() : -1,
                           [&](termios& t) { return apply_baud(t, baud_rate); });
}

support::Status SerialDevice::set_data_bits(std::uint8_t data_bits) {
  return change_attributes(is_open() ? impl_->fd.get() : -1,
                           [&](termios& t) { apply_data_bits(t, data_bits); });
}

support::Status SerialDevice::set_parity(SerialParity parity) {
  return change_attributes(is_open() ? impl_->fd.get() : -1, [&](termios& t) { apply_parity(t, parity); });
}

support::Status SerialDevice::set_stop_bits(SerialStopBits stop_bits) {
  return change_attributes(is_open() ? impl_->fd.get() : -1,
                           [&](termios& t) { apply_stop_bits(t, stop_bits); });
}

support::Status SerialDevice::set_read_timeout(std::chrono::milliseconds timeout) {
  if (!is_open()) return device_not_open_error();
  impl_->timeout = clamp_timeout(timeout);
  return support::Ok{};
}

support::Result<std::size_t> SerialDevice::read(std::span<std::uint8_t> buffer) {
  if (!is_open()) return device_not_open_error();
  const auto deadline = Clock::now() + impl_->timeout;
  for (;;) {
    pollfd p{impl_->fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (ready == 0) return timeout_error();
    const ssize_t n = ::read(impl_->fd.get(), buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // A hung-up tty (the USB adapter or the PTY master went away) polls as
      // readable and reads end-of-file for ever; that is a device error.
      if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return os_error(EIO);
      return std::size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return last_os_error();
    // Another reader took the bytes first; wait again for what is left.
    if (Clock::now() >= deadline) return timeout_error();
  }
}

support::Result<std::size_t> SerialDevice::bytes_available() {
  if (!is_open()) return device_not_open_error();
  int count = 0;
  if (::ioctl(impl_->fd.get(), FIONREAD, &count) != 0) return last_os_error();
  return static_cast<std::size_t>(count < 0 ? 0 : count);
}

support::Result<std::size_t> SerialDevice::write(std::span<const std::uint8_t> bytes) {
  if (!is_open()) return device_not_open_error();
  for (;;) {
    const ssize_t n = ::write(impl_->fd.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return last_os_error();
    // The output queue is full: wait a bounded while for room, as a blocking
    // write with a write time-out would.
    pollfd p{impl_->fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready == 0) return os_error(ETIMEDOUT);
    if (ready < 0 && errno != EINTR) return last_os_error();
  }
}

support::Status SerialDevice::purge() {
  if (!is_open()) return device_not_open_error();
  if (tcflush(impl_->fd.get(), TCIOFLUSH) != 0) return last_os_error();
  return support::Ok{};
}

support::Status SerialDevice::set_dtr(bool high) {
  if (!is_open()) return device_not_open_error();
  int bits = TIOCM_DTR;
  if (::ioctl(impl_->fd.get(), high ? TIOCMBIS : TIOCMBIC, &bits) != 0) return last_os_error();
  return support::Ok{};
}

void SerialDevice::close() {
  if (impl_) impl_->fd.reset();
}

}  // namespace platform
