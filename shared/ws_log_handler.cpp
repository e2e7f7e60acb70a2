/*
 * Forwards spdlog records to the agent link. `log` drops records from the link's own and
 * WebSocket-library loggers, records logged off the loop's thread and records while the link is
 * down. It then builds a lowercase level, the message (formatted, or the raw payload) and an
 * optional traceback extra, and hands them to `post_log`. `set_pattern` and `set_formatter` swap
 * the formatter under a mutex, while an atomic flag lets `log` skip that lock when no formatter is
 * set.
 */
#include "shared/ws_log_handler.hpp"

#include <algorithm>
#include <optional>
#include <spdlog/pattern_formatter.h>
#include <string_view>

#include "shared/text.hpp"
#include "shared/ws_client.hpp"

namespace shared {

WebSocketLogHandler::WebSocketLogHandler(AgentWSClient& ws_client, logging::Level level) : ws_(ws_client) {
  set_level(level);
}

const std::vector<std::string>& WebSocketLogHandler::suppressed_loggers() {
  // Built once on first use. `log` compares whole names against it, so "shared.ws_client.x" is not
  // matched.
  static const std::vector<std::string> names{"shared.ws_client", "websockets", "websockets.client",
                                              "websockets.protocol"};
  return names;
}

void WebSocketLogHandler::set_pattern(const std::string& pattern) {
  // No line ending: a forwarded message is one text, not a line of a stream.
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, ""));
}

void WebSocketLogHandler::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(formatter_mutex_);
  formatter_ = std::move(formatter);
  has_formatter_ = formatter_ != nullptr;
}

void WebSocketLogHandler::log(const spdlog::details::log_msg& record) {
  try {
    const std::string_view name(record.logger_name.data(), record.logger_name.size());
    const auto& suppressed = suppressed_loggers();
    if (std::find(suppressed.begin(), suppressed.end(), name) != suppressed.end()) return;
    if (!ws_.on_loop_thread()) return;
    if (!ws_.connected()) return;

    std::string level = text::ascii_lower(logging::level_name(record.level));
    std::string message;
    if (has_formatter_) {
      spdlog::memory_buf_t formatted;
      {
        std::lock_guard lock(formatter_mutex_);
        // Checked again under the lock, since `set_formatter` may have cleared it after the flag
        // was read; `formatted` then stays empty.
        if (formatter_) formatter_->format(record, formatted);
      }
      message.assign(formatted.data(), formatted.size());
      // '\n' goes first so that a "\r\n" ending is removed whole; a formatter given through
      // `set_formatter` may end lines either way.
      if (message.ends_with('\n')) message.pop_back();
      if (message.ends_with('\r')) message.pop_back();
    } else {
      message.assign(record.payload.data(), record.payload.size());
    }
    std::optional<Json> extra;
    if (const auto error = logging::record_exception()) extra = Json{{"traceback", logging::format_exception(error)}};

    ws_.post_log(std::move(level), std::move(message), std::move(extra));
  } catch (...) {
    // A log call never fails because of this handler; the record is simply not forwarded.
  }
}

}  // namespace shared
