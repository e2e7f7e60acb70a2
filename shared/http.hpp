// HTTP/1.1 client for the platform's REST peers (projects backend, model API, marketplace, Sentry).
//
//   shared::http::Client api(co_await boost::asio::this_coro::executor, "https://host/api/v1",
//                            {{"X-Agent-Key", key}}, {.connect = 10s, .write = 10s, .read = 10s});
//   auto resp = co_await api.request({.method = "GET", .path = "/opensource/contributions",
//                                     .query = {{"repo_full_name", "o/r"}, {"issue_number", "7"}}});
//   if (resp.status == 200) { auto body = shared::json::parse(resp.body); ... }
//   co_await api.close();
//
// One client keeps one connection alive across requests until `close`. `https` always verifies the
// peer: the system trust store (or `Options::ca_file`), SNI and the host-name check. Redirects are
// returned as they are, never followed. Every phase (resolve+connect+TLS handshake, write, read) has
// its own time-out; the read time-out bounds each wait for answer data, and the whole answer may take
// ten of them. A kept connection that the peer dropped unanswered gets the request again only when
// none of it was written or the method may be repeated (GET, HEAD, PUT, DELETE, OPTIONS), never a POST
// or PATCH the peer may have acted on. A failure to reach the peer or a time-out throws
// `http::Error`; an answer of any status is a `Response`. Error texts name the host and port only:
// never the query, a header or a password in the URL.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/json.hpp"

namespace shared::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Timeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds write{std::chrono::seconds(30)};
  std::chrono::milliseconds read{std::chrono::seconds(30)};
};

struct Options {
  Timeouts timeouts{};
  // Trust these certificates (PEM) in place of the system store; tests point it at their own CA.
  std::string ca_file{};
  // Largest answer body accepted; a bigger one fails the request with Error::Kind::protocol.
  std::size_t max_body = 64 * 1024 * 1024;
};

struct Request {
  std::string method = "GET";
  // Appended to the base address's path; an absolute "http://" or "https://" URL replaces the base.
  std::string path;
  // Query parameters in order; a name may repeat. Values are percent-encoded by the client.
  Fields query{};
  // Added to (and overriding by name) the client's default headers.
  Fields headers{};
  // Body bytes; sets Content-Length. Use `json_body` for JSON.
  std::optional<std::string> body{};
  // Per-request override of the client's time-outs.
  std::optional<Timeouts> timeouts{};
};

// A JSON body written with the compact writer, with Content-Type application/json.
void json_body(Request& req, const Json& body);

struct Response {
  int status = 0;
  Fields headers;
  std::string body;

  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class Error : public std::runtime_error {
 public:
  enum class Kind { invalid_url, connect, tls, timeout, protocol, closed };
  Error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class Client {
 public:
  // Throws Error(invalid_url) for a base that is not an http/https URL.
  Client(boost::asio::any_io_executor executor, std::string base_url, Fields default_headers = {},
         Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  boost::asio::awaitable<Response> request(Request req);

  // Closes the kept connection; the client may still be used and then reconnects.
  boost::asio::awaitable<void> close();

  const std::string& base_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-encodes a query component (RFC 3986 unreserved characters stay as they are).
std::string url_encode(std::string_view s);

}  // namespace shared::http
