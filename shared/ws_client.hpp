// The agent link: one self-healing WebSocket connection from a component to the projects backend.
//
//   shared::AgentWSClient link("opensource-agent");          // address and key from the settings
//   co_await link.start();                                    // connects in the background
//   co_await link.send_status("busy", "discover_issues");     // dropped while disconnected
//   co_await link.stop();
//
// No operation ever fails towards the host. While the connection is down, outgoing messages are
// dropped, never queued, and the background task reconnects after 5, 10, 30, then 60 seconds.
// A send is done once the connection holds the message: messages sent back to back leave in one
// socket write, and a sender waits only while 256 KiB are still on their way (a slow backend slows
// its senders down rather than growing memory). `stop` lets those go out before the close frame.
// Everything runs on the host's event loop; `start` must be called from a coroutine on it, and every
// other member (except `on_loop_thread` and `post_log`) is meant for that loop's thread too.
//
// The connection address is "{base}/{instance_id}?key={key}" with the key percent-encoded (a key of
// letters, digits and "-._~" stays as it is). The key never appears in a log line: the link logs the
// address up to its "?" only.
//
// Incoming messages are handled one at a time, in arrival order. A separate reader keeps taking frames
// off the connection while a callback runs, so the keep-alive still sees its pongs during a slow
// callback; it holds at most `INBOX_CAPACITY` unhandled messages and stops reading while that many
// wait. A message bigger than `LinkTimings::max_message_size` (1 MiB) ends the session (close code
// 1009) and the link reconnects; text that is not valid UTF-8 ends it likewise (close code 1007).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.hpp"

namespace shared {

// Intervals of the link; tests shorten them, the defaults are the production values.
struct LinkTimings {
  std::vector<std::chrono::milliseconds> backoff_schedule{std::chrono::seconds(5), std::chrono::seconds(10),
                                                          std::chrono::seconds(30), std::chrono::seconds(60)};
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
  std::chrono::milliseconds ping_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // Resolving, connecting, the TLS handshake and the opening handshake together.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // Largest incoming message accepted; a bigger one ends the session (the backend sends small JSON).
  std::size_t max_message_size = 1024 * 1024;
  // Trust these certificates (PEM) in place of the system store for wss (tests).
  std::string ca_file{};
  // The unit in which the reconnect line states its delay ("in 5s"). Tests that shrink the schedule to
  // milliseconds shrink this with it, so the line keeps reading as the production one.
  std::chrono::milliseconds reconnect_log_unit{std::chrono::seconds(1)};
};

class AgentWSClient {
 public:
  using Callback = std::function<boost::asio::awaitable<void>(const Json&)>;

  // Unhandled incoming messages held while a callback runs (see the top of this file).
  static constexpr std::size_t INBOX_CAPACITY = 16;

  explicit AgentWSClient(std::string component, std::string instance_id = "", std::string ws_url = "",
                         std::string api_key = "", LinkTimings timings = {});
  ~AgentWSClient();
  AgentWSClient(const AgentWSClient&) = delete;
  AgentWSClient& operator=(const AgentWSClient&) = delete;

  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();
  bool connected() const;

  boost::asio::awaitable<void> send_log(std::string level, std::string message, std::optional<Json> extra = {});
  boost::asio::awaitable<void> send_status(std::string status, std::optional<std::string> task = {},
                                           std::optional<Json> detail = {});
  boost::asio::awaitable<void> send_heartbeat();

  Callback on_task(Callback callback);
  Callback on_instruction(Callback callback);

  const std::string& component() const;
  const std::string& instance_id() const;
  // The full address, key included: never log it.
  const std::string& ws_url() const;

  // The executor of the loop the client was started on (null before the first `start`).
  boost::asio::any_io_executor executor() const;

  // True when called on the thread that is running the client's loop right now. Safe from any thread.
  bool on_loop_thread() const;

  // Schedules `send_log` as a task of its own on the client's loop and returns at once, without any
  // I/O; tasks scheduled one after another send in that order. Does nothing before the first `start`.
  // This is how the log handler forwards records; the task keeps the link's state alive by itself.
  void post_log(std::string level, std::string message, std::optional<Json> extra = {});

  // --- internal steps, public so that tests can drive them directly ---

  // Sends one envelope as JSON text; dropped silently when not connected or when the send fails.
  boost::asio::awaitable<void> _send(Json payload);
  // Dispatches one incoming message to the callbacks (never throws, except for cancellation).
  boost::asio::awaitable<void> _handle_message(std::string_view raw);
  // The current UTC time as "2026-12-16T08:12:32.123456+00:00" (no fraction at a whole second).
  static std::string _now_iso();
  static std::string _iso_timestamp(std::chrono::system_clock::time_point when);
  // Reconnect waits since the last successful connection.
  int _backoff_index() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shared
