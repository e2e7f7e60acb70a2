// Logging: named loggers with the level names and line format the platform's operators read.
//
//   auto log = shared::logging::get_logger("opensource-agent");
//   log->info("Opensource Contributor Agent started");
//   // 2026-12-16 08:12:32,123 [INFO] opensource-agent: Opensource Contributor Agent started
//
// Every logger hands its records to its own handlers (added with `add_handler`) and then to the root
// handlers (the standard-output handler of `basic_config`, or any added with `add_root_handler`).
// Until `basic_config` runs, the threshold of every logger is WARNING and a record that finds no
// handler at all goes to standard error as its bare message, so start-up failures are still seen.
// `basic_config` sets the threshold to INFO. Hooks (`add_hook`) see every record that passes its
// logger's threshold, whether or not any handler exists; telemetry capture is one.
//
// Handlers must not do network I/O inside the logging call: they queue or schedule instead.
#pragma once

#include <exception>
#include <memory>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <string>
#include <string_view>

namespace shared::logging {

using Logger = std::shared_ptr<spdlog::logger>;
using Level = spdlog::level::level_enum;

// The one logger of that name, created on first use.
Logger get_logger(const std::string& name);

// Standard output at `level` and above, in the platform's line format. Calling it again changes only
// the threshold.
void basic_config(Level level = spdlog::level::info);

// The current threshold of loggers that set none of their own.
Level root_level();

// A handler for one logger's records only.
void add_handler(const Logger& logger, spdlog::sink_ptr handler);
void remove_handler(const Logger& logger, const spdlog::sink_ptr& handler);

// A handler for the records of every logger.
void add_root_handler(spdlog::sink_ptr handler);
void remove_root_handler(const spdlog::sink_ptr& handler);

// A hook that sees every record passing its logger's threshold; does not count as a handler.
void add_hook(spdlog::sink_ptr hook);
void remove_hook(const spdlog::sink_ptr& hook);

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);

// The platform's line format: "2026-12-16 08:12:32,123 [WARNING] name: message".
std::unique_ptr<spdlog::formatter> line_formatter();

// Logs `message` with exception information attached (by default the exception being handled), so that
// handlers can add its description, like a traceback, to what they forward.
void log_exception(const Logger& logger, Level level, std::string_view message,
                   std::exception_ptr error = std::current_exception());

// Inside a handler: the exception information of the record being handled, or null.
std::exception_ptr record_exception();

// "Traceback (most recent call last):\n  ...\n{type}: {message}" for an exception.
std::string format_exception(const std::exception_ptr& error);

// Type name of an exception (demangled), "" for null.
std::string exception_type_name(const std::exception_ptr& error);

// Description of an exception: what() for std::exception, else its type name.
std::string describe(const std::exception_ptr& error);

// Back to the state before `basic_config`, all handlers and hooks removed (tests only).
void reset_for_tests();

}  // namespace shared::logging
