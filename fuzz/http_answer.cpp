// HTTP answers as a server on the other end of a connection sends them: status line, header fields,
// bodies by length, chunked or up to the end of the stream. Two requests go out on one client, so
// bytes left over after an answer meet the next request on the kept connection.
//
// Every answer gives a Response or an http::Error; since the peer always ends its side after an
// answer, none may end in a time-out.
#include <chrono>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/loopback.hpp"
#include "shared/http.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = 64 * 1024;

void check_response(const shared::http::Response& r) {
  FUZZ_CHECK(r.status >= 0 && r.status <= 999);
  FUZZ_CHECK(r.body.size() <= kMaxBody);
  for (const auto& [name, value] : r.headers) FUZZ_CHECK(!name.empty());
  (void)r.header("content-type");
}

asio::awaitable<void> two_requests(std::uint16_t port) {
  shared::http::Client client(co_await asio::this_coro::executor, "http://127.0.0.1:" + std::to_string(port) + "/api",
                              {{"Accept", "application/json"}},
                              {.timeouts = {.connect = 10s, .write = 10s, .read = 10s}, .max_body = kMaxBody});
  for (const char* path : {"/first", "/second?x=1"}) {
    try {
      check_response(co_await client.request({.method = "GET", .path = path}));
    } catch (const shared::http::Error& e) {
      FUZZ_CHECK(e.kind() != shared::http::Error::Kind::timeout);
    }
  }
  co_await client.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Loopback net;
  const std::string answer(fuzz::text(data, size));
  net.run(two_requests, [&](std::string_view) { return answer; }, fuzz::Loopback::Mode::answer_and_close);
  return 0;
}
