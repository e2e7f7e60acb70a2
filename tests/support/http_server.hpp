// A scripted HTTP/1.1 peer on 127.0.0.1 for tests of the REST clients (projects backend, model API,
// marketplace, Sentry). It runs on its own thread, serves several keep-alive connections at once and
// records every request it reads.
//
// Answers come from a FIFO of canned responses, then from a handler, then 404:
//
//   test_support::HttpServer server;                                  // plain http; {.tls = true}: https
//   server.enqueue({.status = 201, .body = R"({"id": "c1"})"});        // next answer
//   server.enqueue(test_support::Response::json(200, {{"ok", true}}));  // JSON with its Content-Type
//   server.enqueue({.delay = std::chrono::seconds(30)});              // a peer that never answers in time
//   server.enqueue({.close_without_answer = true});                   // drops the connection instead
//   server.enqueue({.raw_pieces = {"HTTP/1.1 200 OK\r\n", ...}, .piece_delay = 100ms});  // a slow answer
//   server.set_handler([](const test_support::RecordedRequest& r) {   // when the FIFO is empty
//     return test_support::Response{.status = r.path == "/health" ? 200 : 404};
//   });
//   ... run the client against server.url() + "/api" ...
//   ASSERT_TRUE(server.wait_for_requests(2));
//   auto r = server.request(0);
//   EXPECT_EQ(r.method, "POST");
//   EXPECT_EQ(r.query_all("tag"), (std::vector<std::string>{"a", "b"}));
//   EXPECT_EQ(r.header("x-agent-key"), "k");                          // any case
//
// One line from a test: `auto server = test_support::serve([](auto&) { return Response{.status = 204}; });`
//
// Requests are numbered from 0 in the order they were read; `connection` tells which TCP connection
// carried each one (numbered in the order accepted), so keep-alive reuse can be asserted. Every
// accessor returns a copy taken under a lock and may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/json.hpp"
#include "tests/support/tls.hpp"

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;     // as on the request line: path and raw query
  std::string path;       // percent-decoded path
  std::string raw_query;  // after "?", as sent (empty when none)
  HeaderList query;       // decoded name/value pairs in order; names may repeat
  HeaderList headers;     // in the order received
  std::string body;
  std::size_t connection = 0;

  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // First query value of that name; every value of that name in order.
  std::optional<std::string> query_value(std::string_view name) const;
  std::vector<std::string> query_all(std::string_view name) const;
  // The body parsed as JSON (throws when it is not JSON).
  shared::Json json() const;
};

struct Response {
  int status = 200;
  HeaderList headers{};
  std::string body{};
  // Waited before answering (the connection reads nothing meanwhile).
  std::chrono::milliseconds delay{0};
  // Close the connection after the delay instead of answering.
  bool close_without_answer = false;
  // Bytes written verbatim instead of a formed response (a malformed or partial answer); the
  // connection is closed after them unless `keep_open_after_raw`, which leaves it silent and open.
  std::optional<std::string> raw{};
  bool keep_open_after_raw = false;
  // Close the connection after this answer (sends "Connection: close").
  bool close_after = false;
  // Bytes written verbatim in pieces, `piece_delay` apart (an answer that arrives slowly); the
  // connection is closed after the last one, or as soon as the client stops reading.
  std::vector<std::string> raw_pieces{};
  std::chrono::milliseconds piece_delay{0};

  static Response json(int status, const shared::Json& body, HeaderList headers = {});
  static Response text(int status, std::string body, HeaderList headers = {});
};

using Handler = std::function<Response(const RecordedRequest&)>;

struct HttpServerOptions {
  // Serve https with the given certificate of tls.hpp.
  bool tls = false;
  tls::Which cert = tls::Which::localhost;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  explicit HttpServer(Handler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT" (or "https://..."); no trailing slash.
  std::string url() const;
  // The same with host name "localhost".
  std::string url_localhost() const;
  unsigned short port() const;

  void enqueue(Response response);
  void set_handler(Handler handler);

  std::size_t request_count() const;
  RecordedRequest request(std::size_t i) const;  // throws std::out_of_range
  std::vector<RecordedRequest> requests() const;
  // TCP connections accepted so far.
  std::size_t connection_count() const;

  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Refuse new connections (open ones stay), then accept again on the same port.
  void stop_listening();
  void start_listening();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts a server answering every request with `handler`.
std::unique_ptr<HttpServer> serve(Handler handler, HttpServerOptions options = {});

}  // namespace test_support
