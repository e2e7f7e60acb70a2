// The HTTP client against the loopback fixtures: what goes on the wire, connection reuse, each
// time-out phase, TLS verification and what error texts may show.
#include "shared/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "shared/text.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/tls.hpp"

namespace {

namespace asio = boost::asio;
namespace http = shared::http;
using namespace std::chrono_literals;
using test_support::HttpServer;
using test_support::Response;

// Runs one coroutine of the test to its end on the test's own loop.
template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> aw) {
  // co_spawn with use_future gives a future that holds the coroutine's result or its exception,
  // and get() rethrows that exception. A failing request therefore reaches the caller as an
  // http::Error.
  auto fut = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  // run() returns once the loop runs out of work and leaves it stopped. Without restart, every run
  // after the first on the same io_context would return at once, and fut.get() would wait forever.
  ioc.restart();
  ioc.run();
  return fut.get();
}

// Runs the loop only until this one request ends. The client lives across these calls, so a kept
// connection from one call is reused by the next.
http::Response get(asio::io_context& ioc, http::Client& client, http::Request req = {}) {
  return run(ioc, client.request(std::move(req)));
}

// Returns the caught error so the test can check its kind and its text.
http::Error expect_error(asio::io_context& ioc, http::Client& client, http::Request req = {}) {
  try {
    get(ioc, client, std::move(req));
  } catch (const http::Error& e) {
    return e;
  }
  // A request that succeeds marks the test failed. An empty protocol error is returned so the
  // caller's checks still have a value to look at.
  ADD_FAILURE() << "the request did not fail";
  return http::Error(http::Error::Kind::protocol, "");
}

// Listens but never accepts: the kernel completes the TCP handshake and buffers what arrives, then
// nothing is ever answered (TLS handshakes and large writes stall).
struct SilentListener {
  asio::io_context ioc;
  // Port 0 lets the kernel pick a free port, which url() reads back through local_endpoint. The
  // acceptor listens as soon as it is built, but accept is never called.
  asio::ip::tcp::acceptor acceptor{ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string url(const std::string& scheme) const {
    // The scheme decides what stalls: with "https" the client waits in the TLS handshake, with
    // "http" it waits once the socket buffers are full.
    return scheme + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
};

TEST(HttpClientTest, SendsRequestLineQueryHeadersAndJsonBody) {
  HttpServer server;
  server.enqueue(Response::json(201, {{"id", "c1"}}, {{"X-Trace", "t1"}}));
  asio::io_context ioc;
  // The base ends in a slash and the path starts with one, and the recorded path "/api/v1/items"
  // shows they are joined with a single slash. The default Accept is replaced by the request's
  // lowercase "accept", so header names are matched without regard to case.
  http::Client client(ioc.get_executor(), server.url() + "/api/v1/",
                      {{"X-Agent-Key", "k"}, {"Accept", "text/plain"}});
  http::Request req{.method = "POST",
                    .path = "/items",
                    .query = {{"tag", "a b"}, {"tag", "x&y=z"}, {"name", "\xC3\xBC/?+~"}},
                    .headers = {{"accept", "application/json"}}};
  http::json_body(req, {{"b", 1}, {"a", "\xC3\xA9"}});
  auto resp = get(ioc, client, req);

  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.header("x-trace"), "t1");
  EXPECT_EQ(shared::json::parse(resp.body)["id"], "c1");
  auto r = server.request(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/items");
  EXPECT_EQ(r.raw_query, "tag=a%20b&tag=x%26y%3Dz&name=%C3%BC%2F%3F%2B~");
  EXPECT_EQ(r.query_all("tag"), (std::vector<std::string>{"a b", "x&y=z"}));
  EXPECT_EQ(r.query_value("name"), "\xC3\xBC/?+~");
  EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.header("x-agent-key"), "k");
  int accepts = 0;
  // Counts without regard to case, because a second Accept in different case would still pass
  // header("accept") while two were sent.
  for (const auto& [k, v] : r.headers) accepts += shared::text::ascii_lower(k) == "accept";
  EXPECT_EQ(accepts, 1);
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"b": 1, "a": "\u00e9"})");
  // The declared length must equal the bytes of the serialized body.
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
}

TEST(HttpClientTest, PathsJoinTheBaseAndAbsoluteAddressesReplaceIt) {
  HttpServer server([](const test_support::RecordedRequest&) { return Response{.status = 204}; });
  HttpServer other([](const test_support::RecordedRequest&) { return Response{.status = 200}; });
  asio::io_context ioc;
  // This base has no trailing slash, unlike the one in the previous test.
  http::Client client(ioc.get_executor(), server.url() + "/api");
  get(ioc, client, {.path = "projects/0.1/bids/"});
  get(ioc, client, {.path = "/a%2Fb c?x=1", .query = {{"y", "2"}}});
  get(ioc, client, {.method = "delete"});
  // A path that is a full address replaces the base entirely. Its own query is kept, and the
  // request's query is appended after '&'.
  EXPECT_EQ(get(ioc, client, {.path = other.url() + "/abs?x=1", .query = {{"y", "2"}}}).status, 200);

  // A relative path is joined to the base with one slash, and its dots and trailing slash are kept
  // as they are.
  EXPECT_EQ(server.request(0).target, "/api/projects/0.1/bids/");
  // An existing %2F passes through undecoded while the space is encoded. The query written in the
  // path stays, and y=2 follows it.
  EXPECT_EQ(server.request(1).target, "/api/a%2Fb%20c?x=1&y=2");
  // An empty path leaves the base path unchanged, and a lowercase method is sent upper-cased.
  EXPECT_EQ(server.request(2).target, "/api");
  EXPECT_EQ(server.request(2).method, "DELETE");
  EXPECT_EQ(other.request(0).target, "/abs?x=1&y=2");
}

TEST(HttpClientTest, KeepsOneConnectionUntilClosedAndReconnectsOnceWhenThePeerDroppedIt) {
  HttpServer server([](const test_support::RecordedRequest&) { return Response::text(200, "ok"); });
  asio::io_context ioc;
  http::Client client(ioc.get_executor(), server.url());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(ioc, client).body, "ok");
  // connection_count counts accepted TCP connections, so three requests sharing one socket give 1.
  EXPECT_EQ(server.connection_count(), 1u);

  // close() drops the kept connection, so the next request has to open a second one.
  run(ioc, client.close());
  get(ioc, client);
  EXPECT_EQ(server.connection_count(), 2u);

  // Answered as keep-alive, then closed by the server behind the client's back.
  server.enqueue({.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"});
  // This answer has no Connection header, so the client keeps the socket even though the server
  // closes it after writing.
  EXPECT_EQ(get(ioc, client).body, "hi");
  EXPECT_EQ(get(ioc, client).body, "ok");
  // The dead socket is replaced exactly once: one new connection, and the GET succeeds on it.
  EXPECT_EQ(server.connection_count(), 3u);

  // "Connection: close" is honoured.
  server.enqueue({.status = 200, .close_after = true});
  get(ioc, client);
  get(ioc, client);
  // The answer carrying close_after is not kept, so the following request opens connection number
  // four.
  EXPECT_EQ(server.connection_count(), 4u);
}

// A peer that reads a whole request on a kept connection and then drops it may have acted on it: only a
// request that may safely be repeated goes again, on a fresh connection; a POST or PATCH fails.
TEST(HttpClientTest, ARequestThePeerMayHaveReadIsSentAgainOnlyWhenRepeatable) {
  struct Case {
    std::string method;
    bool repeated;
  };
  // POST and PATCH are the only cases where the dropped request must not go out again. The other
  // methods are idempotent in HTTP and are repeated.
  const std::vector<Case> cases{{"POST", false}, {"PATCH", false}, {"GET", true},
                                {"PUT", true},   {"DELETE", true}, {"OPTIONS", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    HttpServer server([](const test_support::RecordedRequest&) { return Response::text(200, "ok"); });
    asio::io_context ioc;
    http::Client client(ioc.get_executor(), server.url());
    get(ioc, client);  // leaves the connection kept
    // The server reads the next request whole, then closes without answering.
    server.enqueue({.close_without_answer = true});
    const http::Request req{.method = c.method, .path = "/bids", .body = R"({"amount": 150})"};
    if (c.repeated) {
      EXPECT_EQ(get(ioc, client, req).body, "ok");
      // Three requests were recorded: the first GET, the dropped one, and the repeat. The repeat
      // has connection index 1, which is the second connection opened.
      EXPECT_EQ(server.request_count(), 3u);
      EXPECT_EQ(server.request(2).connection, 1u);
      continue;
    }
    auto err = expect_error(ioc, client, req);
    EXPECT_EQ(err.kind(), http::Error::Kind::closed) << err.what();
    // Only two recorded requests shows that the POST or PATCH was not written again.
    EXPECT_EQ(server.request_count(), 2u) << "sent twice";
  }
}

// A kept connection that the peer is seen to have closed before anything was written to it is simply
// replaced: nothing of the request reached the old one, so a POST goes out once, on the new one.
TEST(HttpClientTest, APostGoesOnAFreshConnectionWhenTheKeptOneWasClosedBeforeWriting) {
  HttpServer server([](const test_support::RecordedRequest&) { return Response::text(200, "ok"); });
  server.enqueue({.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"});  // then closed
  asio::io_context ioc;
  http::Client client(ioc.get_executor(), server.url());
  EXPECT_EQ(get(ioc, client).body, "hi");
  // The wait lets the server's close arrive, so the client sees the kept socket as closed before
  // it writes anything. Without it, the POST could take the not-repeatable path of the previous
  // test.
  std::this_thread::sleep_for(200ms);  // the close reaches the client's socket
  EXPECT_EQ(get(ioc, client, {.method = "POST", .body = "once"}).body, "ok");
  ASSERT_EQ(server.request_count(), 2u);
  // The single POST arrived on connection index 1, the fresh one; the closed socket received
  // nothing.
  EXPECT_EQ(server.request(1).connection, 1u);
}

TEST(HttpClientTest, ReturnsRedirectsAsTheyAre) {
  HttpServer server;
  server.enqueue({.status = 302, .headers = {{"Location", "/elsewhere"}}});
  asio::io_context ioc;
  http::Client client(ioc.get_executor(), server.url());
  auto resp = get(ioc, client, {.path = "/start"});
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.header("location"), "/elsewhere");
  // One recorded request shows the client did not follow the Location header.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClientTest, EachPhaseHasItsOwnTimeout) {
  HttpServer slow;
  // This is the delayed answer for the "read" case. A second one for the per-request override is
  // queued below.
  slow.enqueue({.status = 200, .delay = 5s});
  SilentListener silent;
  const http::Timeouts generous{.connect = 5s, .write = 5s, .read = 5s};
  struct Case {
    std::string name;
    std::string base;
    http::Request req;
    http::Timeouts timeouts;
    std::string text;
  };
  // Each case sets only the phase under test to 300 ms and the other phases to 5 s. A time-out
  // within the 3 s bound can then come only from that phase, and its text must name it. The 64 MiB
  // body cannot fit in the buffers of a listener that never reads.
  std::vector<Case> cases{
      {"read", slow.url(), {}, {.connect = 5s, .write = 5s, .read = 300ms}, "waiting for the answer"},
      {"connect (TLS handshake)", silent.url("https"), {}, {.connect = 300ms, .write = 5s, .read = 5s}, "TLS handshake"},
      {"write", silent.url("http"), {.method = "POST", .body = std::string(64 << 20, 'x')},
       {.connect = 5s, .write = 300ms, .read = 5s}, "sending"},
      {"per-request override", slow.url(), {.timeouts = http::Timeouts{.connect = 5s, .write = 5s, .read = 300ms}},
       generous, "waiting for the answer"},
  };
  slow.enqueue({.status = 200, .delay = 5s});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    http::Client client(ioc.get_executor(), c.base, {}, {.timeouts = c.timeouts});
    auto start = std::chrono::steady_clock::now();
    auto err = expect_error(ioc, client, c.req);
    EXPECT_EQ(err.kind(), http::Error::Kind::timeout) << err.what();
    EXPECT_NE(std::string(err.what()).find(c.text), std::string::npos) << err.what();
    // Staying under 3 s shows that the 300 ms limit fired and not one of the 5 s limits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

// The read time-out bounds each wait for answer data, not the whole answer; only a peer that trickles
// for ten times the time-out in all is cut off.
TEST(HttpClientTest, TheReadTimeoutAppliesToEachWaitForAnswerData) {
  HttpServer server;
  // The head arrives first, then eight one-byte pieces 100 ms apart. The whole answer takes about
  // 800 ms, longer than the 500 ms read limit, yet no single wait does.
  std::vector<std::string> slow{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n"};
  for (char c : std::string("abcdefgh")) slow.emplace_back(1, c);
  server.enqueue({.raw_pieces = slow, .piece_delay = 100ms});
  std::vector<std::string> endless{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"};
  // Resizing to 1001 adds 1000 one-byte pieces after the head, matching Content-Length 1000.
  endless.resize(1001, "x");
  server.enqueue({.raw_pieces = endless, .piece_delay = 20ms});

  asio::io_context ioc;
  http::Client client(ioc.get_executor(), server.url(), {}, {.timeouts = {.connect = 5s, .write = 5s, .read = 500ms}});
  EXPECT_EQ(get(ioc, client).body, "abcdefgh");  // 800 ms in all, no wait longer than 100 ms

  // 20 s to the end at 20 ms a byte; the whole-answer bound of ten read time-outs (2 s) ends it.
  http::Client trickled(ioc.get_executor(), server.url(), {}, {.timeouts = {.connect = 5s, .write = 5s, .read = 200ms}});
  // Each 20 ms gap is well inside 200 ms, so only the whole-answer bound can produce this error.
  auto err = expect_error(ioc, trickled);
  EXPECT_EQ(err.kind(), http::Error::Kind::timeout) << err.what();
  EXPECT_NE(std::string(err.what()).find("whole answer"), std::string::npos) << err.what();
}

TEST(HttpClientTest, FailuresOfThePeerAreErrorsOfTheirKind) {
  HttpServer server;
  asio::io_context ioc;
  // With max_body 1000, a body of exactly 1000 bytes passes and 1001 bytes fails.
  http::Client client(ioc.get_executor(), server.url(), {}, {.max_body = 1000});

  server.enqueue(Response::text(200, std::string(1000, 'a')));
  EXPECT_EQ(get(ioc, client).body.size(), 1000u);
  server.enqueue(Response::text(200, std::string(1001, 'a')));
  EXPECT_EQ(expect_error(ioc, client).kind(), http::Error::Kind::protocol);
  // With no length the body runs until the peer closes. The size limit still applies and turns
  // 5000 bytes into a protocol error.
  server.enqueue({.raw = "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'b')});  // body runs to the end
  EXPECT_EQ(expect_error(ioc, client).kind(), http::Error::Kind::protocol);
  server.enqueue({.raw = "garbage\r\n\r\n"});
  EXPECT_EQ(expect_error(ioc, client).kind(), http::Error::Kind::protocol);
  server.enqueue({.close_without_answer = true});
  EXPECT_EQ(expect_error(ioc, client).kind(), http::Error::Kind::closed);
  // Ten bytes are declared but five arrive before the close, so this is closed rather than
  // protocol.
  server.enqueue({.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"});
  EXPECT_EQ(expect_error(ioc, client).kind(), http::Error::Kind::closed);
  // An undeclared body ending at the close is accepted when it stays within the limit.
  server.enqueue({.raw = "HTTP/1.1 200 OK\r\n\r\nuntil the end"});
  EXPECT_EQ(get(ioc, client).body, "until the end");

  server.stop_listening();
  // With nothing listening, the failure is of kind connect.
  EXPECT_EQ(expect_error(ioc, client).kind(), http::Error::Kind::connect);
}

TEST(HttpClientTest, TlsVerifiesTheChainAndTheHostName) {
  using test_support::tls::Which;
  struct Case {
    std::string name;
    Which cert;
    bool localhost_name;
    std::string ca_file;
    bool ok;
  };
  const std::string test_ca = test_support::tls::ca_file();
  // Only a chain to the test CA together with a matching name passes. An empty ca_file means the
  // system store is used, per the last case's name.
  std::vector<Case> cases{
      {"test CA, IP address", Which::localhost, false, test_ca, true},
      {"test CA, host name", Which::localhost, true, test_ca, true},
      {"certificate for another host", Which::wrong_host, true, test_ca, false},
      {"certificate from an untrusted CA", Which::untrusted, true, test_ca, false},
      {"system store does not know the test CA", Which::localhost, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server({.tls = true, .cert = c.cert});
    server.enqueue(Response::text(200, "secure"));
    asio::io_context ioc;
    // url() gives the IP address and url_localhost() gives a host name, so each name form is
    // checked against the same certificate.
    http::Client client(ioc.get_executor(), c.localhost_name ? server.url_localhost() : server.url(), {},
                        {.ca_file = c.ca_file});
    if (c.ok) {
      EXPECT_EQ(get(ioc, client).body, "secure");
      continue;
    }
    auto err = expect_error(ioc, client);
    EXPECT_EQ(err.kind(), http::Error::Kind::tls) << err.what();
    // No recorded request shows that a failed verification stops the exchange before any request
    // reaches the server.
    EXPECT_EQ(server.request_count(), 0u);
  }
}

TEST(HttpClientTest, TlsPeerClosingWithoutCloseNotifyEndsTheBody) {
  HttpServer server({.tls = true});
  // This answer has no length and ends with a TLS close that lacks close_notify. It must be taken
  // as the end of the body, and the next request must still succeed.
  server.enqueue({.raw = "HTTP/1.1 200 OK\r\n\r\nto the end"});
  server.enqueue(Response::text(200, "next"));
  asio::io_context ioc;
  http::Client client(ioc.get_executor(), server.url(), {}, {.ca_file = test_support::tls::ca_file()});
  EXPECT_EQ(get(ioc, client).body, "to the end");
  EXPECT_EQ(get(ioc, client).body, "next");
}

TEST(HttpClientTest, ErrorTextsNameHostAndPortOnly) {
  HttpServer server;
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  // These strings appear in the base's credentials, path and query, and in a request query name
  // and a header value. None of them may show in an error text.
  const std::vector<std::string> secrets{"hunter2", "s3cret-query", "s3cret-header", "/private", "token"};
  // "refused" comes last because stop_listening is never undone.
  std::vector<std::pair<std::string, std::function<void()>>> setups{
      {"timeout", [&] { server.enqueue({.delay = 5s}); }},
      {"too large", [&] { server.enqueue(Response::text(200, std::string(2000, 'x'))); }},
      {"closed", [&] { server.enqueue({.close_without_answer = true}); }},
      {"refused", [&] { server.stop_listening(); }},  // last: the server stays closed
  };
  for (auto& [name, setup] : setups) {
    SCOPED_TRACE(name);
    setup();
    asio::io_context ioc;
    http::Client client(ioc.get_executor(), "http://user:hunter2@" + authority + "/private?base=s3cret-query", {},
                        {.timeouts = {.connect = 2s, .write = 2s, .read = 300ms}, .max_body = 1000});
    auto err = expect_error(ioc, client,
                            {.path = "/private/x", .query = {{"token", "s3cret-query"}},
                             .headers = {{"Authorization", "Bearer s3cret-header"}}});
    std::string text = err.what();
    // The authority must be named so the failing peer can be identified.
    EXPECT_NE(text.find(authority), std::string::npos) << text;
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << text;
  }
}

TEST(HttpClientTest, RejectsAddressesThatAreNotHttpAndHeadersWithLineBreaks) {
  asio::io_context ioc;
  // The cases are a wrong scheme, a missing scheme, an empty string, and a missing host. The
  // constructor itself throws invalid_url for each.
  for (std::string base : {"ftp://host/", "127.0.0.1:80", "", "http://", "https:///path", "not a url"}) {
    SCOPED_TRACE(base);
    try {
      http::Client client(ioc.get_executor(), base);
      ADD_FAILURE() << "accepted";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), http::Error::Kind::invalid_url);
    }
  }
  // The kinds expected below are not connect, so these checks fail the request before any
  // connection to this port is tried.
  http::Client client(ioc.get_executor(), "http://127.0.0.1:1");
  // "%zz" is not a valid percent escape.
  EXPECT_EQ(expect_error(ioc, client, {.path = "/bad%zz"}).kind(), http::Error::Kind::invalid_url);
  // A value smuggling a header of its own is never sent.
  EXPECT_EQ(expect_error(ioc, client, {.headers = {{"X-Key", "k\r\nX-Admin: 1"}}}).kind(), http::Error::Kind::protocol);
}

TEST(HttpClientTest, UrlEncodeKeepsOnlyUnreservedCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"abcXYZ019-._~", "abcXYZ019-._~"}, {"a b", "a%20b"},   {"a+b", "a%2Bb"},
      {"k=v&x", "k%3Dv%26x"},             {"/?#[]@", "%2F%3F%23%5B%5D%40"},
      {"\xC3\xBC", "%C3%BC"},             {"", ""},
  };
  // Only letters, digits and "-._~" stay as they are. Every other byte becomes %XX in uppercase
  // hex, and an empty input stays empty.
  for (const auto& [in, out] : cases) EXPECT_EQ(http::url_encode(in), out) << in;
}

}  // namespace
