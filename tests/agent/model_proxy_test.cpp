// The model API pass-through: what it forwards, with which key, how it streams, what it refuses, and
// that its port closes with the fix. The proxy runs on an event loop of its own thread; the tests talk
// to it over plain sockets so they can read an answer piece by piece.
#include "agent/model_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "shared/text.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/messages_api.hpp"
#include "tests/support/proxy_thread.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/refusing_port.hpp"
#include "tests/support/tls.hpp"

namespace {
namespace asio = boost::asio;
using test_support::HttpServer;
using test_support::MessagesApi;
using test_support::ProxyThread;
using Client = test_support::RawClient;
using test_support::Response;
using testing::HasSubstr;
using testing::Not;

// One whole exchange on a fresh connection: the raw answer.
std::string exchange(unsigned short port, const std::string& method, const std::string& target,
                     std::vector<std::string> headers, const std::string& body = "") {
  Client c(port);
  headers.push_back("Connection: close");
  c.send(method, target, headers, body);
  return c.read_all();
}

int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }

// The body of a chunked answer, its chunks joined.
std::string dechunk(const std::string& answer) {
  std::string body;
  std::size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return body;
  at += 4;
  for (;;) {
    const std::size_t eol = answer.find("\r\n", at);
    if (eol == std::string::npos) return body;
    const std::size_t size = std::stoul(answer.substr(at, eol - at), nullptr, 16);
    if (size == 0) return body;
    body += answer.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

const std::string STREAM_BODY = R"({"model": "m", "stream": true, "tools": [{"name": "Bash"}], "messages": []})";

TEST(ModelProxy, ForwardsWithTheOperatorsKeyAndStreamsEachEventAsItComes) {
  MessagesApi api;
  api.script({{test_support::turn::text("Fixed it.")}});
  api.hold_after(3);  // message_start, content_block_start, ping: then the API pauses
  ProxyThread proxy(api.url());
  EXPECT_THAT(proxy.token(), testing::MatchesRegex("quorvel-fix-[0-9a-f]{64}"));

  Client c(proxy.port());
  c.send("POST", "/v1/messages?beta=true",
         {"x-api-key: " + proxy.token(), "x-app: cli", "anthropic-version: 2023-06-01", "Content-Type: application/json"},
         STREAM_BODY);
  // What the API has sent so far reaches the tool while the API still holds the rest back.
  ASSERT_TRUE(c.read_until("event: ping")) << c.received();
  EXPECT_THAT(c.received(), HasSubstr("content-type: text/event-stream"));
  EXPECT_THAT(c.received(), Not(HasSubstr("message_stop")));
  api.release();
  ASSERT_TRUE(c.read_until("\r\n0\r\n\r\n")) << c.received();
  // The events arrive byte for byte as the API sent them, and the answer ends once.
  std::string sent;
  for (const auto& e : test_support::answer_events({test_support::turn::text("Fixed it.")}, "m", 0)) sent += e;
  EXPECT_EQ(dechunk(c.received()), sent);
  EXPECT_TRUE(c.received().ends_with("\r\n0\r\n\r\n"));
  EXPECT_EQ(c.received().find("\r\n0\r\n\r\n"), c.received().size() - 7);

  const auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(reqs[0].header("x-api-key"), "operator-key");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].body, STREAM_BODY);
  for (const auto& [name, value] : reqs[0].headers) EXPECT_THAT(value, Not(HasSubstr(proxy.token()))) << name;
}

TEST(ModelProxy, RefusesEveryOtherTokenAndEveryPathOutsideTheApi) {
  HttpServer upstream([](const test_support::RecordedRequest&) { return Response::json(200, {{"ok", true}}); });
  ProxyThread proxy(upstream.url());
  const std::string body = "{}";
  struct Case {
    std::vector<std::string> headers;
    std::string target;
    int status;
  };
  const std::vector<Case> cases{
      {{}, "/v1/messages", 401},
      {{"x-api-key: operator-key"}, "/v1/messages", 401},
      {{"x-api-key: " + proxy.token() + "x"}, "/v1/messages", 401},
      {{"Authorization: Bearer wrong"}, "/v1/messages", 401},
      {{"x-api-key: " + proxy.token()}, "/admin", 404},
      {{"x-api-key: " + proxy.token()}, "/v1/../admin", 404},
      {{"Authorization: Bearer " + proxy.token()}, "/v1/models", 200},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(proxy.port(), "POST", c.target, c.headers, body);
    EXPECT_EQ(status_of(answer), c.status) << c.target << " " << (c.headers.empty() ? "" : c.headers[0]);
    if (c.status == 401) {
      EXPECT_THAT(answer, HasSubstr(R"("type": "authentication_error")"));
    }
  }
  EXPECT_EQ(proxy.refused(), 4u);
  // Only the one request with the token and an API path went on, with the operator's key alone.
  ASSERT_EQ(upstream.request_count(), 1u);
  EXPECT_EQ(upstream.request(0).path, "/v1/models");
  EXPECT_EQ(upstream.request(0).header("x-api-key"), "operator-key");
  EXPECT_EQ(upstream.request(0).header("authorization"), std::nullopt);
}

TEST(ModelProxy, PassesTheApisErrorsOnAndAnswers502WhenItCannotBeReached) {
  HttpServer upstream;
  upstream.enqueue(Response::json(529, {{"type", "error"}, {"error", {{"type", "overloaded_error"}}}},
                                  {{"retry-after", "3"}}));
  ProxyThread proxy(upstream.url() + "/gateway/");
  const std::string overloaded =
      exchange(proxy.port(), "POST", "/v1/messages", {"x-api-key: " + proxy.token()}, "{}");
  EXPECT_EQ(status_of(overloaded), 529);
  EXPECT_THAT(overloaded, HasSubstr("overloaded_error"));
  EXPECT_THAT(shared::text::ascii_lower(overloaded), HasSubstr("retry-after: 3"));
  // The configured base address keeps its path.
  EXPECT_EQ(upstream.request(0).target, "/gateway/v1/messages");

  test_support::RefusingPort nobody;
  ProxyThread unreachable("http://127.0.0.1:" + std::to_string(nobody.port()));
  const std::string answer =
      exchange(unreachable.port(), "POST", "/v1/messages", {"x-api-key: " + unreachable.token()}, "{}");
  EXPECT_EQ(status_of(answer), 502);
  EXPECT_THAT(answer, HasSubstr(R"("type": "api_error")"));
}

TEST(ModelProxy, KeepsConnectionsAliveAndClosesItsPortAndEveryConnectionWhenStopped) {
  MessagesApi api;
  ProxyThread proxy(api.url());
  Client c(proxy.port());
  const std::string plain = R"({"model": "m", "messages": []})";
  for (std::size_t i = 1; i <= 2; ++i) {
    c.send("POST", "/v1/messages", {"x-api-key: " + proxy.token()}, plain);
    ASSERT_TRUE(c.read_until_count(R"("output_tokens": 8}})", i)) << c.received();
  }
  EXPECT_EQ(api.requests().size(), 2u);

  // A streamed answer under way when the fix ends is cut off, and nothing connects any more.
  api.hold_after(2);
  Client streaming(proxy.port());
  streaming.send("POST", "/v1/messages", {"x-api-key: " + proxy.token(), "x-app: cli"}, STREAM_BODY);
  ASSERT_TRUE(streaming.read_until("message_start"));
  proxy.stop();
  streaming.read_all();
  EXPECT_THAT(streaming.received(), Not(HasSubstr("message_stop")));
  EXPECT_FALSE(Client(proxy.port()).connected());
  api.release();
}

TEST(ModelProxy, VerifiesAnHttpsApi) {
  HttpServer upstream([](const test_support::RecordedRequest&) { return Response::json(200, {{"ok", true}}); },
                      {.tls = true});
  ProxyThread trusting(upstream.url(), {.ca_file = test_support::tls::ca_file()});
  EXPECT_EQ(status_of(exchange(trusting.port(), "POST", "/v1/messages", {"x-api-key: " + trusting.token()}, "{}")),
            200);
  ProxyThread strangers(upstream.url(), {.ca_file = test_support::tls::other_ca_file()});
  EXPECT_EQ(status_of(exchange(strangers.port(), "POST", "/v1/messages", {"x-api-key: " + strangers.token()}, "{}")),
            502);
  EXPECT_EQ(upstream.request_count(), 1u);
}

TEST(ModelProxy, RefusesABaseAddressThatIsNotHttp) {
  asio::io_context io;
  EXPECT_THROW(agent::ModelProxy(io.get_executor(), "ftp://api.invalid", "k"), std::invalid_argument);
  EXPECT_THROW(agent::ModelProxy(io.get_executor(), "not a url", "k"), std::invalid_argument);
}

}  // namespace
