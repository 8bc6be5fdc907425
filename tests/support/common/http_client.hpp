// A small HTTP/1.x client over loopback for tests: raw request text in, parsed replies out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

/// One parsed reply head, with its body when it has been read.
struct HttpReply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The first header of this name (case-insensitive).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> header_names() const;
};

/// One TCP connection to 127.0.0.1. Every wait is bounded by `timeout` (generous by
/// default, so a broken server fails the test instead of hanging it).
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] bool connected() const;
  /// Sends raw bytes; false on a write error.
  bool send(std::string_view bytes);
  /// Reads a reply head and then its body: Content-Length bytes, nothing for 1xx, 204,
  /// 304 and HEAD replies (`head_request`), and up to the close otherwise.
  [[nodiscard]] std::optional<HttpReply> read_reply(bool head_request = false);
  /// Reads a reply head only (an upgrade, or a "100 Continue").
  [[nodiscard]] std::optional<HttpReply> read_head();
  /// Reads until `marker` has arrived; returns everything up to and including it, or
  /// none at close or time-out.
  [[nodiscard]] std::optional<std::string> read_until(std::string_view marker);
  /// True once the server has closed the connection (everything before is discarded).
  [[nodiscard]] bool wait_closed();
  /// Closes our side.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Opens a connection, sends `raw` and reads one reply.
[[nodiscard]] std::optional<HttpReply> http_exchange(std::uint16_t port, std::string_view raw);

}  // namespace test_support
