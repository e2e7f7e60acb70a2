// Language-model requests to the Anthropic Messages API.
//
//   agent::ModelClient client(executor, api_key);   // base from ANTHROPIC_BASE_URL
//   shared::Json reply = co_await client.create(system_text, user_text);
//   std::string text = agent::unwrap_model_reply(reply);
//
// A request that still fails after the client's retries throws `ModelError`; the agent does not catch
// it, so it ends `main`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "shared/json.hpp"

namespace agent {

class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ModelClient {
 public:
  ModelClient(boost::asio::any_io_executor executor, std::string api_key);
  ~ModelClient();
  ModelClient(const ModelClient&) = delete;
  ModelClient& operator=(const ModelClient&) = delete;

  // POST {base}/v1/messages with model MODEL, max_tokens 2048, the system text and one user message.
  // Returns the reply object.
  boost::asio::awaitable<shared::Json> create(const std::string& system, const std::string& user);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Messages API's base address: ANTHROPIC_BASE_URL without trailing "/", by default
// "https://api.anthropic.com".
std::string model_api_base();

// The text of the reply's first content block, trimmed, with an opening code fence removed.
std::string unwrap_model_reply(const shared::Json& reply);

}  // namespace agent
