// The model client: the request form on the wire, the retry policy, failures that end the agent, and
// the reading of replies of any shape.
#include "agent/model.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>

#include "tests/support/agent_harness.hpp"
#include "tests/support/http_server.hpp"

namespace asio = boost::asio;
using test_support::Response;
using namespace std::chrono_literals;

namespace {

// Sets `ANTHROPIC_BASE_URL` for this scope, overwriting any earlier value, and removes it on
// destruction. This lets each loop iteration point the client at its own server.
struct BaseUrl {
  explicit BaseUrl(const std::string& url) { ::setenv("ANTHROPIC_BASE_URL", url.c_str(), 1); }
  ~BaseUrl() { ::unsetenv("ANTHROPIC_BASE_URL"); }
};

// Runs one `create` call in a coroutine on a fresh io_context. `io.run()` blocks until the call
// finishes, and `future.get()` rethrows any exception the coroutine raised, such as `ModelError`.
shared::Json ask(const std::string& system = "sys", const std::string& user = "usr") {
  asio::io_context io;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<shared::Json> {
        agent::ModelClient client(co_await asio::this_coro::executor, "sk-test");
        co_return co_await client.create(system, user);
      },
      asio::use_future);
  io.run();
  return future.get();
}

}  // namespace

TEST(ModelRequest, SendsTheMessagesApiForm) {
  test_support::HttpServer server;
  server.enqueue(Response::json(200, test_support::model_reply("[0]")));
  // The trailing slash on the base URL must still yield the path "/v1/messages" checked below.
  BaseUrl base(server.url() + "/");
  auto reply = ask("the system text", "the user text \xc3\xa9");
  EXPECT_EQ(agent::unwrap_model_reply(reply), "[0]");

  ASSERT_EQ(server.request_count(), 1u);
  auto r = server.request(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/messages");
  EXPECT_EQ(r.header("x-api-key"), "sk-test");
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto body = r.json();
  std::vector<std::string> members;
  for (const auto& [k, v] : body.items()) members.push_back(k);
  // The order of the body's members is asserted, not only their presence.
  EXPECT_EQ(members, (std::vector<std::string>{"model", "max_tokens", "system", "messages"}));
  EXPECT_EQ(body["model"], "claude-sonnet-4-20250514");
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["system"], "the system text");
  EXPECT_EQ(body["messages"],
            shared::Json::parse(R"([{"role": "user", "content": "the user text \u00e9"}])"));
}

// At most three requests are made: the first plus two retries. When the cases include "rate
// limited throughout", the fourth, successful answer is never requested. The `x-should-retry`
// header overrides the status in both directions, and the small `retry-after-ms` values keep the
// test fast.
TEST(ModelRequest, RetriesPassingFailuresTwice) {
  struct Case {
    const char* name;
    std::vector<Response> answers;
    bool succeeds;
    std::size_t requests;
  };
  auto fast = [](int status) {
    return Response::json(status, {{"type", "error"}}, {{"retry-after-ms", "10"}});
  };
  const auto ok = Response::json(200, test_support::model_reply("fine"));
  const std::vector<Case> cases{
      {"overloaded then fine", {fast(529), fast(500), ok}, true, 3},
      {"rate limited throughout", {fast(429), fast(429), fast(429), ok}, false, 3},
      {"timeout and conflict are retried", {fast(408), fast(409), ok}, true, 3},
      {"a refused key is not retried", {fast(401), ok}, false, 1},
      {"a bad request is not retried", {fast(400), ok}, false, 1},
      {"the server says not to retry", {Response::json(503, {}, {{"x-should-retry", "false"}}), ok}, false, 1},
      {"the server asks for a retry", {Response::json(400, {}, {{"x-should-retry", "true"}, {"retry-after-ms", "5"}}), ok},
       true, 2},
      {"a dropped connection is retried",
       {Response{.close_without_answer = true}, ok}, true, 2},
  };
  // A new server and `BaseUrl` for each case keep leftover queued answers from reaching the next
  // case.
  for (const auto& c : cases) {
    test_support::HttpServer server;
    for (const auto& a : c.answers) server.enqueue(a);
    BaseUrl base(server.url());
    if (c.succeeds) {
      EXPECT_EQ(agent::unwrap_model_reply(ask()), "fine") << c.name;
    } else {
      EXPECT_THROW(ask(), agent::ModelError) << c.name;
    }
    EXPECT_EQ(server.request_count(), c.requests) << c.name;
  }
}

TEST(ModelRequest, FailuresNameTheStatusAndNeverTheKey) {
  test_support::HttpServer server;
  server.enqueue(Response::json(401, {{"error", {{"message", "invalid x-api-key"}}}}));
  BaseUrl base(server.url());
  try {
    ask();
    FAIL() << "no error";
  } catch (const agent::ModelError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("401"), std::string::npos) << what;
    // The message must name the status but must not contain the API key.
    EXPECT_EQ(what.find("sk-test"), std::string::npos) << what;
  }
}

TEST(ModelRequest, AnUnreachableServiceFailsAfterItsRetries) {
  // The server is destroyed when the block ends, leaving a port with nothing serving it.
  unsigned short port;
  {
    test_support::HttpServer gone;
    port = gone.port();
  }
  BaseUrl base("http://127.0.0.1:" + std::to_string(port));
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(ask(), agent::ModelError);
  // Two back-offs of about half a second and a second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
}

// A 200 status whose body cannot be parsed as JSON still ends in `ModelError`.
TEST(ModelRequest, ABodyThatIsNotJsonFailsTheRequest) {
  test_support::HttpServer server;
  server.enqueue(Response::text(200, "<html>proxy error</html>"));
  BaseUrl base(server.url());
  EXPECT_THROW(ask(), agent::ModelError);
}

// Whitespace is trimmed, and an opening fence is dropped up to its first line break. A closing
// fence is dropped only when an opening fence was found: in "```json\n[2, 0]\n```" it goes, but
// the newline before it stays. A fence with no line break yields "". Any reply without a string
// `text` in its first content block yields "".
TEST(UnwrapModelReply, ReadsTheFirstTextBlockAndRemovesAnOpeningFence) {
  struct Case {
    const char* name;
    shared::Json reply;
    std::string text;
  };
  auto text = [](const std::string& t) { return test_support::model_reply(t); };
  const std::vector<Case> cases{
      {"plain", text("[1, 2]"), "[1, 2]"},
      {"trimmed", text("  \n[1]\n\t "), "[1]"},
      {"fenced with a tag", text("```json\n[2, 0]\n```"), "[2, 0]\n"},
      {"fenced without a tag", text("```\n{\"a\": 1}```"), "{\"a\": 1}"},
      {"fence without a line break", text("```[1]```"), ""},
      {"opening fence only", text("```json\n[3]"), "[3]"},
      {"fence not at the start stays", text("Here:\n```json\n[1]\n```"), "Here:\n```json\n[1]\n```"},
      {"closing fence alone stays", text("[1]\n```"), "[1]\n```"},
      {"no content", shared::Json::parse(R"({"content": []})"), ""},
      {"content missing", shared::Json::parse(R"({"id": "m"})"), ""},
      {"content not a list", shared::Json::parse(R"({"content": "x"})"), ""},
      {"first block without text", shared::Json::parse(R"({"content": [{"type": "tool_use"}, {"text": "x"}]})"), ""},
      {"text not a string", shared::Json::parse(R"({"content": [{"text": 5}]})"), ""},
      {"reply not an object", shared::Json::parse("[1]"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::unwrap_model_reply(c.reply), c.text) << c.name;
}
