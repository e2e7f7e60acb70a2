// WebSocket frames as the backend's end of the agent link sends them, after a correct opening
// handshake: the real link reads them (control frames, fragments, close frames, text that is not
// UTF-8, messages over the size limit) and dispatches what it reads. Nothing may fail towards the host.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/loopback.hpp"
#include "shared/ws_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The Sec-WebSocket-Accept value for the client's key.
std::string accept_value(std::string_view request_head) {
  const std::string lower = shared::text::ascii_lower(request_head);
  const auto at = lower.find("\r\nsec-websocket-key:");
  if (at == std::string::npos) return {};
  const auto start = request_head.find_first_not_of(' ', at + 20);
  const auto end = request_head.find("\r\n", start);
  const std::string key = std::string(request_head.substr(start, end - start)) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return reinterpret_cast<const char*>(encoded);
}

shared::LinkTimings timings() {
  shared::LinkTimings t;
  t.backoff_schedule = {1h};  // no second connection within a run
  t.ping_interval = 1h;
  t.handshake_timeout = 10s;
  t.close_timeout = 1s;
  t.max_message_size = 2048;  // small, so that inputs of a few kilobytes reach the limit
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Loopback net;
  const std::string frames(fuzz::text(data, size));
  auto answer = [&](std::string_view head) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept_value(head) + "\r\n\r\n" + frames;
  };
  net.run(
      [&](std::uint16_t port) -> asio::awaitable<void> {
        shared::AgentWSClient link("opensource-agent", "inst", "ws://127.0.0.1:" + std::to_string(port) + "/ws/agent",
                                   "k3y", timings());
        link.on_task([&](const shared::Json& data) -> asio::awaitable<void> {
          // A task is acknowledged at once, as a component would: a write while frames still arrive.
          co_await link.send_status("busy", "task", shared::Json{{"kind", data.is_object() ? "object" : "other"}});
        });
        link.on_instruction([](const shared::Json& data) -> asio::awaitable<void> {
          if (data.is_string() && data.get_ref<const std::string&>() == "fail") throw std::runtime_error("refused");
          co_return;
        });
        co_await link.start();
        co_await net.connections_ended(1);
        co_await link.stop();
        FUZZ_CHECK(!link.connected());
      },
      answer, fuzz::Loopback::Mode::answer_and_close);
  return 0;
}
