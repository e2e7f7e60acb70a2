// A scripted WebSocket peer on 127.0.0.1 for tests of the agent link and anything else that speaks ws/wss.
//
// The server listens on an ephemeral port, runs on its own thread and records everything it receives:
// each accepted connection's request target (path + query) and headers, the text messages received in
// order, the close frame received, the pings received. Tests drive it from the test thread:
//
//   test_support::WsServer server;                       // plain ws; {.tls = true} for wss (test CA)
//   shared::AgentWSClient link("opensource-agent", "inst", server.url(), "k3y");
//   ... start the link on an io_context in the test ...
//   ASSERT_TRUE(server.wait_for_connections(1));
//   EXPECT_EQ(server.connection(0).target, "/inst?key=k3y");
//   server.send(0, R"({"type": "task", "data": {}})");
//   ASSERT_TRUE(server.wait_for_messages(0, 2));
//   EXPECT_EQ(server.messages(0)[1], R"({"type": "status", ...})");
//   server.close(0, 4000);                               // close frame with code 4000
//   server.drop(0);                                      // or: TCP close, no close frame
//   server.set_answer_pings(false);                      // half-open peer: reads and answers nothing
//   server.reject_handshake(403);                        // next upgrades are answered 403
//   server.stop_listening(); server.start_listening();   // refuse connections, then accept again
//
// Connections are numbered from 0 in the order their handshake was accepted. Rejected or stalled
// upgrade requests are not connections; they are counted in `handshake_attempts`. Every accessor
// returns a copy taken under a lock, so it may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct WsServerOptions {
  // Serve wss with the server certificate of tls.hpp (trusted by `tls::ca_file()`).
  bool tls = false;
  // Largest incoming message; a bigger one makes the server fail the connection with close code 1009.
  std::size_t max_message_size = 16 * 1024 * 1024;
};

// What the server knows about one accepted connection.
struct WsConnection {
  // Request target of the upgrade: path and query as sent, e.g. "/ws/agent/inst?key=k".
  std::string target;
  // Upgrade request headers in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // Text messages received, in order. Binary messages are counted in `binary_messages` only.
  std::vector<std::string> messages;
  std::size_t binary_messages = 0;
  // Pings received (and, unless pings are not answered, answered with a pong).
  std::size_t pings = 0;
  // Close frame received from the client: its code, 1005 for a close frame without a code, nullopt
  // when none arrived (yet). `close_reason` is the reason text of that frame.
  std::optional<int> close_code;
  std::string close_reason;
  // False once the connection has ended, whoever ended it.
  bool open = true;

  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class WsServer {
 public:
  explicit WsServer(WsServerOptions options = {});
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // "ws://127.0.0.1:PORT" (or "wss://127.0.0.1:PORT"); append the path the client should use.
  std::string url() const;
  // The same with host name "localhost" (the test certificate names both).
  std::string url_localhost() const;
  unsigned short port() const;

  // --- recorded state (copies) ---
  std::size_t connection_count() const;
  WsConnection connection(std::size_t conn) const;  // throws std::out_of_range
  std::vector<WsConnection> connections() const;
  std::vector<std::string> messages(std::size_t conn) const;
  // Upgrade requests received, accepted or not.
  std::size_t handshake_attempts() const;

  // --- waits: true when reached, false after the time-out ---
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_messages(std::size_t conn, std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until connection `conn` has ended (close handshake done, dropped, or failed).
  bool wait_for_closed(std::size_t conn, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_handshake_attempts(std::size_t n,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // --- scripting; each acts asynchronously, in order per connection, on the server's thread ---
  void send(std::size_t conn, std::string text);
  // Sends a close frame with `code` (and reason) and completes the closing handshake.
  void close(std::size_t conn, int code, std::string reason = "");
  // Sends a close frame that carries no code.
  void close_without_code(std::size_t conn);
  // Closes the TCP connection without a close frame.
  void drop(std::size_t conn);

  // false: from now on every connection, open or new, reads nothing and answers nothing (no pong, no
  // close reply) while its socket stays open, like a peer that vanished without a FIN. New connections
  // still complete the upgrade first. true: later connections behave normally again (connections
  // already frozen stay frozen).
  void set_answer_pings(bool answer);
  // Answer later upgrade requests with this HTTP status instead of 101; 0 accepts again.
  void reject_handshake(int status);
  // true: accept later TCP connections but never answer their upgrade request (handshake time-outs).
  void set_stall_handshake(bool stall);
  void set_max_message_size(std::size_t bytes);

  // Stop accepting: new connections are refused; open connections stay. `start_listening` listens
  // again on the same port.
  void stop_listening();
  void start_listening();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
