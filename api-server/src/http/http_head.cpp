// Text of HTTP reply heads: status line, the server's own headers, header checks.
#include "http/http_head.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <ctime>

#include "serial_core/config/build_info.hpp"

namespace api_server::detail {

namespace {

// Indexed by `tm_wday` (0 is Sunday) and `tm_mon` (0 is January); `http_date` reads them with
// `at`, so an out-of-range field throws instead of reading past the array.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ASCII-only lowering that ignores the locale; bytes outside A to Z pass through unchanged, so
// non-ASCII names compare byte for byte.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Headers the server writes itself from `ReplyHead`. `format_reply_head` drops a caller's copies
// of these, so a handler cannot set framing that conflicts with the server's own.
bool is_server_owned(std::string_view name) {
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
         iequals(name, "Connection") || iequals(name, "Upgrade");
}

// Built once, on first use, from the build version; the returned reference stays valid for the
// rest of the program.
const std::string& server_name() {
  static const std::string name = fmt::format("ZeltoCOMService/{}", serial_core::kBuildInfo.version);
  return name;
}

/// The date text changes once a second; each thread keeps the last one it formatted.
const std::string& cached_http_date(std::chrono::system_clock::time_point now) {
  // A per-thread cache keyed on whole seconds; -1 forces formatting on a thread's first call. Two
  // calls within the same second return the same text, and a later second overwrites the text the
  // reference points to.
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != second) {
    text = http_date(now);
    second = t;
  }
  return text;
}

}  // namespace

// Unequal lengths fail at once, so "Content-Length" matches "content-length" but not
// "Content-Length " with a trailing space.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Letters, digits and the listed punctuation only. Empty text is not a token, so a pair with an
// empty name is left out of the head.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_field_value(std::string_view text) {
  // Anything but control characters (tab allowed); above all no CR or LF, which would let
  // a value start a header of its own.
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // DEL is refused too; bytes from 0x80 up pass, so UTF-8 values are kept.
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

bool status_has_no_body(std::uint16_t status) {
  // Every 1xx, plus 204 and 304.
  return status < 200 || status == 204 || status == 304;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      // For an unlisted status the line still ends in a space, e.g. "HTTP/1.1 299 ".
      return "";
  }
}

std::string http_date(std::chrono::system_clock::time_point now) {
  // The fields are UTC; `tm_year` counts from 1900, hence the +1900 below.
  const std::tm tm = fmt::gmtime(std::chrono::system_clock::to_time_t(now));
  return fmt::format(
      "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays.at(static_cast<std::size_t>(tm.tm_wday)), tm.tm_mday,
      kMonths.at(static_cast<std::size_t>(tm.tm_mon)), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string format_reply_head(const ReplyHead& head, std::chrono::system_clock::time_point now) {
  // A null header pointer acts as an empty list.
  static const HttpHeaders kNone;
  const HttpHeaders& headers = head.headers != nullptr ? *head.headers : kNone;
  const auto usable = [](const auto& pair) { return is_token(pair.first) && is_field_value(pair.second); };

  std::string_view content_type = kDefaultContentType;
  // The first usable Content-Type wins. Later ones and invalid ones are skipped here and again in
  // the loop below, so the head always has exactly one Content-Type line.
  for (const auto& pair : headers) {
    if (usable(pair) && iequals(pair.first, "Content-Type")) {
      content_type = pair.second;
      break;
    }
  }

  // Plain appends: this runs once per reply on the request loop's thread.
  std::string out;
  out.reserve(256);
  const auto line = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  out.append("HTTP/1.1 ").append(std::to_string(head.status)).append(" ").append(reason_phrase(head.status));
  out.append("\r\n");
  line("Content-Type", content_type);
  // A caller's Server or Date replaces the default; an unusable one is skipped before these flags
  // are set, so the default is still written.
  bool has_server = false;
  bool has_date = false;
  for (const auto& pair : headers) {
    if (!usable(pair) || iequals(pair.first, "Content-Type") || is_server_owned(pair.first)) continue;
    has_server = has_server || iequals(pair.first, "Server");
    has_date = has_date || iequals(pair.first, "Date");
    line(pair.first, pair.second);
  }
  if (!has_server) line("Server", server_name());
  if (!has_date) line("Date", cached_http_date(now));
  // Without a value no line is written; a zero length still writes "Content-Length: 0".
  if (head.content_length) line("Content-Length", std::to_string(*head.content_length));
  // Upgrade wins over the connection mode; `kNone` writes no Connection line.
  if (!head.upgrade.empty()) {
    line("Upgrade", head.upgrade);
    line("Connection", "upgrade");
  } else if (head.connection == ConnectionMode::kClose) {
    line("Connection", "close");
  } else if (head.connection == ConnectionMode::kKeepAlive) {
    line("Connection", "keep-alive");
  }
  out += "\r\n";
  return out;
}

}  // namespace api_server::detail
