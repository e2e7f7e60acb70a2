// opensource-agent: the start-up sequence, then the work cycle on a fresh event loop until it ends.
//
// Exit status 0 after a stop request or without ANTHROPIC_API_KEY; 1 after a failed install check, a
// failed telemetry start or a failure that ends the work cycle (its description on standard error).
//
// `opensource-agent --check` verifies the machine instead (see setup_check.hpp); any other argument is
// a usage error (status 2).
#include <sys/prctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <string_view>

#include "agent/service.hpp"
#include "agent/setup_check.hpp"
#include "shared/install_check.hpp"
#include "shared/logging.hpp"
#include "shared/sentry.hpp"
#include "shared/ws_client.hpp"
#include "shared/ws_log_handler.hpp"

namespace asio = boost::asio;

namespace {

void print_failure(const std::exception_ptr& error) {
  const std::string text = shared::logging::describe(error);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // No other process of the agent's user reads its environment (the API keys) or memory through /proc.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  if (argc > 1) {
    if (argc == 2 && std::string_view(argv[1]) == "--check") {
      agent::init_constants("/proc/self/exe");
      return agent::run_check_command();
    }
    std::fprintf(stderr, "usage: opensource-agent [--check]\n");
    return 2;
  }

  // 1. The shared package loads: its install check may refuse to.
  try {
    shared::ensure_loaded();
  } catch (const shared::InstallError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  // 2. Telemetry.
  try {
    shared::sentry::init_sentry("opensource-agent");
  } catch (...) {
    print_failure(std::current_exception());
    return 1;
  }

  // 3-6. Logging to standard output; the agent logger's records also stream over the link.
  shared::logging::basic_config();
  const auto& log = agent::logger();
  auto& link = agent::ws_client();
  auto handler = std::make_shared<shared::WebSocketLogHandler>(link);
  shared::logging::add_handler(log, handler);

  // 7. Constants and the agent's own environment variables.
  agent::init_constants("/proc/self/exe");
  if (agent::root_blocks_fix())
    log->warn("Running as root: the coding assistant refuses to work as root, so every fix will fail; run the "
              "agent as an unprivileged user (opensource-agent --check lists what the machine lacks)");

  std::exception_ptr failure;
  {
    asio::io_context io;

    // 8. The running flag and the stop request. The handler runs on the loop, never in signal context.
    agent::running = true;
    asio::signal_set signals(io);
    signals.add(SIGTERM);
    signals.add(SIGINT);
    std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& ec,
                                                                              int signal_number) {
      if (ec) return;
      agent::shutdown(signal_number);
      signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);

    // 9. The work cycle. When it ends, whatever is still pending (heartbeat, log sends) is abandoned.
    asio::co_spawn(io, agent::main(), [&](std::exception_ptr e) {
      failure = e;
      signals.cancel();
      io.stop();
    });
    try {
      io.run();
    } catch (...) {
      failure = std::current_exception();
    }
    // The handler must not schedule sends on a loop that is about to go away.
    shared::logging::remove_handler(log, handler);
  }

  shared::sentry::flush();
  if (failure) {
    print_failure(failure);
    return 1;
  }
  return 0;
}
