// Load-test target for bench/api_load: answers every request with the same 356-byte JSON
// body, either through HttpServer and a one-thread receive/respond loop (the way the API's
// request loop uses it) or through a minimal one-thread asynchronous Beast server, the
// yardstick. Runs until standard input closes or a line arrives on it.
//
//   api_load_server http|beast <port>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "api_server/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

/// A weight reply of the size the API sends: 356 bytes.
std::string fixed_body() {
  std::string body =
      R"({"port":"COM3","weight":12.345,"unit":"kg","stable":true,"in_range":true,"weight_type":"Gross",)"
      R"("format":"CAS","raw":"ST,GS,+0012.345kg","timestamp":"2026-12-14T08:23:55Z","age_ms":42,)"
      R"("link":"connected","driver":"cas_ec","baud_rate":9600,"data_bits":8,"parity":"none",)"
      R"("stop_bits":1,"reads":123456,"errors":0,"note":")";
  // Pads the note value with 'x' to 355 bytes so the closing brace makes 356; main checks that
  // size.
  body.resize(355, 'x');
  body += '}';
  return body;
}

int run_http_server(std::uint16_t port, const std::string& body) {
  // Listens on loopback only.
  auto server = api_server::HttpServer::create({{"127.0.0.1", port}});
  if (!server.ok()) {
    std::cerr << "bind failed: " << server.error().message << "\n";
    return 1;
  }
  std::atomic<bool> running{true};
  std::thread loop([&] {
    const api_server::HttpHeaders headers = {{"Content-Type", "application/json"}};
    // The 100 ms receive timeout makes the loop check `running` at least that often; an error ends
    // the loop, and an empty result means no request arrived in time.
    while (running) {
      auto received = server.value()->receive(std::chrono::milliseconds(100));
      if (!received.ok()) break;
      if (!received.value()) continue;
      received.value()->respond(200, headers, body);
    }
  });
  std::cout << "ready" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  // `running` is cleared before wake(), so the loop exits once receive returns; close() follows
  // join() so the loop never uses a closed server.
  running = false;
  server.value()->wake();
  loop.join();
  server.value()->close();
  return 0;
}

/// The yardstick: accept, read a request, write the reply, repeat while kept alive.
class BeastSession : public std::enable_shared_from_this<BeastSession> {
 public:
  // body_ refers to main's string, which outlives run_beast_server and so every session in it.
  BeastSession(tcp::socket socket, const std::string& body) : socket_(std::move(socket)), body_(body) {}

  void read() {
    // Resetting the request drops the previous request's fields on a kept-alive connection;
    // buffer_ is kept because it may already hold bytes of the next request.
    request_ = {};
    http::async_read(socket_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       self->write();
                     });
  }

 private:
  void write() {
    response_ = {};
    response_.result(http::status::ok);
    // Echoes the client's HTTP version and keep-alive choice; prepare_payload sets Content-Length
    // from the body.
    response_.version(request_.version());
    response_.set(http::field::content_type, "application/json");
    response_.keep_alive(request_.keep_alive());
    response_.body() = body_;
    response_.prepare_payload();
    http::async_write(socket_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // A connection that is not kept alive ends here, after its one reply.
      if (ec || !self->response_.keep_alive()) return;
      self->read();
    });
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  const std::string& body_;
};

void accept(tcp::acceptor& acceptor, const std::string& body) {
  acceptor.async_accept([&acceptor, &body](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<BeastSession>(std::move(socket), body)->read();
    // Re-arms after every completion, errors included, as long as the acceptor is open.
    if (acceptor.is_open()) accept(acceptor, body);
  });
}

int run_beast_server(std::uint16_t port, const std::string& body) {
  // The concurrency hint of 1 matches the single thread that runs the context.
  asio::io_context ioc{1};
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), port});
  accept(acceptor, body);
  std::thread io([&] { ioc.run(); });
  std::cout << "ready" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  // Stopping abandons pending reads and writes without closing connections gracefully.
  ioc.stop();
  io.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: api_load_server http|beast <port>\n";
    return 2;
  }
  const std::string mode = argv[1];
  // stoi throws on text that is not a number; the cast wraps values out of range, so 70000 becomes
  // 4464.
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  const std::string body = fixed_body();
  // Exit code 3 signals that the body builder no longer yields 356 bytes.
  if (body.size() != 356) return 3;
  if (mode == "http") return run_http_server(port, body);
  if (mode == "beast") return run_beast_server(port, body);
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
