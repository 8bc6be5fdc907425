// The HTTP server's event loop on Boost.Asio/Beast: one thread accepts, reads heads and
// bodies, queues complete requests for the request loop, writes replies and stream bytes,
// and enforces every time-out with one timer. The only file that sees Asio.
#include "api_server/http_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <deque>
#include <list>
#include <thread>
#include <vector>

#include "http/connection.hpp"
#include "http/http_head.hpp"
#include "http/request_queue.hpp"
#include "platform/socket_options.hpp"
#include "platform/thread_name.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace api_server {
namespace detail {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ConnPtr = std::shared_ptr<Connection>;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Body bytes past the kept ones that are read and dropped to keep a connection alive;
// a longer rest closes the connection after the reply instead.
constexpr std::uint64_t kDiscardLimit = 1024 * 1024;
// How long a closing connection keeps reading what the client still sends, so the close
// does not reset the connection under a reply the client has not read yet.
constexpr auto kLingerTime = 1s;
constexpr auto kNever = Clock::time_point::max();

support::Error io_error(const beast::error_code& ec) {
  if (ec == asio::error::eof) return support::Error{ec, "connection closed by peer"};
  return support::Error{ec, ec.message()};
}

}  // namespace

/// Where a connection is in its life; the deadline means something different in each.
enum class Phase {
  kHead,      ///< waiting for (the rest of) a request head
  kBody,      ///< reading a body (after a "100 Continue" where the client asked for one)
  kLoop,      ///< its request is with the request loop
  kWrite,     ///< writing a reply
  kUpgraded,  ///< a stream; writes come from its writer
  kLinger,    ///< sent its last reply, reading until the client closes
  kDone,      ///< closed; the socket side goes once no operation is left on it
};

/// The request head as parsed, kept until the request is queued.
struct RequestHead {
  std::string method;
  std::string url;
  unsigned version = 11;
  HttpHeaders headers;
  bool keep_alive = false;
  bool head_only = false;
  bool expect_continue = false;
};

/// The socket as Beast reads heads and bodies from it: every read that brings bytes stamps
/// the connection's progress. Beast's reads complete only with a whole head or a full body
/// buffer, so a client that sends a byte now and then would otherwise look stalled.
class StampingReader {
 public:
  using executor_type = tcp::socket::executor_type;

  StampingReader(tcp::socket& socket, Clock::time_point& progress) : socket_(socket), progress_(progress) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    socket_.async_read_some(buffers, [this, inner = std::forward<Handler>(handler)](
                                         beast::error_code ec, std::size_t bytes) mutable {
      if (bytes > 0) progress_ = Clock::now();
      std::move(inner)(ec, bytes);
    });
  }

 private:
  tcp::socket& socket_;
  Clock::time_point& progress_;
};

struct ConnectionIo {
  explicit ConnectionIo(tcp::socket s) : socket(std::move(s)) {}

  tcp::socket socket;
  // When the client last moved its request on: accepted, sent bytes of a head or body, or
  // was answered. At the connection limit the connection stalled longest makes room.
  Clock::time_point progress = Clock::now();
  StampingReader reader{socket, progress};
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;
  Phase phase = Phase::kHead;
  Clock::time_point deadline = kNever;
  int pending = 0;           // operations in flight on the socket
  bool timed_out = false;    // the current operation was cancelled by its deadline
  bool reap_queued = false;  // the socket side is about to go
  bool active = true;        // counts against the connection limit

  RequestHead head;
  std::string body;
  std::uint64_t discarded = 0;
  std::string out;  // the reply being written

  std::deque<std::pair<std::string, std::uint64_t>> stream_out;  // bytes and write number (0: head)
  bool stream_writing = false;
  std::array<char, 512> sink{};  // what a stream client sends is read and dropped

  std::list<ConnPtr>::iterator where;
};

Connection::Connection(ServerState& owner, const HttpLimits& bounds) : server(&owner), limits(bounds) {}
Connection::~Connection() = default;

/// The state behind an `HttpServer`. Everything below the request queue runs on the
/// event-loop thread only, or after that thread has been joined.
struct ServerState {
  explicit ServerState(const HttpLimits& bounds) : limits(bounds) {}

  const HttpLimits limits;
  asio::io_context ioc{1};

  struct Listener {
    explicit Listener(asio::io_context& ioc) : acceptor(ioc), retry(ioc) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
  };
  std::list<Listener> listeners;
  std::vector<SocketAddress> bound;
  std::thread thread;

  RequestQueue requests;

  // Replies handed over by the loop, sent in batches.
  struct Outgoing {
    ConnPtr conn;
    std::string reply;
    bool keep_alive = false;
  };
  std::mutex out_mutex;
  std::vector<Outgoing> outbox;
  std::vector<Outgoing> sending;
  bool flush_posted = false;

  // Event loop only.
  std::vector<HttpRequest> staged;  // complete requests not yet in the queue
  bool publish_posted = false;
  std::list<ConnPtr> connections;  // every connection whose socket side is alive
  std::size_t active = 0;
  asio::steady_timer sweep_timer{ioc};
  Clock::time_point armed_at = kNever;
  std::array<char, 16 * 1024> scratch{};  // skipped body bytes land here

  void run();
  void start_accept(Listener& listener);
  void on_accept(Listener& listener, beast::error_code ec, tcp::socket socket);
  bool evict_stalled();
  void start_head(const ConnPtr& c);
  void on_head(const ConnPtr& c, beast::error_code ec);
  void read_body(const ConnPtr& c);
  void body_done(const ConnPtr& c, beast::error_code ec);
  void queue_request(const ConnPtr& c, std::optional<support::Error> error, bool complete);
  void publish();
  void flush_replies();
  void start_reply(const ConnPtr& c, std::string reply, bool keep_alive);
  void refuse(const ConnPtr& c, std::uint16_t status);
  void start_upgrade(const ConnPtr& c, std::string head);
  void stream_write(const ConnPtr& c, std::string bytes, std::uint64_t number);
  void next_stream_write(const ConnPtr& c);
  void read_sink(const ConnPtr& c);
  void linger(const ConnPtr& c);
  void hard_close(const ConnPtr& c, const support::Error& why);
  bool settle(const ConnPtr& c);
  void reap_when_idle(const ConnPtr& c);
  void set_deadline(const ConnPtr& c, Clock::time_point when);
  void arm_sweep(Clock::time_point when);
  void sweep();
  void shutdown();
  void close();
};

// ---- accepting --------------------------------------------------------------------------

void ServerState::run() {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (...) {
      // A handler failed (out of memory, say); its connection is lost, the rest go on.
    }
  }
}

void ServerState::start_accept(Listener& listener) {
  listener.acceptor.async_accept(ioc, [this, &listener](beast::error_code ec, tcp::socket socket) {
    on_accept(listener, ec, std::move(socket));
  });
}

void ServerState::on_accept(Listener& listener, beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !listener.acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning.
    listener.retry.expires_after(100ms);
    listener.retry.async_wait([this, &listener](beast::error_code wait_ec) {
      if (!wait_ec) start_accept(listener);
    });
    return;
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const bool room = active < limits.max_connections || evict_stalled();
  auto c = std::make_shared<Connection>(*this, limits);
  c->io = std::make_unique<ConnectionIo>(std::move(socket));
  c->io->where = connections.insert(connections.end(), c);
  ++active;
  if (room) {
    start_head(c);
  } else {
    refuse(c, 503);
  }
  start_accept(listener);
}

/// Closes, for a newcomer, the connection that has made no progress for the longest time:
/// idle between requests, in a head, in a body, or lingering after its last reply. Only a
/// connection that the server is serving (its request with the loop, its reply being
/// written, a stream) keeps its place; false when every connection is such.
bool ServerState::evict_stalled() {
  ConnPtr oldest;
  for (const auto& c : connections) {
    const auto& io = *c->io;
    if (!io.active) continue;
    if (io.phase != Phase::kHead && io.phase != Phase::kBody && io.phase != Phase::kLinger) continue;
    if (!oldest || io.progress < oldest->io->progress) oldest = c;
  }
  if (!oldest) return false;
  hard_close(oldest, support::Error::text("closed for a newer connection"));
  return true;
}

// ---- requests ---------------------------------------------------------------------------

void ServerState::start_head(const ConnPtr& c) {
  auto& io = *c->io;
  io.phase = Phase::kHead;
  io.timed_out = false;
  io.progress = Clock::now();
  set_deadline(c, io.progress + limits.head_timeout);
  io.parser.emplace();
  io.parser->header_limit(kHeaderLimit);
  io.parser->body_limit(boost::none);  // the body is kept up to the limit and the rest skipped
  ++io.pending;
  http::async_read_header(io.reader, io.buffer, *io.parser,
                          [this, c](beast::error_code ec, std::size_t) { on_head(c, ec); });
}

void ServerState::on_head(const ConnPtr& c, beast::error_code ec) {
  if (!settle(c)) return;
  auto& io = *c->io;
  if (ec == http::error::header_limit) return refuse(c, 431);
  if (ec && ec.category() == http::make_error_code(http::error::bad_version).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return refuse(c, 400);
  }
  if (ec) return hard_close(c, io_error(ec));  // closed, reset or timed out between requests

  const auto& msg = io.parser->get();
  RequestHead& head = io.head;
  head.method = std::string(msg.method_string());
  head.url = std::string(msg.target());
  head.version = msg.version();
  head.headers.clear();
  head.expect_continue = false;
  for (const auto& field : msg) {
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (field.name() == http::field::expect && msg.version() >= 11 &&
        iequals(field.value(), "100-continue")) {
      head.expect_continue = true;
    }
  }
  head.keep_alive = msg.keep_alive();
  head.head_only = msg.method() == http::verb::head;
  io.body.clear();
  io.discarded = 0;
  if (io.parser->is_done()) return queue_request(c, std::nullopt, true);
  io.phase = Phase::kBody;
  set_deadline(c, Clock::now() + limits.body_timeout);
  if (!head.expect_continue) return read_body(c);
  // The client waits for our go-ahead before it sends its body. It is given here, and the
  // body read here within the body time-out like any other, so the request reaches the loop
  // complete and the loop never waits on a client.
  io.out = "HTTP/1.1 100 Continue\r\n\r\n";
  ++io.pending;
  asio::async_write(io.socket, asio::buffer(io.out), [this, c](beast::error_code ec, std::size_t) {
    if (!settle(c)) return;
    if (ec) return hard_close(c, io_error(ec));
    read_body(c);
  });
}

/// Reads the next piece of the body: into the kept bytes up to the body limit, then into
/// the scratch buffer up to the discard limit.
void ServerState::read_body(const ConnPtr& c) {
  auto& io = *c->io;
  auto& parser = *io.parser;
  if (parser.is_done()) return body_done(c, {});
  const std::size_t kept = io.body.size();
  const bool keep = kept < limits.max_body;
  if (!keep && io.discarded >= kDiscardLimit) return body_done(c, {});
  const std::size_t want =
      keep ? std::min(limits.max_body - kept, scratch.size())
           : static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), kDiscardLimit - io.discarded));
  if (keep) io.body.resize(kept + want);
  parser.get().body().data = keep ? io.body.data() + kept : scratch.data();
  parser.get().body().size = want;
  ++io.pending;
  http::async_read(io.reader, io.buffer, parser,
                   [this, c, keep, kept, want](beast::error_code ec, std::size_t) {
                     if (!settle(c)) return;
                     auto& io = *c->io;
                     const std::size_t got = want - io.parser->get().body().size;
                     if (keep) {
                       io.body.resize(kept + got);
                     } else {
                       io.discarded += got;
                     }
                     if (ec == http::error::need_buffer) ec = {};
                     if (ec) return body_done(c, ec);
                     read_body(c);
                   });
}

void ServerState::body_done(const ConnPtr& c, beast::error_code ec) {
  auto& io = *c->io;
  std::optional<support::Error> error;
  if (io.timed_out) {
    error = support::Error::time_out("body read timed out");
  } else if (ec) {
    error = io_error(ec);
  }
  queue_request(c, std::move(error), io.parser->is_done());
}

void ServerState::queue_request(const ConnPtr& c, std::optional<support::Error> error, bool complete) {
  auto& io = *c->io;
  io.phase = Phase::kLoop;
  set_deadline(c, kNever);
  HttpRequest request;
  request.connection_ = c;
  request.method_ = std::move(io.head.method);
  request.url_ = std::move(io.head.url);
  request.version_ = io.head.version;
  request.headers_ = std::move(io.head.headers);
  request.body_ = std::move(io.body);
  request.body_error_ = std::move(error);
  request.keep_alive_ = io.head.keep_alive && complete && !request.body_error_;
  request.head_only_ = io.head.head_only;
  staged.push_back(std::move(request));
  if (!publish_posted) {
    // Queued behind the rest of what this wake-up of the event loop has to do, so the
    // request loop is woken once for all requests that arrived together.
    publish_posted = true;
    asio::post(ioc, [this] { publish(); });
  }
}

void ServerState::publish() {
  publish_posted = false;
  requests.push(staged);
  // Not empty only once the server is closing: these are answered 500 and dropped.
  std::vector<HttpRequest> dropped;
  dropped.swap(staged);
}

// ---- replies ----------------------------------------------------------------------------

void submit_reply(const ConnPtr& connection, std::string reply, bool keep_alive) {
  auto& s = *connection->server;
  bool post = false;
  {
    std::lock_guard lock(s.out_mutex);
    s.outbox.push_back({connection, std::move(reply), keep_alive});
    post = !s.flush_posted;
    s.flush_posted = true;
  }
  // One hand-over per batch: under load the loop answers many requests per wake-up.
  if (post) asio::post(s.ioc, [&s] { s.flush_replies(); });
}

void ServerState::flush_replies() {
  {
    std::lock_guard lock(out_mutex);
    sending.swap(outbox);
    flush_posted = false;
  }
  for (auto& o : sending) {
    if (!o.conn->io) continue;
    if (o.conn->io->phase == Phase::kLoop) {
      start_reply(o.conn, std::move(o.reply), o.keep_alive);
    } else {
      // Not waiting for a reply (any more): the connection cannot be trusted with another
      // request.
      hard_close(o.conn, support::Error::text("connection closed"));
    }
  }
  sending.clear();
}

void ServerState::start_reply(const ConnPtr& c, std::string reply, bool keep_alive) {
  auto& io = *c->io;
  io.out = std::move(reply);
  io.phase = Phase::kWrite;
  io.timed_out = false;
  set_deadline(c, Clock::now() + limits.write_timeout);
  ++io.pending;
  asio::async_write(io.socket, asio::buffer(io.out),
                    [this, c, keep_alive](beast::error_code ec, std::size_t) {
                      if (!settle(c)) return;
                      if (ec) return hard_close(c, io_error(ec));
                      if (!keep_alive) return linger(c);
                      start_head(c);
                    });
}

void ServerState::refuse(const ConnPtr& c, std::uint16_t status) {
  const std::string body(reason_phrase(status));
  const ReplyHead head{status, nullptr, body.size(), ConnectionMode::kClose, {}};
  start_reply(c, format_reply_head(head, std::chrono::system_clock::now()) + body, false);
}

// ---- streams ----------------------------------------------------------------------------

void submit_upgrade(const ConnPtr& connection, std::string head) {
  auto& s = *connection->server;
  asio::post(s.ioc,
             [&s, c = connection, head = std::move(head)]() mutable { s.start_upgrade(c, std::move(head)); });
}

void submit_stream_write(const ConnPtr& connection, std::string bytes) {
  auto& s = *connection->server;
  asio::post(s.ioc,
             [&s, c = connection, bytes = std::move(bytes), number = connection->writes_asked]() mutable {
               s.stream_write(c, std::move(bytes), number);
             });
}

void submit_release(const ConnPtr& connection) {
  auto& s = *connection->server;
  asio::post(s.ioc, [&s, c = connection] {
    if (c->io) s.hard_close(c, support::Error::text("connection closed"));
  });
}

void ServerState::start_upgrade(const ConnPtr& c, std::string head) {
  if (!c->io || c->io->phase != Phase::kLoop) return;
  auto& io = *c->io;
  io.phase = Phase::kUpgraded;
  // A stream no longer counts against the connection limit; the loop bounds streams.
  io.active = false;
  --active;
  set_deadline(c, kNever);
  // A small send buffer lets a client that stopped reading block a write soon, so the
  // write time-out notices it instead of the kernel queueing megabytes for it.
  beast::error_code ignored;
  io.socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(limits.stream_send_buffer)),
                       ignored);
  stream_write(c, std::move(head), 0);
  read_sink(c);
}

void ServerState::stream_write(const ConnPtr& c, std::string bytes, std::uint64_t number) {
  if (!c->io) return;
  // Not a stream (any more): fail the waiting writer rather than leave it to its bound.
  if (c->io->phase != Phase::kUpgraded) return hard_close(c, support::Error::text("connection closed"));
  c->io->stream_out.emplace_back(std::move(bytes), number);
  next_stream_write(c);
}

void ServerState::next_stream_write(const ConnPtr& c) {
  auto& io = *c->io;
  if (io.stream_writing || io.stream_out.empty()) return;
  io.stream_writing = true;
  set_deadline(c, Clock::now() + limits.write_timeout);
  ++io.pending;
  asio::async_write(io.socket, asio::buffer(io.stream_out.front().first),
                    [this, c](beast::error_code ec, std::size_t) {
                      if (!settle(c)) return;
                      auto& io = *c->io;
                      io.stream_writing = false;
                      if (ec) return hard_close(c, io_error(ec));
                      const std::uint64_t number = io.stream_out.front().second;
                      io.stream_out.pop_front();
                      if (number != 0) {
                        {
                          std::lock_guard lock(c->mutex);
                          c->writes_done = number;
                        }
                        c->cv.notify_all();
                      }
                      if (io.stream_out.empty()) set_deadline(c, kNever);
                      next_stream_write(c);
                    });
}

/// Reads and drops what a stream client sends; its end of stream closes the stream, so
/// the next write fails at once.
void ServerState::read_sink(const ConnPtr& c) {
  auto& io = *c->io;
  ++io.pending;
  io.socket.async_read_some(asio::buffer(io.sink), [this, c](beast::error_code ec, std::size_t) {
    if (!settle(c)) return;
    if (ec) return hard_close(c, io_error(ec));
    read_sink(c);
  });
}

// ---- closing ----------------------------------------------------------------------------

/// After a last reply: stop sending, read what the client still sends for a moment, close.
void ServerState::linger(const ConnPtr& c) {
  auto& io = *c->io;
  if (io.phase != Phase::kLinger) {
    io.phase = Phase::kLinger;
    io.progress = Clock::now();
    beast::error_code ignored;
    io.socket.shutdown(tcp::socket::shutdown_send, ignored);
    set_deadline(c, Clock::now() + std::min<Clock::duration>(kLingerTime, limits.head_timeout));
  }
  ++io.pending;
  io.socket.async_read_some(asio::buffer(scratch), [this, c](beast::error_code ec, std::size_t) {
    if (!settle(c)) return;
    if (ec) return hard_close(c, io_error(ec));
    linger(c);
  });
}

void ServerState::hard_close(const ConnPtr& c, const support::Error& why) {
  auto& io = *c->io;
  if (io.phase == Phase::kDone) return;
  if (io.active) {
    io.active = false;
    --active;
  }
  io.phase = Phase::kDone;
  io.deadline = kNever;
  beast::error_code ignored;
  io.socket.close(ignored);
  {
    std::lock_guard lock(c->mutex);
    c->closed = true;
    if (!c->failure) c->failure = why;
  }
  c->cv.notify_all();
  reap_when_idle(c);
}

/// Called first by every completion handler: counts the operation as ended. False: the
/// connection is closed and the handler has nothing more to do.
bool ServerState::settle(const ConnPtr& c) {
  --c->io->pending;
  if (c->io->phase != Phase::kDone) return true;
  reap_when_idle(c);
  return false;
}

/// Lets the socket side of a closed connection go once no operation is left on it.
void ServerState::reap_when_idle(const ConnPtr& c) {
  auto& io = *c->io;
  if (io.pending > 0 || io.reap_queued) return;
  io.reap_queued = true;
  // Posted, so the socket side outlives the handler that is running now.
  asio::post(ioc, [this, c] {
    connections.erase(c->io->where);
    c->io.reset();
  });
}

void ServerState::set_deadline(const ConnPtr& c, Clock::time_point when) {
  c->io->deadline = when;
  if (when == kNever || when >= armed_at) return;
  arm_sweep(when);
}

/// Sets the one timer to run the sweep at `when`.
void ServerState::arm_sweep(Clock::time_point when) {
  armed_at = when;
  sweep_timer.expires_at(when);
  sweep_timer.async_wait([this](beast::error_code ec) {
    if (!ec) sweep();
  });
}

/// The one timer: ends every operation whose deadline has passed and waits for the next.
void ServerState::sweep() {
  const auto now = Clock::now();
  armed_at = kNever;
  auto next = kNever;
  for (const auto& c : connections) {
    auto& io = *c->io;
    if (io.deadline <= now) {
      io.deadline = kNever;
      if (io.phase == Phase::kBody) {
        // The body read ends with what arrived; the request still goes to the loop.
        io.timed_out = true;
        beast::error_code ignored;
        io.socket.cancel(ignored);
      } else {
        hard_close(c, support::Error::time_out(io.phase == Phase::kHead ? "request head timed out"
                                                                        : "write timed out"));
      }
    }
    next = std::min(next, io.deadline);
  }
  if (next != kNever) arm_sweep(next);
}

/// On the event loop: stop accepting and close every socket, then stop the loop.
void ServerState::shutdown() {
  beast::error_code ignored;
  for (auto& listener : listeners) {
    listener.acceptor.close(ignored);
    listener.retry.cancel();
  }
  sweep_timer.cancel();
  for (const auto& c : connections) c->io->socket.close(ignored);
  ioc.stop();
}

void ServerState::close() {
  if (!requests.close()) return;
  asio::post(ioc, [this] { shutdown(); });
  if (thread.joinable()) thread.join();

  // The loop has stopped: the socket sides go here. Every connection is marked closed
  // first, which ends a waiting stream write and keeps late replies from being handed over.
  for (const auto& c : connections) {
    {
      std::lock_guard lock(c->mutex);
      c->closed = true;
      if (!c->failure) c->failure = support::Error::text("server closed");
    }
    c->cv.notify_all();
    c->io.reset();
  }
  connections.clear();
  staged.clear();
  {
    std::lock_guard lock(out_mutex);
    outbox.clear();
  }
  const auto unanswered = requests.take_all();
}

}  // namespace detail

// ---- resolve ----------------------------------------------------------------------------

support::Result<std::vector<SocketAddress>> resolve_socket_addresses(std::string_view address) {
  std::string_view host;
  std::string_view port_text;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return support::Error::text("invalid socket address");
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return support::Error::text("invalid socket address");
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  if (host.empty() || port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port_text)) > 65535) {
    return support::Error::text("invalid socket address");
  }
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  const auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
  if (ec) return support::Error{ec, ec.message()};
  std::vector<SocketAddress> out;
  for (const auto& entry : results) {
    SocketAddress one{entry.endpoint().address().to_string(), entry.endpoint().port()};
    const bool seen = std::any_of(
        out.begin(), out.end(), [&](const SocketAddress& a) { return a.ip == one.ip && a.port == one.port; });
    if (!seen) out.push_back(std::move(one));
  }
  if (out.empty()) return support::Error::text("address resolved to nothing");
  return out;
}

// ---- HttpServer -------------------------------------------------------------------------

HttpServer::HttpServer(std::unique_ptr<detail::ServerState> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  close();
}

support::Result<std::shared_ptr<HttpServer>> HttpServer::create(const std::vector<SocketAddress>& addresses,
                                                                const HttpLimits& limits) {
  if (addresses.empty()) return support::Error::text("no address to listen on");
  auto state = std::make_unique<detail::ServerState>(limits);
  for (const auto& address : addresses) {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address.ip, ec);
    if (ec) return support::Error{ec, ec.message()};
    const tcp::endpoint endpoint(ip, address.port);
    auto& acceptor = state->listeners.emplace_back(state->ioc).acceptor;
    if (acceptor.open(endpoint.protocol(), ec); ec) return support::Error{ec, ec.message()};
    if (platform::listen_reuses_address()) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) return support::Error{ec, ec.message()};
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
      return support::Error{ec, ec.message()};
    }
    const auto local = acceptor.local_endpoint(ec);
    state->bound.push_back({local.address().to_string(), local.port()});
  }
  for (auto& listener : state->listeners) state->start_accept(listener);
  detail::ServerState* raw = state.get();
  try {
    state->thread = std::thread([raw] {
      platform::set_current_thread_name("http_io");
      raw->run();
    });
  } catch (const std::exception& e) {
    return support::Error::text(e.what());
  }
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
}

support::Result<std::optional<HttpRequest>> HttpServer::receive(std::chrono::milliseconds timeout) {
  return state_->requests.receive(timeout);
}

void HttpServer::wake() {
  state_->requests.wake();
}

void HttpServer::close() {
  if (state_) state_->close();
}

std::vector<SocketAddress> HttpServer::local_addresses() const {
  return state_->bound;
}

}  // namespace api_server
