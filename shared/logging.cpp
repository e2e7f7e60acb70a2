/*
 * Keeps one spdlog logger per name in a process-wide registry, each with a single Dispatch sink
 * that routes its records to that logger's own handlers, the shared hooks and the shared root
 * handlers. basic_config installs the standard-output root handler once and pushes the threshold
 * to every logger already created, while loggers created later copy it at creation. log_exception
 * parks an exception in a thread-local slot for the length of one log call, so handlers read it
 * through record_exception.
 */
#include "shared/logging.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <vector>

namespace shared::logging {
namespace {

// Set only while log_exception's call to log runs, then restored, so a nested log_exception on the
// same thread sees its own exception and the outer one gets its own back.
thread_local std::exception_ptr t_record_exception;

// The flag '*' prints the level names operators know (WARNING, not "warn").
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// The mutex guards the containers and stdout_handler; level is atomic so root_level can read it
// without taking the mutex.
struct Registry {
  std::mutex mutex;
  std::map<std::string, Logger, std::less<>> loggers;
  std::vector<spdlog::sink_ptr> root_handlers;
  std::vector<spdlog::sink_ptr> hooks;
  spdlog::sink_ptr stdout_handler;
  std::atomic<Level> level{spdlog::level::warn};
};

Registry& registry() {
  // The registry is leaked on purpose so it outlives every static destructor that might still log.
  static Registry* r = new Registry();  // never destroyed: loggers may be used during static teardown
  return *r;
}

// The one sink of every logger: its own handlers, the hooks, then the root handlers, or the
// last-resort line on standard error when no handler exists anywhere.
class Dispatch final : public spdlog::sinks::sink {
 public:
  // The lists are copied under the locks and the handlers run after both locks are released, so a
  // handler that logs again or adds or removes handlers does not wait on a mutex held here.
  void log(const spdlog::details::log_msg& msg) override {
    std::vector<spdlog::sink_ptr> own, hooks, root;
    {
      std::lock_guard lock(mutex_);
      own = handlers_;
    }
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      hooks = r.hooks;
      root = r.root_handlers;
    }
    // Hooks skip should_log: they see every record that passed the logger's own threshold.
    for (auto& h : hooks) h->log(msg);
    for (auto& h : own)
      if (h->should_log(msg.level)) h->log(msg);
    for (auto& h : root)
      if (h->should_log(msg.level)) h->log(msg);
    // Hooks do not count as handlers here, so before basic_config a warning with only a telemetry
    // hook still reaches standard error as its bare payload.
    if (own.empty() && root.empty() && msg.level >= spdlog::level::warn) {
      std::fwrite(msg.payload.data(), 1, msg.payload.size(), stderr);
      std::fputc('\n', stderr);
    }
  }
  // Each handler keeps its own formatter and flushing, so pattern and flush calls on the logger
  // stop here.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void add(spdlog::sink_ptr h) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(h));
  }
  void remove(const spdlog::sink_ptr& h) {
    std::lock_guard lock(mutex_);
    std::erase(handlers_, h);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    handlers_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<spdlog::sink_ptr> handlers_;
};

// Precondition: the logger came from get_logger, whose only sink is a Dispatch.
Dispatch& dispatch_of(const Logger& logger) { return static_cast<Dispatch&>(*logger->sinks().front()); }

}  // namespace

Logger get_logger(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<Dispatch>());
  logger->set_level(r.level.load());
  // Level off means no record level triggers an automatic flush.
  logger->flush_on(spdlog::level::off);
  r.loggers.emplace(name, logger);
  return logger;
}

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // %e gives milliseconds and %* the custom level flag, e.g. "2026-12-16 08:12:32,123 [WARNING]
  // agent: disk low".
  f->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n: %v");
  return f;
}

void basic_config(Level level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.stdout_handler) {
    r.stdout_handler = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    r.stdout_handler->set_formatter(line_formatter());
    r.root_handlers.push_back(r.stdout_handler);
  }
  // Done under the same lock as get_logger, so a logger created concurrently either reads the new
  // level or is updated by the loop below.
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

Level root_level() { return registry().level.load(); }

void add_handler(const Logger& logger, spdlog::sink_ptr handler) { dispatch_of(logger).add(std::move(handler)); }
void remove_handler(const Logger& logger, const spdlog::sink_ptr& handler) { dispatch_of(logger).remove(handler); }

void add_root_handler(spdlog::sink_ptr handler) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.root_handlers.push_back(std::move(handler));
}
void remove_root_handler(const spdlog::sink_ptr& handler) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.root_handlers, handler);
  // Forgetting it lets a later basic_config install a fresh standard-output handler.
  if (handler == r.stdout_handler) r.stdout_handler.reset();
}

void add_hook(spdlog::sink_ptr hook) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.hooks.push_back(std::move(hook));
}
void remove_hook(const spdlog::sink_ptr& hook) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.hooks, hook);
}

std::string_view level_name(Level level) {
  switch (level) {
    case spdlog::level::trace:
    // trace is reported as DEBUG; off and any other value as NOTSET.
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

void log_exception(const Logger& logger, Level level, std::string_view message, std::exception_ptr error) {
  const auto saved = t_record_exception;
  t_record_exception = error;
  logger->log(level, message);
  t_record_exception = saved;
}

std::exception_ptr record_exception() { return t_record_exception; }

std::string exception_type_name(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (...) {
    // Inside catch (...) this gives the type even of exceptions not derived from std::exception; a
    // demangle failure falls back to the mangled name, and the malloc'd buffer is freed in both
    // cases.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown";
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    return name;
  }
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return exception_type_name(error);
  }
}

std::string format_exception(const std::exception_ptr& error) {
  if (!error) return {};
  // C++ exceptions carry no stack; the record names the type and the message, which is what the
  // platform can give.
  return "Traceback (most recent call last):\n  (stack not recorded)\n" + exception_type_name(error) + ": " +
         describe(error);
}

void reset_for_tests() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.root_handlers.clear();
  r.hooks.clear();
  r.stdout_handler.reset();
  r.level = spdlog::level::warn;
  for (auto& [name, logger] : r.loggers) {
    logger->set_level(spdlog::level::warn);
    // Loggers stay in the map, so Logger pointers callers already hold keep working with empty
    // handler lists.
    static_cast<Dispatch&>(*logger->sinks().front()).clear();
  }
}

}  // namespace shared::logging
