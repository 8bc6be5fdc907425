// The HTTP server on Boost.Beast: accept thread, one thread per connection, the request
// queue of the loop, body reads, replies and upgrades. The only file that sees Asio.
#include "api_server/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "http/http_head.hpp"
#include "platform/socket_options.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using serial_core::IoError;
using serial_core::IoResult;

namespace api_server {
namespace detail {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kDrainLimit = 1024 * 1024;  // unread body skipped to keep a connection alive

IoError io_error(const beast::error_code& ec) {
  const bool timed_out = ec == beast::error::timeout;
  return IoError{timed_out ? IoError::Kind::TimedOut : IoError::Kind::Other, ec.message()};
}

}  // namespace

/// One accepted connection. Its own io_context lets whichever thread owns the socket at
/// the moment (connection thread, the loop reading a body, a stream's writer) run
/// bounded operations on it; the hand-over between them goes through `mutex`.
struct Connection {
  enum class Answer { kWaiting, kReply, kUpgraded };

  explicit Connection(const HttpLimits& bounds) : limits(bounds) {}

  HttpLimits limits;
  asio::io_context ioc{1};
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;
  bool expect_continue = false;
  bool continue_sent = false;
  bool head_request = false;

  std::mutex mutex;
  std::condition_variable cv;
  Answer answer = Answer::kWaiting;
  std::string reply;
  bool reply_keeps_alive = false;
  bool stopping = false;
  std::atomic<bool> finished{false};

  void close_socket() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  /// Starts one asynchronous operation and runs this connection's context until it ends;
  /// the stream's expiry bounds it.
  template <class Start>
  beast::error_code run(std::chrono::steady_clock::duration timeout, Start start,
                        std::size_t* bytes = nullptr) {
    bool done = false;
    beast::error_code result;
    stream.expires_after(timeout);
    start([&](beast::error_code ec, std::size_t n) {
      done = true;
      result = ec;
      if (bytes != nullptr) *bytes = n;
    });
    ioc.restart();
    while (!done && ioc.run_one() > 0) {
    }
    if (!done) {
      // The context ran out of work without finishing, which cannot happen while an
      // operation is pending; close so the handler runs before the locals go away.
      close_socket();
      ioc.restart();
      while (!done && ioc.run_one() > 0) {
      }
      if (!done) result = asio::error::operation_aborted;
    }
    stream.expires_never();
    return result;
  }

  beast::error_code write_all(std::string_view bytes) {
    return run(limits.write_timeout,
               [&](auto handler) { asio::async_write(stream, asio::buffer(bytes), handler); });
  }

  /// Reads body bytes into `out` up to `max` more bytes; need_buffer is not an error.
  beast::error_code read_body_into(std::string& out, std::size_t max,
                                   std::chrono::steady_clock::time_point deadline) {
    std::array<char, 8192> chunk{};
    while (max > 0 && !parser->is_done()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return beast::error::timeout;
      const std::size_t want = std::min(chunk.size(), max);
      parser->get().body().data = chunk.data();
      parser->get().body().size = want;
      beast::error_code ec =
          run(left, [&](auto handler) { http::async_read(stream, buffer, *parser, handler); });
      const std::size_t got = want - parser->get().body().size;
      out.append(chunk.data(), got);
      max -= got;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return ec;
    }
    return {};
  }
};

/// The state behind an `HttpServer`.
struct ServerState {
  explicit ServerState(const HttpLimits& bounds) : limits(bounds) {}

  HttpLimits limits;
  asio::io_context accept_ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::list<tcp::acceptor> acceptors;
  std::vector<SocketAddress> bound;
  std::thread accept_thread;

  std::mutex mutex;  // queue, wake, closed
  std::condition_variable cv;
  std::deque<HttpRequest> queue;
  bool wake_pending = false;
  bool closed = false;

  std::mutex connections_mutex;
  std::list<std::pair<std::shared_ptr<Connection>, std::thread>> connections;
  bool accepting = true;

  void start_accept(tcp::acceptor& acceptor);
  void on_accepted(tcp::acceptor& acceptor, const std::shared_ptr<Connection>& conn, beast::error_code ec);
  void serve(const std::shared_ptr<Connection>& conn);
  bool serve_one(const std::shared_ptr<Connection>& self);
  void refuse(Connection& conn, std::uint16_t status);
  void close();
};

void ServerState::start_accept(tcp::acceptor& acceptor) {
  auto conn = std::make_shared<Connection>(limits);
  acceptor.async_accept(conn->stream.socket(),
                        [this, &acceptor, conn](beast::error_code ec) { on_accepted(acceptor, conn, ec); });
}

void ServerState::on_accepted(tcp::acceptor& acceptor, const std::shared_ptr<Connection>& conn,
                              beast::error_code ec) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning.
    auto timer = std::make_shared<asio::steady_timer>(accept_ioc, 100ms);
    timer->async_wait([this, &acceptor, timer](beast::error_code wait_ec) {
      if (!wait_ec) start_accept(acceptor);
    });
    return;
  }
  {
    std::lock_guard lock(connections_mutex);
    // Join the threads of connections that have ended, so the list stays as long as
    // the number of open connections.
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->first->finished.load()) {
        it->second.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    if (accepting && connections.size() < limits.max_connections) {
      try {
        std::thread thread([this, conn] { serve(conn); });
        connections.emplace_back(conn, std::move(thread));
      } catch (const std::exception&) {
        conn->close_socket();
      }
    } else {
      conn->close_socket();
    }
  }
  start_accept(acceptor);
}

void ServerState::serve(const std::shared_ptr<Connection>& conn) {
  bool upgraded = false;
  try {
    while (true) {
      if (!serve_one(conn)) break;
    }
    std::lock_guard lock(conn->mutex);
    upgraded = conn->answer == Connection::Answer::kUpgraded;
    // A request still waiting for its answer while the server stops keeps the socket:
    // the loop may be reading its body on this very context right now.
    if (!upgraded && !(conn->stopping && conn->answer == Connection::Answer::kWaiting)) conn->close_socket();
  } catch (...) {
    // A connection thread never takes the process down; the socket closes with its owner.
  }
  conn->finished.store(true);
}

void ServerState::refuse(Connection& conn, std::uint16_t status) {
  const std::string body(reason_phrase(status));
  ReplyHead head{status, nullptr, body.size(), ConnectionMode::kClose, {}};
  const std::string reply = format_reply_head(head, std::chrono::system_clock::now()) + body;
  (void)conn.write_all(reply);
}

/// Reads one request, queues it, waits for its answer and sends it. False: close.
bool ServerState::serve_one(const std::shared_ptr<Connection>& self) {
  Connection& conn = *self;
  conn.parser.emplace();
  conn.parser->header_limit(kHeaderLimit);
  conn.parser->body_limit(boost::none);  // the reader takes what it wants; the rest is skipped or dropped
  const beast::error_code ec = conn.run(conn.limits.head_timeout, [&](auto handler) {
    http::async_read_header(conn.stream, conn.buffer, *conn.parser, handler);
  });
  {
    std::lock_guard lock(conn.mutex);
    if (conn.stopping) return false;
  }
  if (ec == http::error::header_limit) {
    refuse(conn, 431);
    return false;
  }
  if (ec && ec.category() == http::make_error_code(http::error::bad_version).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    refuse(conn, 400);
    return false;
  }
  if (ec) return false;  // closed, reset or timed out between requests

  const auto& msg = conn.parser->get();
  HttpRequest request;
  request.method_ = std::string(msg.method_string());
  request.url_ = std::string(msg.target());
  request.version_ = msg.version();
  for (const auto& field : msg) {
    request.headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  conn.expect_continue = msg.version() >= 11 && request.header("Expect").has_value() &&
                         iequals(*request.header("Expect"), "100-continue");
  conn.continue_sent = false;
  conn.head_request = msg.method() == http::verb::head;

  request.connection_ = self;
  {
    std::lock_guard lock(conn.mutex);
    conn.answer = Connection::Answer::kWaiting;
  }
  {
    std::lock_guard lock(mutex);
    if (closed) return false;
    queue.push_back(std::move(request));
  }
  cv.notify_all();

  std::string reply;
  bool keep_alive = false;
  {
    std::unique_lock lock(conn.mutex);
    conn.cv.wait(lock, [&] { return conn.stopping || conn.answer != Connection::Answer::kWaiting; });
    if (conn.answer != Connection::Answer::kReply) return false;  // upgraded, or stopping unanswered
    reply = std::move(conn.reply);
    keep_alive = conn.reply_keeps_alive && !conn.stopping;
  }
  if (conn.write_all(reply)) return false;
  if (!keep_alive) return false;
  if (!conn.parser->is_done()) {
    // Skip what the loop left of the body so the next request starts at its head.
    std::string skipped;
    const auto deadline = std::chrono::steady_clock::now() + conn.limits.body_timeout;
    if (conn.read_body_into(skipped, kDrainLimit + 1, deadline) || !conn.parser->is_done()) return false;
  }
  return true;
}

void ServerState::close() {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
  }
  cv.notify_all();

  work.reset();
  accept_ioc.stop();
  if (accept_thread.joinable()) accept_thread.join();
  for (auto& acceptor : acceptors) {
    beast::error_code ignored;
    acceptor.close(ignored);
  }

  std::list<std::pair<std::shared_ptr<Connection>, std::thread>> all;
  {
    std::lock_guard lock(connections_mutex);
    accepting = false;
    all.swap(connections);
  }
  for (auto& [conn, thread] : all) {
    {
      std::lock_guard lock(conn->mutex);
      conn->stopping = true;
    }
    conn->cv.notify_all();
    // Whoever runs this connection's context next (its thread in a read, the loop in a
    // body read, a stream writer) closes the socket first, which ends a blocked read.
    Connection* raw = conn.get();
    asio::post(conn->ioc, [raw] { raw->close_socket(); });
  }
  for (auto& [conn, thread] : all) {
    if (thread.joinable()) thread.join();
  }

  std::deque<HttpRequest> unanswered;
  {
    std::lock_guard lock(mutex);
    unanswered.swap(queue);
  }
}

}  // namespace detail

// ---- resolve ----------------------------------------------------------------------------

IoResult<std::vector<SocketAddress>> resolve_socket_addresses(std::string_view address) {
  std::string_view host;
  std::string_view port_text;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return IoError{IoError::Kind::Other, "invalid socket address"};
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return IoError{IoError::Kind::Other, "invalid socket address"};
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  if (host.empty() || port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port_text)) > 65535) {
    return IoError{IoError::Kind::Other, "invalid socket address"};
  }
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  const auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
  if (ec) return IoError{IoError::Kind::Other, ec.message()};
  std::vector<SocketAddress> out;
  for (const auto& entry : results) {
    SocketAddress one{entry.endpoint().address().to_string(), entry.endpoint().port()};
    const bool seen = std::any_of(
        out.begin(), out.end(), [&](const SocketAddress& a) { return a.ip == one.ip && a.port == one.port; });
    if (!seen) out.push_back(std::move(one));
  }
  if (out.empty()) return IoError{IoError::Kind::Other, "address resolved to nothing"};
  return out;
}

// ---- HttpServer -------------------------------------------------------------------------

HttpServer::HttpServer(std::unique_ptr<detail::ServerState> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  close();
}

IoResult<std::shared_ptr<HttpServer>> HttpServer::create(const std::vector<SocketAddress>& addresses,
                                                         const HttpLimits& limits) {
  if (addresses.empty()) return IoError{IoError::Kind::Other, "no address to listen on"};
  auto state = std::make_unique<detail::ServerState>(limits);
  for (const auto& address : addresses) {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address.ip, ec);
    if (ec) return IoError{IoError::Kind::Other, ec.message()};
    const tcp::endpoint endpoint(ip, address.port);
    auto& acceptor = state->acceptors.emplace_back(state->accept_ioc);
    if (acceptor.open(endpoint.protocol(), ec); ec) return IoError{IoError::Kind::Other, ec.message()};
    if (platform::listen_reuses_address()) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) return IoError{IoError::Kind::Other, ec.message()};
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
      return IoError{IoError::Kind::Other, ec.message()};
    }
    const auto local = acceptor.local_endpoint(ec);
    state->bound.push_back({local.address().to_string(), local.port()});
  }
  for (auto& acceptor : state->acceptors) state->start_accept(acceptor);
  state->work.emplace(state->accept_ioc.get_executor());
  detail::ServerState* raw = state.get();
  try {
    state->accept_thread = std::thread([raw] {
      try {
        raw->accept_ioc.run();
      } catch (...) {
        // Only thread creation can throw in a handler, and that is caught there; should
        // anything else escape, the server stops accepting rather than take the process down.
      }
    });
  } catch (const std::exception& e) {
    return IoError{IoError::Kind::Other, e.what()};
  }
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
}

IoResult<std::optional<HttpRequest>> HttpServer::receive(std::chrono::milliseconds timeout) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  s.cv.wait_for(lock, timeout, [&] { return s.closed || s.wake_pending || !s.queue.empty(); });
  if (s.closed) return IoError{IoError::Kind::Other, "server closed"};
  if (s.wake_pending) {
    s.wake_pending = false;
    return std::optional<HttpRequest>();
  }
  if (s.queue.empty()) return std::optional<HttpRequest>();
  HttpRequest request = std::move(s.queue.front());
  s.queue.pop_front();
  return std::optional<HttpRequest>(std::move(request));
}

void HttpServer::wake() {
  {
    std::lock_guard lock(state_->mutex);
    state_->wake_pending = true;
  }
  state_->cv.notify_all();
}

void HttpServer::close() {
  if (state_) state_->close();
}

std::vector<SocketAddress> HttpServer::local_addresses() const {
  return state_->bound;
}

// ---- HttpRequest ------------------------------------------------------------------------

HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;

HttpRequest& HttpRequest::operator=(HttpRequest&& other) noexcept {
  if (this != &other) {
    if (connection_) respond(500, {}, {});
    connection_ = std::move(other.connection_);
    method_ = std::move(other.method_);
    url_ = std::move(other.url_);
    version_ = other.version_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

HttpRequest::~HttpRequest() {
  if (connection_) {
    try {
      respond(500, {}, {});
    } catch (...) {
      // Nothing to do: the connection thread gives up when the server closes.
    }
  }
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (detail::iequals(key, name)) return value;
  }
  return std::nullopt;
}

BodyRead HttpRequest::read_body(std::size_t max_bytes) {
  BodyRead result;
  if (!connection_) {
    result.error = IoError{IoError::Kind::Other, "request already answered"};
    return result;
  }
  auto& conn = *connection_;
  if (conn.parser->is_done() || max_bytes == 0) return result;
  if (conn.expect_continue && !conn.continue_sent) {
    conn.continue_sent = true;
    if (const auto ec = conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
      result.error = detail::io_error(ec);
      return result;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + conn.limits.body_timeout;
  if (const auto ec = conn.read_body_into(result.bytes, max_bytes, deadline))
    result.error = detail::io_error(ec);
  return result;
}

void HttpRequest::respond(std::uint16_t status, const HttpHeaders& headers, std::string body) {
  if (!connection_) return;
  const auto conn = std::move(connection_);
  const bool no_body = detail::status_has_no_body(status);
  // Keep the connection only when what is left of the body can be skipped: a client that
  // waits for "100 Continue" may never send it, and a long or chunked rest is not worth reading.
  const auto& parser = *conn->parser;
  bool keep_alive = parser.get().keep_alive();
  if (!parser.is_done()) {
    const auto remaining = parser.content_length_remaining();
    if ((conn->expect_continue && !conn->continue_sent) || !remaining || *remaining > detail::kDrainLimit) {
      keep_alive = false;
    }
  }
  detail::ReplyHead head;
  head.status = status;
  head.headers = &headers;
  if (!no_body) head.content_length = body.size();
  if (!keep_alive) {
    head.connection = detail::ConnectionMode::kClose;
  } else if (parser.get().version() < 11) {
    head.connection = detail::ConnectionMode::kKeepAlive;
  }
  std::string reply = detail::format_reply_head(head, std::chrono::system_clock::now());
  if (!no_body && !conn->head_request) reply += body;

  {
    std::lock_guard lock(conn->mutex);
    if (conn->stopping || conn->answer != detail::Connection::Answer::kWaiting) return;
    conn->reply = std::move(reply);
    conn->reply_keeps_alive = keep_alive;
    conn->answer = detail::Connection::Answer::kReply;
  }
  conn->cv.notify_all();
}

std::unique_ptr<ConnectionWriter> HttpRequest::upgrade(std::string_view protocol, std::uint16_t status,
                                                       const HttpHeaders& headers) {
  auto conn = std::move(connection_);
  if (!conn) return std::make_unique<ConnectionWriter>(nullptr);
  {
    std::lock_guard lock(conn->mutex);
    if (conn->stopping || conn->answer != detail::Connection::Answer::kWaiting) {
      return std::make_unique<ConnectionWriter>(nullptr);
    }
    conn->answer = detail::Connection::Answer::kUpgraded;
  }
  // From here the connection thread no longer touches the socket; it ends on this notice.
  conn->cv.notify_all();
  detail::ReplyHead head;
  head.status = status;
  head.headers = &headers;
  head.upgrade = detail::is_token(protocol) ? protocol : std::string_view("sse");
  const std::string text = detail::format_reply_head(head, std::chrono::system_clock::now());
  if (conn->write_all(text)) {
    conn->close_socket();
    return std::make_unique<ConnectionWriter>(nullptr);
  }
  return std::make_unique<ConnectionWriter>(std::move(conn));
}

// ---- ConnectionWriter -------------------------------------------------------------------

ConnectionWriter::ConnectionWriter(std::shared_ptr<detail::Connection> connection)
    : connection_(std::move(connection)), failed_(connection_ == nullptr) {}

ConnectionWriter::~ConnectionWriter() {
  if (connection_) connection_->close_socket();
}

IoResult<std::size_t> ConnectionWriter::write(std::string_view bytes) {
  if (failed_) return IoError{IoError::Kind::Other, "connection closed"};
  auto& socket = connection_->stream.socket();
  // A client that closed its side is seen here rather than only after the kernel has
  // taken a few more writes: peek for its end of stream without blocking. Anything it
  // sent after the upgrade is of no use and is dropped.
  beast::error_code ec;
  socket.non_blocking(true, ec);
  std::array<char, 4096> scratch{};
  // Bounded, so a client that keeps sending cannot hold the writer here.
  for (int round = 0; round < 16 && !ec; ++round) socket.read_some(asio::buffer(scratch), ec);
  if (!ec) ec = asio::error::would_block;
  const bool peer_gone = ec != asio::error::would_block && ec != asio::error::try_again;
  beast::error_code ignored;
  socket.non_blocking(false, ignored);
  if (peer_gone) {
    failed_ = true;
    return IoError{IoError::Kind::Other, ec == asio::error::eof ? "connection closed by peer" : ec.message()};
  }
  if (const auto write_ec = connection_->write_all(bytes)) {
    failed_ = true;
    return detail::io_error(write_ec);
  }
  return bytes.size();
}

IoResult<bool> ConnectionWriter::flush() {
  if (failed_) return IoError{IoError::Kind::Other, "connection closed"};
  return true;
}

}  // namespace api_server
