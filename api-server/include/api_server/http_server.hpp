// The loopback HTTP/1.x server under the API: accepts connections, parses requests and
// hands them one at a time to the request loop; no networking types leak out of here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serial_core/io_result.hpp"

namespace api_server {

/// Ordered (name, value) header pairs, as sent or received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// One numeric socket address to listen on.
struct SocketAddress {
  std::string ip;  ///< numeric IPv4 or IPv6 text, without brackets
  std::uint16_t port = 0;
};

/// Resolves "host:port" ("127.0.0.1:8080", "[::1]:8080", "localhost:80") to socket addresses.
[[nodiscard]] serial_core::IoResult<std::vector<SocketAddress>> resolve_socket_addresses(
    std::string_view address);

/// Bounds of the server's waits on clients and of what it keeps per connection.
struct HttpLimits {
  std::chrono::milliseconds head_timeout{30'000};   ///< idle keep-alive wait plus one whole request head
  std::chrono::milliseconds body_timeout{10'000};   ///< one body read
  std::chrono::milliseconds write_timeout{30'000};  ///< one reply or stream write
  std::size_t max_connections = 128;                ///< further connections are closed at once
};

namespace detail {
struct Connection;
struct ServerState;
}  // namespace detail

/// The raw connection of an upgraded request: bytes written go straight to the client.
/// Thread safety: one thread at a time.
class ConnectionWriter {
 public:
  explicit ConnectionWriter(std::shared_ptr<detail::Connection> connection);
  ~ConnectionWriter();
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  /// Writes all bytes. Fails once the client has closed its side or the write does not
  /// finish within the write time-out (a client that stopped reading).
  [[nodiscard]] serial_core::IoResult<std::size_t> write(std::string_view bytes);
  /// Writes are unbuffered; this only reports a connection already known dead.
  [[nodiscard]] serial_core::IoResult<bool> flush();

 private:
  std::shared_ptr<detail::Connection> connection_;
  bool failed_ = false;
};

/// What a body read returns: the bytes read, and the error that ended it early, if any.
struct BodyRead {
  std::string bytes;
  std::optional<serial_core::IoError> error;
};

/// One received request. Move-only; answer it once with `respond` or `upgrade`. A request
/// dropped without an answer is answered 500 so its connection does not wait forever.
/// Thread safety: may be moved to and used on any one thread.
class HttpRequest {
 public:
  HttpRequest(HttpRequest&&) noexcept;
  HttpRequest& operator=(HttpRequest&&) noexcept;
  ~HttpRequest();

  [[nodiscard]] const std::string& method() const { return method_; }
  /// The request target exactly as received, query string included.
  [[nodiscard]] const std::string& url() const { return url_; }
  /// 10 for HTTP/1.0, 11 for HTTP/1.1.
  [[nodiscard]] unsigned version() const { return version_; }
  [[nodiscard]] const HttpHeaders& headers() const { return headers_; }
  /// The first header of this name (case-insensitive), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;

  /// Reads the body up to `max_bytes` (the rest stays unread). A client that asked for
  /// "100-continue" gets that answer before the first read. Bounded by the body time-out.
  [[nodiscard]] BodyRead read_body(std::size_t max_bytes);

  /// Answers the request. The first Content-Type among `headers` takes the place of the
  /// default "text/plain; charset=UTF-8" at the head of the list; the server adds Server,
  /// Date, Content-Length and Connection. Pairs with line breaks or a bad name are left out.
  /// The reply is written by the connection's thread, so this never blocks on the client.
  void respond(std::uint16_t status, const HttpHeaders& headers, std::string body);

  /// Sends a reply head with `Upgrade: <protocol>` and `Connection: upgrade`, without a
  /// length, and hands over the raw connection. Errors while sending the head show up
  /// at the writer's first write.
  [[nodiscard]] std::unique_ptr<ConnectionWriter> upgrade(std::string_view protocol, std::uint16_t status,
                                                          const HttpHeaders& headers);

 private:
  friend struct detail::ServerState;
  HttpRequest() = default;

  std::shared_ptr<detail::Connection> connection_;
  std::string method_;
  std::string url_;
  unsigned version_ = 11;
  HttpHeaders headers_;
};

/// An HTTP/1.0 and 1.1 server with keep-alive: one accept thread, one thread per
/// connection; each connection reads its next request only after the previous one has
/// been answered. Dropping the server joins its threads and closes its connections;
/// an upgraded connection belongs to its writer and closes when the writer is released.
/// Thread safety: `receive` from one thread; `wake` and `close` from any thread.
class HttpServer {
 public:
  /// Binds and listens on every address; fails with the OS's error text.
  [[nodiscard]] static serial_core::IoResult<std::shared_ptr<HttpServer>> create(
      const std::vector<SocketAddress>& addresses, const HttpLimits& limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// The next request, or none after `timeout` or a `wake`. Fails once the server is closed.
  [[nodiscard]] serial_core::IoResult<std::optional<HttpRequest>> receive(std::chrono::milliseconds timeout);
  /// Makes a waiting `receive` (or the next one) return none at once.
  void wake();
  /// Stops accepting, closes the connections and joins the threads; idempotent.
  void close();
  /// The bound addresses (with the actual port when port 0 was asked for).
  [[nodiscard]] std::vector<SocketAddress> local_addresses() const;

 private:
  explicit HttpServer(std::unique_ptr<detail::ServerState> state);
  std::unique_ptr<detail::ServerState> state_;
};

}  // namespace api_server
