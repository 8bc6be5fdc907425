// A small HTTP/1.x client over loopback for tests, on Asio with bounded waits.
#include "common/http_client.hpp"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

namespace test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Characters are widened to unsigned char before tolower, whose argument must be representable as
// unsigned char or EOF; strings of different lengths never compare equal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

}  // namespace

// Headers are searched in arrival order, so only the first of repeated names is returned.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpReply::header_names() const {
  std::vector<std::string> names;
  for (const auto& pair : headers) names.push_back(pair.first);
  return names;
}

// `pending` keeps bytes already read but not yet consumed, so data that arrives after one reply
// stays for the next read; `eof` is set once a read ends in any error, end of stream included.
struct HttpClient::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  std::chrono::milliseconds timeout;
  std::string pending;
  bool eof = false;  // the server closed or reset the connection
  bool ok = false;

  /// Reads more bytes into `pending`; false at close, error or time-out.
  bool fill() {
    // After end of stream or an error no read is tried again.
    if (eof) return false;
    std::array<char, 4096> chunk{};
    bool done = false;
    boost::system::error_code result;
    std::size_t got = 0;
    // The handler writes the locals of this frame by reference, so it must have run before fill
    // returns; the time-out path below ensures that.
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      done = true;
      result = ec;
      got = n;
    });
    // restart is needed because the previous run_for or run left the context stopped.
    ioc.restart();
    ioc.run_for(timeout);
    // On time-out the read is cancelled and run() waits for the aborted handler; eof stays false,
    // so a later call may read again.
    if (!done) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      ioc.restart();
      ioc.run();
      return false;
    }
    pending.append(chunk.data(), got);
    // Bytes that came with an error are kept and reported once as success; the next call returns
    // false because eof is set.
    if (result) {
      eof = true;
      return got > 0;
    }
    return true;
  }

  // The text up to and including the marker is returned and removed; anything after it stays in
  // `pending`.
  std::optional<std::string> take_until(std::string_view marker) {
    while (true) {
      const auto at = pending.find(marker);
      if (at != std::string::npos) {
        std::string out = pending.substr(0, at + marker.size());
        pending.erase(0, at + marker.size());
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
};

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  boost::system::error_code ec;
  // The connect is synchronous and is not bounded by `timeout`; a failure only leaves `ok` false.
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  impl_->ok = !ec;
}

HttpClient::~HttpClient() {
  close();
}

bool HttpClient::connected() const {
  return impl_->ok;
}

bool HttpClient::send(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes), ec);
  return !ec;
}

std::optional<HttpReply> HttpClient::read_head() {
  const auto head = impl_->take_until("\r\n\r\n");
  if (!head) return std::nullopt;
  HttpReply reply;
  std::size_t line_end = head->find("\r\n");
  reply.status_line = head->substr(0, line_end);
  // The status code is read from characters 9 to 11 of the status line: "HTTP/1.1 200 OK" gives
  // 200; shorter lines leave status 0.
  if (reply.status_line.size() >= 12) reply.status = std::stoi(reply.status_line.substr(9, 3));
  // A header line without a colon gets the whole line as its name and an empty value; only leading
  // spaces of a value are removed.
  std::size_t pos = line_end + 2;
  while (pos < head->size()) {
    line_end = head->find("\r\n", pos);
    const std::string line = head->substr(pos, line_end - pos);
    pos = line_end + 2;
    // The head ends with an empty line, which ends the loop.
    if (line.empty()) break;
    const auto colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  return reply;
}

std::optional<HttpReply> HttpClient::read_reply(bool head_request) {
  auto reply = read_head();
  if (!reply) return std::nullopt;
  if (head_request || reply->status < 200 || reply->status == 204 || reply->status == 304) return reply;
  // Reads until Content-Length bytes are buffered; bytes beyond that stay in `pending`.
  if (const auto length = reply->header("Content-Length")) {
    const auto size = static_cast<std::size_t>(std::stoull(*length));
    while (impl_->pending.size() < size) {
      if (!impl_->fill()) return std::nullopt;
    }
    reply->body = impl_->pending.substr(0, size);
    impl_->pending.erase(0, size);
    return reply;
  }
  // Without a length the body is whatever arrived before close or time-out, so a stalled server
  // yields a partial body, not none.
  while (impl_->fill()) {
  }
  reply->body = std::move(impl_->pending);
  impl_->pending.clear();
  return reply;
}

std::optional<std::string> HttpClient::read_until(std::string_view marker) {
  return impl_->take_until(marker);
}

// Each chunk is dropped as it arrives.
bool HttpClient::wait_closed() {
  while (impl_->fill()) impl_->pending.clear();
  // fill() also gives up at the time-out; only a real end of stream counts.
  return impl_->eof;
}

// Errors are ignored, so the destructor's call after an explicit close() only produces ignored
// errors.
void HttpClient::close() {
  boost::system::error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

// Uses the default 30-second time-out; the connection is closed when `client` goes out of scope.
std::optional<HttpReply> http_exchange(std::uint16_t port, std::string_view raw) {
  HttpClient client(port);
  if (!client.connected() || !client.send(raw)) return std::nullopt;
  return client.read_reply();
}

}  // namespace test_support
