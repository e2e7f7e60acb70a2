// Live log streaming: a log handler that forwards records to the dashboard over the agent link.
//
//   shared::AgentWSClient link("opensource-agent");
//   auto handler = std::make_shared<shared::WebSocketLogHandler>(link);
//   shared::logging::add_handler(shared::logging::get_logger("opensource-agent"), handler);
//   // records logged on the link's loop while it is connected now also go out as "log" messages
//
// The handler never waits for the network: for each record it builds the level, the message and, for a
// record logged with an exception (`logging::log_exception`), an "extra" holding its "traceback", then
// schedules one send task on the link's loop and returns. A record is dropped at once when its logger
// is one of `suppressed_loggers()` (whole names: a child logger is forwarded), when it is not logged on
// the thread that is running the link's loop, or when the link is not connected; dropped records are
// never sent later. Records logged one after another on the loop's thread go out in that order.
//
// The handler keeps a reference to the link: detach it before the link goes away.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>
#include <string>
#include <vector>

#include "shared/logging.hpp"

namespace shared {

class AgentWSClient;

class WebSocketLogHandler final : public spdlog::sinks::sink {
 public:
  explicit WebSocketLogHandler(AgentWSClient& ws_client, logging::Level level = spdlog::level::debug);

  // The logging framework's entry point (the record's "emit"); never throws and does no I/O.
  void log(const spdlog::details::log_msg& record) override;
  void flush() override {}

  // Without a formatter the message is the record's text alone (no time, level or logger name). With
  // one, it is the formatted record without its line break.
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // "shared.ws_client" (the link's own lines never travel over the link) and the names under which a
  // WebSocket library reports.
  static const std::vector<std::string>& suppressed_loggers();

 private:
  AgentWSClient& ws_;
  std::mutex formatter_mutex_;
  std::unique_ptr<spdlog::formatter> formatter_;
  std::atomic<bool> has_formatter_{false};  // spares the common case the lock
};

}  // namespace shared
