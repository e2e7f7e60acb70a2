// The model API pass-through of one fix. The coding assistant runs code from a stranger's repository,
// and any such code can read the tool's environment, so the operator's model API key never goes there:
// the tool gets a loopback address and a token valid for this fix alone, and the agent forwards its
// requests to the configured Messages API with the real key added, streaming each answer back as it
// arrives.
//
//   agent::ModelProxy proxy(co_await boost::asio::this_coro::executor, "https://api.anthropic.com", key);
//   env.push_back("ANTHROPIC_BASE_URL=" + proxy.base_url());   // "http://127.0.0.1:PORT"
//   env.push_back("ANTHROPIC_API_KEY=" + proxy.token());
//   ... run the tool ...
//   proxy.stop();                                              // the destructor does it too
//
// Only requests that carry the token (as `x-api-key`, or as a bearer `Authorization`) and ask for a
// path under "/v1/" are forwarded; others get the API's own error shape (401, 404). An upstream that
// cannot be reached gets 502, so the tool reports it like any API error. Requests and answers are
// never logged; neither is the key or the token.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace agent {

struct ModelProxyOptions {
  // Trust these certificates (PEM) for an https upstream instead of the system store.
  std::string ca_file{};
  // Resolving, connecting and the TLS handshake with the upstream, together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The longest silence of either side in the middle of an exchange: the API's own clients wait ten
  // minutes for an answer.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
};

class ModelProxy {
 public:
  // Listens on 127.0.0.1 at once. Throws std::invalid_argument when `upstream_base` is not an http or
  // https address, and boost::system::system_error when no port can be opened.
  ModelProxy(boost::asio::any_io_executor executor, const std::string& upstream_base, std::string api_key,
             ModelProxyOptions options = {});
  ~ModelProxy();
  ModelProxy(const ModelProxy&) = delete;
  ModelProxy& operator=(const ModelProxy&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string base_url() const;
  unsigned short port() const;
  const std::string& token() const;
  // Requests refused for their token so far.
  std::size_t refused() const;

  // Closes the port and every open connection, answers under way included.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace agent
