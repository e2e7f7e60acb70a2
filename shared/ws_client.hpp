// The agent link: one self-healing WebSocket connection from a component to the projects backend.
//
//   shared::AgentWSClient link("opensource-agent");          // address and key from the settings
//   co_await link.start();                                    // connects in the background
//   co_await link.send_status("busy", "discover_issues");     // dropped while disconnected
//   co_await link.stop();
//
// No operation ever fails towards the host. While the connection is down, outgoing messages are
// dropped, never queued, and the background task reconnects after 5, 10, 30, then 60 seconds.
// Everything runs on the host's event loop; `start` must be called from a coroutine on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // Largest incoming message accepted; a bigger one ends the session (the backend sends small JSON).
  std::size_t max_message_size = 1024 * 1024;
  // Trust these certificates (PEM) in place of the system store for wss (tests).
  std::string ca_file{};
};

class AgentWSClient {
 public:
  using Callback = std::function<boost::asio::awaitable<void>(const Json&)>;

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

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shared
