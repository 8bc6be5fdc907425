// Text of HTTP reply heads: status line, the server's own headers, header checks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_server/http_server.hpp"

namespace api_server::detail {

/// The content type of a reply that sets none.
inline constexpr std::string_view kDefaultContentType = "text/plain; charset=UTF-8";

/// How the head ends the connection question.
enum class ConnectionMode { kNone, kKeepAlive, kClose };

struct ReplyHead {
  std::uint16_t status = 200;
  const HttpHeaders* headers = nullptr;
  std::optional<std::size_t> content_length;  ///< none: no Content-Length line
  ConnectionMode connection = ConnectionMode::kNone;
  std::string_view upgrade;  ///< non-empty: "Upgrade" and "Connection: upgrade" lines
};

/// Formats the whole head, blank line included. The first valid Content-Type of the
/// headers replaces the default at the top; Content-Length, Transfer-Encoding, Connection
/// and Upgrade are the server's alone; pairs that are not a token and a one-line value
/// are left out. Server and Date are added unless the caller set them.
[[nodiscard]] std::string format_reply_head(const ReplyHead& head, std::chrono::system_clock::time_point now);

/// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string http_date(std::chrono::system_clock::time_point now);

[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);
[[nodiscard]] bool is_token(std::string_view text);
[[nodiscard]] bool is_field_value(std::string_view text);
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);
/// Statuses whose replies carry neither a body nor a length.
[[nodiscard]] bool status_has_no_body(std::uint16_t status);

}  // namespace api_server::detail
