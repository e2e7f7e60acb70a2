// The loopback fixtures themselves: what they record and how their scripting looks from a client.
// Plain blocking Beast clients drive them here, so a fault in a fixture shows apart from the clients
// under test.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/support/http_server.hpp"
#include "tests/support/tls.hpp"
#include "tests/support/ws_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test_support::HttpServer;
using test_support::Response;
using test_support::WsServer;

using PlainWs = websocket::stream<tcp::socket>;

std::unique_ptr<PlainWs> ws_connect(asio::io_context& ioc, unsigned short port, const std::string& target,
                                    boost::system::error_code& ec) {
  auto ws = std::make_unique<PlainWs>(ioc);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return ws;
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set("X-Test-Header", "yes"); }));
  ws->handshake("127.0.0.1", target, ec);
  return ws;
}

TEST(WsServerTest, RecordsTargetHeadersMessagesAndScriptsSendAndClose) {
  WsServer server;
  asio::io_context ioc;
  boost::system::error_code ec;
  // The target carries a percent-escape and a query. The server records the target exactly as
  // sent, with "%20" left encoded.
  auto ws = ws_connect(ioc, server.port(), "/ws/agent/inst?key=a%20b", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(server.wait_for_connections(1));
  EXPECT_EQ(server.connection(0).target, "/ws/agent/inst?key=a%20b");
  EXPECT_EQ(server.connection(0).header("x-test-header"), "yes");
  EXPECT_EQ(server.url(), "ws://127.0.0.1:" + std::to_string(server.port()));

  // Both writes are text frames. Each frame is recorded as one message, in order.
  ws->text(true);
  ws->write(asio::buffer(std::string("one")));
  ws->write(asio::buffer(std::string("two")));
  ASSERT_TRUE(server.wait_for_messages(0, 2));
  EXPECT_EQ(server.messages(0), (std::vector<std::string>{"one", "two"}));

  // Sending comes before closing, so the client's first read returns "hello" and only the second
  // read meets the close frame with code 4001.
  server.send(0, "hello");
  server.close(0, 4001, "bye");
  beast::flat_buffer buf;
  ws->read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "hello");
  buf.clear();
  // Beast answers the server's close frame itself and ends the read with websocket::error::closed.
  // That automatic echo is why the server then records 4001 as the connection's close code.
  ws->read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws->reason().code, 4001);
  EXPECT_EQ(std::string(ws->reason().reason.c_str()), "bye");
  ASSERT_TRUE(server.wait_for_closed(0));
  EXPECT_EQ(server.connection(0).close_code, 4001);  // the client echoed the code
}

// going_away is sent on the wire as 1001. An empty close_reason sends a close frame with no code,
// which the server records as 1005. Connection indices follow connection order: "/a" is 0, "/b" is
// 1, "/c" is 2.
TEST(WsServerTest, RecordsClientCloseCodesAndDropsWithoutCloseFrame) {
  WsServer server;
  asio::io_context ioc;
  boost::system::error_code ec;

  auto a = ws_connect(ioc, server.port(), "/a", ec);
  ASSERT_FALSE(ec);
  a->close(websocket::close_reason(websocket::close_code::going_away));
  auto b = ws_connect(ioc, server.port(), "/b", ec);
  ASSERT_FALSE(ec);
  b->close(websocket::close_reason{});
  ASSERT_TRUE(server.wait_for_closed(0));
  ASSERT_TRUE(server.wait_for_closed(1));
  EXPECT_EQ(server.connection(0).close_code, 1001);
  EXPECT_EQ(server.connection(1).close_code, 1005);

  auto c = ws_connect(ioc, server.port(), "/c", ec);
  ASSERT_FALSE(ec);
  // Connection 2 exists only once the server has accepted it, so the test waits for three
  // connections before dropping that index.
  ASSERT_TRUE(server.wait_for_connections(3));
  // drop ends the socket without a close frame. The client's read therefore fails with a transport
  // error rather than websocket::error::closed, and close_code stays empty.
  server.drop(2);
  beast::flat_buffer buf;
  c->read(buf, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, websocket::error::closed);  // no close frame arrived
  EXPECT_FALSE(server.connection(2).close_code.has_value());
}

TEST(WsServerTest, RejectsHandshakesAndStopsListening) {
  WsServer server;
  asio::io_context ioc;
  boost::system::error_code ec;

  // A non-zero status refuses the upgrade with that HTTP status. The attempt is counted, but no
  // connection is recorded. Setting 0 afterwards lets later handshakes through.
  server.reject_handshake(403);
  ws_connect(ioc, server.port(), "/x", ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  EXPECT_EQ(server.handshake_attempts(), 1u);
  EXPECT_EQ(server.connection_count(), 0u);
  server.reject_handshake(0);

  // With the acceptor closed, the connect is refused. start_listening reopens on the same port, so
  // server.port() is still the right address.
  server.stop_listening();
  ws_connect(ioc, server.port(), "/x", ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  server.start_listening();
  ws_connect(ioc, server.port(), "/x", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(server.wait_for_connections(1));
}

TEST(WsServerTest, SilentPeerAnswersNoPingAndReadsNothing) {
  WsServer server;
  asio::io_context ioc;
  boost::system::error_code ec;
  auto ws = ws_connect(ioc, server.port(), "/x", ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(server.wait_for_connections(1));
  bool got_pong = false;
  ws->control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) got_pong = true;
  });
  // Beast runs the control callback only while reading. The server sends its pong before it reads
  // the next message, so after "after ping" is recorded the pong is already on the wire, and
  // reading "sync" makes the client process it.
  ws->ping({});
  ws->text(true);
  ws->write(asio::buffer(std::string("after ping")));
  ASSERT_TRUE(server.wait_for_messages(0, 1));  // the pong went out before this message was read
  server.send(0, "sync");
  beast::flat_buffer buf;
  ws->read(buf);
  EXPECT_TRUE(got_pong);
  EXPECT_EQ(server.connection(0).pings, 1u);

  // With pong answers turned off, the ping gets no reply. The later message does not show up on
  // the server either, which the unchanged message count confirms. The pending async_read must
  // still be waiting after 300 ms.
  server.set_answer_pings(false);
  got_pong = false;
  ws->ping({});
  ws->write(asio::buffer(std::string("unheard")));
  bool read_done = false;
  ws->async_read(buf, [&](boost::system::error_code, std::size_t) { read_done = true; });
  ioc.run_for(300ms);
  EXPECT_FALSE(got_pong);
  EXPECT_FALSE(read_done);  // neither a pong nor a close: the socket just stays silent
  EXPECT_EQ(server.connection(0).messages.size(), 1u);
  EXPECT_TRUE(server.connection(0).open);
  // Dropping the connection ends the silent socket. The pending read then completes with an error
  // within the 5 s run.
  server.drop(0);
  ioc.restart();
  ioc.run_for(5s);
  EXPECT_TRUE(read_done);
}

TEST(WsServerTest, ClosesWith1009OnAMessageOverTheLimitAndServesWss) {
  {
    // The 2000-byte message exceeds the 1000-byte limit, so the server closes with 1009 (too_big).
    // The block scope destroys this server before the TLS one starts.
    WsServer server({.max_message_size = 1000});
    asio::io_context ioc;
    boost::system::error_code ec;
    auto ws = ws_connect(ioc, server.port(), "/x", ec);
    ASSERT_FALSE(ec);
    ws->write(asio::buffer(std::string(2000, 'x')));
    beast::flat_buffer buf;
    ws->read(buf, ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(ws->reason().code, websocket::close_code::too_big);
  }
  WsServer server({.tls = true});
  EXPECT_EQ(server.url().substr(0, 6), "wss://");
  asio::io_context ioc;
  // The client trusts only the test CA. It checks the name "localhost" and sends it as SNI, while
  // connecting by IP. This matches server_cert(), which names both localhost and 127.0.0.1.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(test_support::tls::ca_file());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(ioc, ctx);
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("localhost", "/secure");
  ws.write(asio::buffer(std::string("over tls")));
  ASSERT_TRUE(server.wait_for_messages(0, 1));
  EXPECT_EQ(server.messages(0)[0], "over tls");
}

// A blocking HTTP/1.1 exchange on an open socket.
http::response<http::string_body> exchange(tcp::socket& sock, beast::flat_buffer& buf, http::verb verb,
                                           const std::string& target, const std::string& body = "") {
  // Version 11 is HTTP/1.1, which keeps the connection alive, so repeated calls reuse one socket.
  // prepare_payload sets Content-Length from the body. The caller's buffer is reused because a
  // read may buffer bytes past one response.
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set("X-Agent-Key", "k");
  req.body() = body;
  req.prepare_payload();
  http::write(sock, req);
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return res;
}

// The answer order is: queued responses first; then 404 while neither a queue entry nor a handler
// exists; then the handler once one is set.
TEST(HttpServerTest, AnswersFromFifoThenHandlerThenNotFoundAndRecordsRequests) {
  HttpServer server;
  server.enqueue(Response::json(201, {{"id", "c1"}}));
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  beast::flat_buffer buf;

  // The request is recorded with a decoded path ("/api/a b") and the raw query. Values are decoded
  // per key, so "y%26z" becomes "y&z" and a repeated "tag" gives both values. "empty=" and a bare
  // "flag" both read as "".
  auto first = exchange(sock, buf, http::verb::post, "/api/a%20b?tag=x&tag=y%26z&empty=&flag", R"({"a": 1})");
  EXPECT_EQ(first.result_int(), 201u);
  EXPECT_EQ(first.body(), R"({"id": "c1"})");
  EXPECT_EQ(first[http::field::content_type], "application/json");
  EXPECT_EQ(exchange(sock, buf, http::verb::get, "/nothing").result_int(), 404u);
  server.set_handler([](const test_support::RecordedRequest& r) { return Response::text(200, "echo " + r.path); });
  EXPECT_EQ(exchange(sock, buf, http::verb::get, "/p").body(), "echo /p");

  ASSERT_EQ(server.request_count(), 3u);
  auto r = server.request(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/a b");
  EXPECT_EQ(r.raw_query, "tag=x&tag=y%26z&empty=&flag");
  EXPECT_EQ(r.query_all("tag"), (std::vector<std::string>{"x", "y&z"}));
  EXPECT_EQ(r.query_value("empty"), "");
  EXPECT_EQ(r.query_value("flag"), "");
  EXPECT_EQ(r.header("x-agent-key"), "k");
  EXPECT_EQ(r.json()["a"], 1);
  // All three exchanges used one keep-alive socket, so each request carries connection index 0.
  EXPECT_EQ(server.connection_count(), 1u);  // keep-alive: one connection for all three
  EXPECT_EQ(server.request(2).connection, 0u);
}

TEST(HttpServerTest, DelaysAndClosesWithoutAnswerOnRequest) {
  HttpServer server;
  // The first queued answer waits 200 ms before sending 204. The second closes the socket
  // unanswered, so the blocking read throws.
  server.enqueue({.status = 204, .delay = 200ms});
  server.enqueue({.close_without_answer = true});
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  beast::flat_buffer buf;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(sock, buf, http::verb::get, "/slow").result_int(), 204u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_THROW(exchange(sock, buf, http::verb::get, "/drop"), boost::system::system_error);
  // The dropped request still counts as received, so two requests are recorded.
  EXPECT_TRUE(server.wait_for_requests(2));
}

}  // namespace
