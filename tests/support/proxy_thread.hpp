// The model pass-through of a fix on an event loop of its own thread, for tests and benchmarks that
// talk to it from outside (a plain socket, the real tool).
//
//   test_support::ProxyThread proxy(api.url());       // key "operator-key" unless given
//   test_support::RawClient c(proxy.port());
//   c.send("POST", "/v1/messages", {"x-api-key: " + proxy.token()}, body);
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "agent/model_proxy.hpp"

namespace test_support {

class ProxyThread {
 public:
  explicit ProxyThread(const std::string& upstream, agent::ModelProxyOptions options = {},
                       const std::string& api_key = "operator-key") {
    thread_ = std::thread([this] { io_.run(); });
    on_loop([&] { proxy_ = std::make_unique<agent::ModelProxy>(io_.get_executor(), upstream, api_key, options); });
  }
  ~ProxyThread() {
    on_loop([&] { proxy_.reset(); });
    work_.reset();
    thread_.join();
  }
  template <class F>
  void on_loop(F fn) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().get();
  }
  void stop() {
    on_loop([&] { proxy_->stop(); });
  }
  unsigned short port() const { return proxy_->port(); }
  const std::string& token() const { return proxy_->token(); }
  std::size_t refused() {
    std::size_t n = 0;
    on_loop([&] { n = proxy_->refused(); });
    return n;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<agent::ModelProxy> proxy_;
};

}  // namespace test_support
