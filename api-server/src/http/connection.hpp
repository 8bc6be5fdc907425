// What the request loop and stream threads share with the event loop about one
// connection, and how they hand work to it. No networking types: the socket side
// (`ConnectionIo`) is known to the event loop's file alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api_server/http_server.hpp"
#include "support/result.hpp"

namespace api_server::detail {

struct ConnectionIo;
struct ServerState;

/// One accepted connection. The event loop owns `io`; other threads touch only the
/// fields under `mutex`. Once `closed` is set nothing more may be handed to the event loop
/// for it, and `server` may be gone: the server sets it on every connection before it goes.
struct Connection {
  Connection(ServerState& owner, const HttpLimits& bounds);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ServerState* const server;
  const HttpLimits limits;

  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  std::optional<support::Error> failure;  ///< why it closed, for stream writes
  std::uint64_t writes_asked = 0;         ///< stream writes handed over, numbered from 1
  std::uint64_t writes_done = 0;          ///< the last stream write fully sent

  std::unique_ptr<ConnectionIo> io;  ///< event loop only
};

// Hand-overs to the event loop. Each is called with `connection.mutex` held and
// `connection.closed` false, which keeps the server alive for the call.

/// Sends a formatted reply; the connection then reads its next request or closes.
void submit_reply(const std::shared_ptr<Connection>& connection, std::string reply, bool keep_alive);
/// Sends an upgrade head and turns the connection into a stream.
void submit_upgrade(const std::shared_ptr<Connection>& connection, std::string head);
/// Queues stream bytes; `writes_done` reaches `writes_asked` once they are sent.
void submit_stream_write(const std::shared_ptr<Connection>& connection, std::string bytes);
/// Closes the connection (its writer is gone).
void submit_release(const std::shared_ptr<Connection>& connection);

}  // namespace api_server::detail
