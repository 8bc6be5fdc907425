// The request and stream-writer ends of the HTTP server, used on the request loop's and
// the stream threads' side: they format replies and hand them to the event loop.
#include <algorithm>
#include <chrono>

#include "api_server/http_server.hpp"
#include "http/connection.hpp"
#include "http/http_head.hpp"

namespace api_server {

namespace {

using namespace std::chrono_literals;

// Beyond the event loop's own time-out, for a wait that the loop fails to end.
constexpr auto kHandOverSlack = 5s;

support::Error closed_error() {
  return support::Error::text("connection closed");
}

}  // namespace

// ---- HttpRequest ------------------------------------------------------------------------

HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;

// An unanswered request held here is first answered 500, so its connection is not left waiting for
// a reply. The self-check keeps a live request from answering itself.
HttpRequest& HttpRequest::operator=(HttpRequest&& other) noexcept {
  if (this != &other) {
    if (connection_) respond(500, {}, {});
    connection_ = std::move(other.connection_);
    method_ = std::move(other.method_);
    url_ = std::move(other.url_);
    version_ = other.version_;
    headers_ = std::move(other.headers_);
    body_ = std::move(other.body_);
    body_taken_ = other.body_taken_;
    body_error_ = std::move(other.body_error_);
    keep_alive_ = other.keep_alive_;
    head_only_ = other.head_only_;
  }
  return *this;
}

// A request dropped unanswered gets a 500, because the event loop holds its connection until some
// reply arrives. respond can throw, for example on allocation, so it is caught here.
HttpRequest::~HttpRequest() {
  if (connection_) {
    try {
      respond(500, {}, {});
    } catch (...) {
      // Nothing to do: the connection closes with the server at the latest.
    }
  }
}

// A linear, case-insensitive scan. When a name repeats, the first value is returned.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (detail::iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Hands out the kept body in pieces of at most max_bytes. Any stored body error comes only with
// the last piece. For example, a 10-byte body read with max_bytes 4 gives 4, 4 and then 2 bytes,
// with the error on the third call. An empty body returns the error on the first call.
BodyRead HttpRequest::read_body(std::size_t max_bytes) {
  BodyRead result;
  if (!connection_) {
    result.error = support::Error::text("request already answered");
    return result;
  }
  const std::size_t take = std::min(max_bytes, body_.size() - body_taken_);
  result.bytes = body_.substr(body_taken_, take);
  body_taken_ += take;
  if (body_taken_ == body_.size()) result.error = body_error_;
  return result;
}

void HttpRequest::respond(std::uint16_t status, const HttpHeaders& headers, std::string body) {
  if (!connection_) return;
  // Taking the connection out makes respond one-shot: a second call, or the destructor, finds it
  // empty and returns.
  const auto conn = std::move(connection_);
  const bool no_body = detail::status_has_no_body(status);
  detail::ReplyHead head;
  head.status = status;
  head.headers = &headers;
  // A status without a body gets no Content-Length, and its body is dropped.
  if (!no_body) head.content_length = body.size();
  if (!keep_alive_) {
    head.connection = detail::ConnectionMode::kClose;
  } else if (version_ < 11) {
    head.connection = detail::ConnectionMode::kKeepAlive;
  }
  std::string reply = detail::format_reply_head(head, std::chrono::system_clock::now());
  // A HEAD reply keeps the body's Content-Length but sends no body bytes.
  if (!no_body && !head_only_) reply += body;

  std::lock_guard lock(conn->mutex);
  // The event loop sets closed under this mutex, so a reply that arrives after shutdown is never
  // handed over.
  if (conn->closed) return;
  detail::submit_reply(conn, std::move(reply), keep_alive_);
}

std::unique_ptr<ConnectionWriter> HttpRequest::upgrade(std::string_view protocol, std::uint16_t status,
                                                       const HttpHeaders& headers) {
  auto conn = std::move(connection_);
  if (!conn) return std::make_unique<ConnectionWriter>(nullptr);
  detail::ReplyHead head;
  head.status = status;
  head.headers = &headers;
  // A protocol that is not a valid token falls back to "sse".
  head.upgrade = detail::is_token(protocol) ? protocol : std::string_view("sse");
  std::string text = detail::format_reply_head(head, std::chrono::system_clock::now());
  {
    std::lock_guard lock(conn->mutex);
    // A writer with no connection starts failed, so each of its writes reports the connection
    // closed.
    if (conn->closed) return std::make_unique<ConnectionWriter>(nullptr);
    detail::submit_upgrade(conn, std::move(text));
  }
  return std::make_unique<ConnectionWriter>(std::move(conn));
}

// ---- ConnectionWriter -------------------------------------------------------------------

ConnectionWriter::ConnectionWriter(std::shared_ptr<detail::Connection> connection)
    : connection_(std::move(connection)), failed_(connection_ == nullptr) {}

ConnectionWriter::~ConnectionWriter() {
  if (!connection_) return;
  std::lock_guard lock(connection_->mutex);
  // Dropping the writer asks the event loop to close the stream.
  if (!connection_->closed) detail::submit_release(connection_);
}

support::Result<std::size_t> ConnectionWriter::write(std::string_view bytes) {
  if (failed_) return closed_error();
  auto& conn = *connection_;
  std::unique_lock lock(conn.mutex);
  const auto dead = [&] { return conn.closed || conn.failure.has_value(); };
  if (!dead()) {
    // The ticket is taken under the lock, and submit_stream_write reads writes_asked before the
    // lock is released. So the queued write carries this same number, and the event loop raises
    // writes_done to it once the bytes are sent.
    const std::uint64_t ticket = ++conn.writes_asked;
    detail::submit_stream_write(connection_, std::string(bytes));
    // The event loop ends the write within the write time-out; the slack only guards
    // against a loop that fails to.
    conn.cv.wait_for(lock, conn.limits.write_timeout + kHandOverSlack,
                     [&] { return conn.writes_done >= ticket || dead(); });
    if (conn.writes_done >= ticket) return bytes.size();
  }
  // A failure is permanent: every later write and flush returns the closed error.
  failed_ = true;
  // Returns the failure recorded on the connection, or a time-out if the wait ran out without one.
  return conn.failure.value_or(support::Error::time_out("write timed out"));
}

support::Result<bool> ConnectionWriter::flush() {
  // Nothing is buffered here, because each write has returned only after it was sent. Flush only
  // reports whether the connection is still usable.
  if (!failed_) {
    std::lock_guard lock(connection_->mutex);
    failed_ = connection_->closed || connection_->failure.has_value();
  }
  if (failed_) return closed_error();
  return true;
}

}  // namespace api_server
