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

#include "support/result.hpp"

namespace api_server {

/// Ordered (name, value) header pairs, as sent or received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// One numeric socket address to listen on.
struct SocketAddress {
  std::string ip;  ///< numeric IPv4 or IPv6 text, without brackets
  std::uint16_t port = 0;
};

/// Resolves "host:port" ("127.0.0.1:8080", "[::1]:8080", "localhost:80") to socket addresses.
[[nodiscard]] support::Result<std::vector<SocketAddress>> resolve_socket_addresses(std::string_view address);

/// Bounds of the server's waits on clients and of what it keeps per connection.
struct HttpLimits {
  std::chrono::milliseconds head_timeout{30'000};   ///< idle keep-alive wait plus one whole request head
  std::chrono::milliseconds body_timeout{5'000};    ///< one whole body, read before the request is queued
  std::chrono::milliseconds write_timeout{30'000};  ///< one reply or stream write
  /// Beyond it the connection that has made no progress for the longest time (idle, or
  /// stalled in a head or a body) is closed for a newcomer.
  std::size_t max_connections = 128;
  std::size_t max_body =
      65'536;  ///< body bytes kept per request; up to 1 MiB more is skipped, a longer rest closes
  std::size_t stream_send_buffer = 16 * 1024;  ///< socket send buffer of an upgraded connection
};

namespace detail {
struct Connection;
struct ServerState;
}  // namespace detail

/// The raw connection of an upgraded request: bytes written go straight to the client.
/// Thread safety: one thread at a time, any thread; the server's event loop does the writing.
class ConnectionWriter {
 public:
  explicit ConnectionWriter(std::shared_ptr<detail::Connection> connection);
  ~ConnectionWriter();
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  /// Writes all bytes and waits until they are sent. Fails once the client has closed its
  /// side, the write does not finish within the write time-out (a client that stopped
  /// reading), or the server closes, which ends a waiting write at once.
  [[nodiscard]] support::Result<std::size_t> write(std::string_view bytes);
  /// Writes are unbuffered; this only reports a connection already known dead.
  [[nodiscard]] support::Result<bool> flush();

 private:
  std::shared_ptr<detail::Connection> connection_;
  bool failed_ = false;
};

/// What a body read returns: the bytes read, and the error that ended it early, if any.
struct BodyRead {
  std::string bytes;
  std::optional<support::Error> error;
};

/// One received request, its body already read (up to the body limit). Move-only; answer it
/// once with `respond` or `upgrade`. A request dropped without an answer is answered 500 so
/// its connection does not wait forever.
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

  /// The body up to `max_bytes`; a second call goes on where the first stopped. The server
  /// has read it before queueing the request (after a "100 Continue" where the client asked
  /// for one), so this never waits on the client. `error` tells why a body ended early.
  [[nodiscard]] BodyRead read_body(std::size_t max_bytes);

  /// Answers the request. The first Content-Type among `headers` takes the place of the
  /// default "text/plain; charset=UTF-8" at the head of the list; the server adds Server,
  /// Date, Content-Length and Connection. Pairs with line breaks or a bad name are left out.
  /// The reply is written by the server's event loop, so this never blocks on the client.
  void respond(std::uint16_t status, const HttpHeaders& headers, std::string body);

  /// Sends a reply head with `Upgrade: <protocol>` and `Connection: upgrade`, without a
  /// length, and hands over the raw connection. Errors while sending the head show up
  /// at the writer's first write. The connection gets the small stream send buffer.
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
  std::string body_;  ///< what the server read of the body
  std::size_t body_taken_ = 0;
  std::optional<support::Error> body_error_;
  bool keep_alive_ = false;  ///< the client allows another request and its body is used up
  bool head_only_ = false;   ///< HEAD: the reply carries no body
};

/// An HTTP/1.0 and 1.1 server with keep-alive: one event-loop thread serves every
/// connection (heads, "100 Continue", bodies, replies, stream writes) and queues complete
/// requests, bodies read, for the one thread that calls `receive`; each connection reads its
/// next request only after the previous one has been answered. Closing or dropping the server closes every
/// connection, upgraded ones included; an upgraded connection also closes when its writer is released. Thread
/// safety: `receive` from one thread; `wake` and `close` from any thread.
class HttpServer {
 public:
  /// Binds and listens on every address; fails with the OS's error text.
  [[nodiscard]] static support::Result<std::shared_ptr<HttpServer>> create(
      const std::vector<SocketAddress>& addresses, const HttpLimits& limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// The next request, or none after `timeout` or a `wake`. Fails once the server is closed.
  [[nodiscard]] support::Result<std::optional<HttpRequest>> receive(std::chrono::milliseconds timeout);
  /// Makes a waiting `receive` (or the next one) return none at once.
  void wake();
  /// Stops accepting, closes every connection (ending waiting stream writes) and joins the
  /// event loop; idempotent.
  void close();
  /// The bound addresses (with the actual port when port 0 was asked for).
  [[nodiscard]] std::vector<SocketAddress> local_addresses() const;

 private:
  explicit HttpServer(std::unique_ptr<detail::ServerState> state);
  std::unique_ptr<detail::ServerState> state_;
};

}  // namespace api_server
