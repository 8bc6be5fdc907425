// Windows: COM ports through \\.\COMn, the DCB for line settings and COMMTIMEOUTS for read time-outs.
#include "platform/serial_device.hpp"

#include <windows.h>

#include <string>

#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "win32/unique_handles.hpp"

namespace platform {

namespace {

support::Error win32_error(DWORD code) {
  return os_error(static_cast<int>(code));
}

support::Error timeout_error() {
  return support::Error{std::error_code(WAIT_TIMEOUT, std::system_category()),
                        "The read timed out without data", true};
}

BYTE data_bits_value(std::uint8_t data_bits) {
  return detail::line_data_bits(data_bits);
}

BYTE stop_bits_value(detail::DcbStopBits stop_bits) {
  return static_cast<BYTE>(stop_bits);
}

detail::DcbStopBits dcb_stop_bits_of(const DCB& dcb) {
  switch (dcb.StopBits) {
    case ONE5STOPBITS:
      return detail::DcbStopBits::OneAndHalf;
    case TWOSTOPBITS:
      return detail::DcbStopBits::Two;
    default:
      return detail::DcbStopBits::One;
  }
}

BYTE parity_value(SerialParity parity) {
  switch (parity) {
    case SerialParity::Odd:
      return ODDPARITY;
    case SerialParity::Even:
      return EVENPARITY;
    case SerialParity::None:
      break;
  }
  return NOPARITY;
}

// Read time-outs: interval and total multiplier MAXDWORD with a constant
// between 1 and MAXDWORD-1 make ReadFile return as soon as a byte is there, or
// with nothing after the constant. All-zero time-outs would block for ever; a
// zero time-out is "return at once" (interval MAXDWORD, the others zero).
COMMTIMEOUTS timeouts_for(std::chrono::milliseconds timeout) {
  COMMTIMEOUTS t{};
  const auto ms = static_cast<DWORD>(detail::saturating_ms(timeout, MAXDWORD - 1));
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = ms == 0 ? 0 : MAXDWORD;
  t.ReadTotalTimeoutConstant = ms;
  // Writes are bounded too: with flow control off they finish at line speed.
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = 2000;
  return t;
}

}  // namespace

struct SerialDevice::Impl {
  detail::UniqueKernelHandle handle;
};

namespace {

// Reads the DCB, lets `change` edit it and writes it back.
template <class Change>
support::Status change_dcb(HANDLE handle, Change change) {
  if (handle == INVALID_HANDLE_VALUE) return device_not_open_error();
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!GetCommState(handle, &dcb)) return last_os_error();
  change(dcb);
  if (!SetCommState(handle, &dcb)) return last_os_error();
  return support::Ok{};
}

}  // namespace

// The handle's owner in Impl closes it, also when a move-assignment replaces an open device.
support::Error device_not_open_error() {
  return win32_error(ERROR_INVALID_HANDLE);
}

SerialDevice::SerialDevice() : impl_(std::make_unique<Impl>()) {}
SerialDevice::~SerialDevice() = default;
SerialDevice::SerialDevice(SerialDevice&&) noexcept = default;
SerialDevice& SerialDevice::operator=(SerialDevice&&) noexcept = default;

bool is_port_in_use(const support::Error& error) {
  // A COM port is exclusive: a second CreateFile on it is refused with
  // "access denied" while another process (or another handle of ours) holds it.
  if (error.code.category() != std::system_category()) return false;
  const auto code = static_cast<DWORD>(error.code.value());
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_BUSY;
}

support::Result<SerialDevice> SerialDevice::open(std::string_view name, const SerialLineSettings& settings,
                                                 std::chrono::milliseconds read_timeout) {
  if (!is_plain_device_name(name)) return win32_error(ERROR_INVALID_NAME);
  // The \\.\ prefix is needed for COM10 and above and harmless below.
  const std::wstring path = L"\\\\.\\" + utf8_to_wide(name);
  detail::UniqueKernelHandle handle(
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!handle.valid()) return last_os_error();

  support::Status configured = change_dcb(handle.get(), [&](DCB& dcb) {
    dcb.BaudRate = settings.baud_rate;
    dcb.ByteSize = data_bits_value(settings.data_bits);
    dcb.Parity = parity_value(settings.parity);
    dcb.StopBits = stop_bits_value(detail::dcb_stop_bits(settings.data_bits, settings.stop_bits));
    dcb.fBinary = TRUE;
    dcb.fParity = settings.parity == SerialParity::None ? FALSE : TRUE;
    // No flow control of any kind. DTR keeps the driver's setting unless it
    // was a handshake line, which would be flow control.
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    // SetCommState refuses equal XON and XOFF characters even with software
    // flow control off, and some drivers report both as 0.
    if (dcb.XonChar == dcb.XoffChar) {
      dcb.XonChar = 0x11;
      dcb.XoffChar = 0x13;
    }
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) dcb.fDtrControl = DTR_CONTROL_ENABLE;
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE) {
      dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    // A line error must not stall every later read until ClearCommError.
    dcb.fAbortOnError = FALSE;
    dcb.fNull = FALSE;
  });
  if (!configured) return configured.error();
  COMMTIMEOUTS timeouts = timeouts_for(read_timeout);
  if (!SetCommTimeouts(handle.get(), &timeouts)) return last_os_error();

  SerialDevice device;
  device.impl_->handle = std::move(handle);
  return device;
}

bool SerialDevice::is_open() const {
  return impl_ && impl_->handle.valid();
}

support::Status SerialDevice::set_baud_rate(std::uint32_t baud_rate) {
  return change_dcb(is_open() ? impl_->handle.get() : INVALID_HANDLE_VALUE,
                    [&](DCB& dcb) { dcb.BaudRate = baud_rate; });
}

support::Status SerialDevice::set_data_bits(std::uint8_t data_bits) {
  return change_dcb(is_open() ? impl_->handle.get() : INVALID_HANDLE_VALUE, [&](DCB& dcb) {
    // SetCommState checks data and stop bits together: a long stop
    // changes form with the data bits so the pair stays one it takes.
    dcb.StopBits = stop_bits_value(detail::dcb_stop_bits_for_data_bits(data_bits, dcb_stop_bits_of(dcb)));
    dcb.ByteSize = data_bits_value(data_bits);
  });
}

support::Status SerialDevice::set_parity(SerialParity parity) {
  return change_dcb(is_open() ? impl_->handle.get() : INVALID_HANDLE_VALUE, [&](DCB& dcb) {
    dcb.Parity = parity_value(parity);
    dcb.fParity = parity == SerialParity::None ? FALSE : TRUE;
  });
}

support::Status SerialDevice::set_stop_bits(SerialStopBits stop_bits) {
  return change_dcb(is_open() ? impl_->handle.get() : INVALID_HANDLE_VALUE, [&](DCB& dcb) {
    dcb.StopBits = stop_bits_value(detail::dcb_stop_bits(dcb.ByteSize, stop_bits));
  });
}

support::Status SerialDevice::set_read_timeout(std::chrono::milliseconds timeout) {
  if (!is_open()) return device_not_open_error();
  COMMTIMEOUTS timeouts = timeouts_for(timeout);
  if (!SetCommTimeouts(impl_->handle.get(), &timeouts)) return last_os_error();
  return support::Ok{};
}

support::Result<std::size_t> SerialDevice::read(std::span<std::uint8_t> buffer) {
  if (!is_open()) return device_not_open_error();
  const DWORD wanted = buffer.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer.size());
  DWORD got = 0;
  if (!ReadFile(impl_->handle.get(), buffer.data(), wanted, &got, nullptr)) return last_os_error();
  // With the time-outs above, success with no bytes means the time-out passed.
  if (got == 0 && wanted > 0) return timeout_error();
  return static_cast<std::size_t>(got);
}

support::Result<std::size_t> SerialDevice::bytes_available() {
  if (!is_open()) return device_not_open_error();
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(impl_->handle.get(), &errors, &status)) return last_os_error();
  return static_cast<std::size_t>(status.cbInQue);
}

support::Result<std::size_t> SerialDevice::write(std::span<const std::uint8_t> bytes) {
  if (!is_open()) return device_not_open_error();
  const DWORD wanted = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (!WriteFile(impl_->handle.get(), bytes.data(), wanted, &written, nullptr)) return last_os_error();
  return static_cast<std::size_t>(written);
}

support::Status SerialDevice::purge() {
  if (!is_open()) return device_not_open_error();
  if (!PurgeComm(impl_->handle.get(), PURGE_RXCLEAR | PURGE_TXCLEAR)) return last_os_error();
  return support::Ok{};
}

support::Status SerialDevice::set_dtr(bool high) {
  if (!is_open()) return device_not_open_error();
  if (!EscapeCommFunction(impl_->handle.get(), high ? SETDTR : CLRDTR)) return last_os_error();
  return support::Ok{};
}

void SerialDevice::close() {
  if (impl_) impl_->handle.reset();
}

}  // namespace platform
