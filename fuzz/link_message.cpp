// Incoming messages of the agent link, as the backend (or anyone who can reach the link) writes them:
// JSON of any shape, with a type the link may not know and data of any kind. Dispatch never throws.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <stdexcept>

#include "fuzz/fuzz_support.hpp"
#include "shared/ws_client.hpp"

namespace {

namespace asio = boost::asio;

// A link with the callbacks a component registers: one that reads the task, one that refuses some
// instructions (the link logs the failure and goes on). It is never started: dispatch needs no
// connection.
std::unique_ptr<shared::AgentWSClient> make_link() {
  auto link = std::make_unique<shared::AgentWSClient>("opensource-agent", "inst", "ws://127.0.0.1:9/ws/agent", "k3y");
  link->on_task([](const shared::Json& data) -> asio::awaitable<void> {
    if (data.is_object())
      for (const auto& [name, value] : data.items()) (void)value.type_name();
    co_return;
  });
  link->on_instruction([](const shared::Json& data) -> asio::awaitable<void> {
    if (!data.is_object()) throw std::runtime_error("instruction without members");
    co_return;
  });
  return link;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context ioc;
  static const auto link = make_link();
  const std::string_view raw = fuzz::text(data, size);
  std::exception_ptr failure;
  asio::co_spawn(ioc, link->_handle_message(raw), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  ioc.restart();
  if (failure) std::rethrow_exception(failure);
  return 0;
}
