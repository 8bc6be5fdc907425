// A simulated weighing scale on a pseudo-terminal, linked into a COM map folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "scale_frames.hpp"

namespace test_support {

/// The line settings that can be read back from a PTY. Linux PTYs force 8 data
/// bits and clear the parity-enable flag, so data bits and even parity cannot
/// be seen; the odd-parity flag and the stop bits survive.
struct SensedLineSettings {
  std::uint32_t baud_rate = 0;  ///< 0 when the speed code is unknown
  bool two_stop_bits = false;
  bool odd_parity = false;
};

/// A scale on the master side of a PTY pair. The slave is linked as
/// `<com_dir>/<port_name>` (e.g. COM3), so code that resolves ports through the
/// COM map folder (`ZELTO_COM_DIR`) opens it like a real COM port.
///
/// Like a real UART at a fixed speed, the scale "sends cleanly" only while the
/// settings the opener applied to the port match its own (baud rate, stop bits,
/// odd parity — what a PTY lets it sense); otherwise every frame arrives as
/// garbage of the same length: bytes 0x80-0xFF, with each LF kept, so line
/// readers see lines that parse as nothing.
///
/// A thread of its own sends `format` frames at `rate_hz`, and answers bytes
/// written to the port: when the written bytes contain a registered request,
/// the response is sent (through the same UART model).
/// Thread safety: every public member may be called from any thread.
class ScaleSimulator {
 public:
  struct Options {
    std::string port_name = "COM3";
    /// The COM map folder to link into; empty: a fresh temporary folder owned
    /// (and removed) by the simulator.
    std::filesystem::path com_dir;
    FrameFormat format = FrameFormat::Cas;
    double weight = 0.0;
    bool stable = true;
    std::string unit = "kg";
    /// Frames per second; 0 sends nothing on its own.
    double rate_hz = 10.0;
    /// The scale's own line settings.
    std::uint32_t baud_rate = 9600;
    bool two_stop_bits = false;
    bool odd_parity = false;
    /// When false every frame is sent cleanly whatever the port settings.
    bool check_line_settings = true;
  };

  explicit ScaleSimulator(Options options);
  /// Stops the thread, closes the PTY and removes the link (and a folder it created).
  ~ScaleSimulator();
  ScaleSimulator(const ScaleSimulator&) = delete;
  ScaleSimulator& operator=(const ScaleSimulator&) = delete;

  [[nodiscard]] const std::filesystem::path& com_dir() const { return com_dir_; }
  [[nodiscard]] const std::string& port_name() const { return options_.port_name; }
  /// The PTY slave device, e.g. /dev/pts/7 (empty while unplugged).
  [[nodiscard]] std::string slave_path() const;
  /// Sets ZELTO_COM_DIR of this process to `com_dir()`.
  void export_com_dir() const;

  // The stream.
  void set_weight(double weight, bool stable = true);
  void set_rate(double rate_hz);
  /// The frame sent in the Raw format.
  void set_raw_frame(std::string bytes);
  /// The frames sent in the Raw format, one after the other, over and over.
  void set_raw_frames(std::vector<std::string> frames);
  /// A silent scale sends no frames (commands are still answered).
  void set_silent(bool silent);
  /// Frames sent (clean or garbled) since the start.
  [[nodiscard]] std::uint64_t frames_sent() const;
  /// Waits until at least `count` frames were sent; false at the time-out.
  [[nodiscard]] bool wait_for_frames(std::uint64_t count, std::chrono::milliseconds timeout) const;

  // One-off output, sent now.
  /// Exactly these bytes, never garbled (partial lines, odd bytes, exact test input).
  void write_raw(std::string_view bytes);
  /// Waits until the port's input queue holds at least `bytes` bytes (at most
  /// about 4 KB can queue); false at the time-out. Lets a test be sure that
  /// what it wrote is there before the port reads.
  [[nodiscard]] bool wait_until_queued(std::size_t bytes, std::chrono::milliseconds timeout) const;
  /// `count` bytes of garbage (0x80-0xFF, no terminators).
  void send_garbage(std::size_t count);

  // Commands.
  /// When the bytes written to the port contain `request`, send `response`.
  void respond(std::string request, std::string response);
  /// Every byte written to the port so far.
  [[nodiscard]] std::string received() const;

  // Line settings.
  /// What the opener set on the port; nothing while unplugged.
  [[nodiscard]] std::optional<SensedLineSettings> sensed_settings() const;
  /// True when the sensed settings match the scale's own.
  [[nodiscard]] bool settings_match() const;

  // Unplugging.
  /// Closes the PTY: an open port then fails its reads with EIO. With
  /// `remove_link` the COM map entry goes too, as when a USB adapter is pulled.
  void unplug(bool remove_link = true);
  /// A new PTY linked under the same name.
  void replug();

 private:
  void open_pty();   // under mutex_
  void close_pty();  // under mutex_
  void run();
  [[nodiscard]] std::string current_frame() const;              // under mutex_
  [[nodiscard]] std::string uart(std::string bytes);            // under mutex_
  void send_locked(std::string_view bytes, bool must_deliver);  // under mutex_
  void take_written();                                          // under mutex_

  Options options_;
  std::filesystem::path com_dir_;
  bool owns_com_dir_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int master_fd_ = -1;
  int slave_fd_ = -1;
  std::string slave_path_;
  bool silent_ = false;
  std::vector<std::string> raw_frames_;
  std::string received_;
  std::size_t answered_upto_ = 0;
  std::vector<std::pair<std::string, std::string>> responses_;
  std::uint64_t frames_sent_ = 0;
  std::uint32_t noise_state_ = 0x12345678u;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace test_support
