// What every loopback test server here shares: an io_context run by a thread of its own, a listening
// socket on 127.0.0.1 (closed and opened again on the same port by stop_listening/start_listening),
// `spawn` for the server's tasks and `run_sync` to run a function on the server's thread and wait.
//
// The owner declares the loop before every member that uses its io_context, calls `start` once the
// rest of it is ready and `stop` first thing in its destructor, so that no server task runs while
// the owner's members go.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

class ServerLoop {
 public:
  using AcceptLoop = std::function<boost::asio::awaitable<void>()>;

  // `name` begins the line printed for an exception that escapes a server task.
  explicit ServerLoop(std::string name) : name_(std::move(name)) {}
  ~ServerLoop() {
    stop();
    boost::system::error_code ec;
    acceptor.close(ec);
  }
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  // Listens on a free port, starts `accept_loop` and the thread.
  void start(AcceptLoop accept_loop) {
    accept_loop_ = std::move(accept_loop);
    listen(0);
    port = acceptor.local_endpoint().port();
    spawn(accept_loop_());
    thread_ = std::thread([this] { ioc.run(); });
  }

  void stop() {
    work_.reset();
    ioc.stop();
    if (thread_.joinable()) thread_.join();
  }

  // New connections are refused; open ones stay.
  void stop_listening() {
    run_sync([this] {
      boost::system::error_code ec;
      acceptor.close(ec);
    });
  }
  // Listens again on the same port.
  void start_listening() {
    run_sync([this] {
      if (acceptor.is_open()) return;
      listen(port);
      spawn(accept_loop_());
    });
  }

  // Starts a task on the server's thread; an exception escaping it is printed, never lost silently.
  void spawn(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(ioc, std::move(task), [name = name_](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "%s: unexpected exception: %s\n", name.c_str(), ex.what());
      }
    });
  }

  // Runs `fn` on the server's thread and waits for it; its exception comes through.
  template <class F>
  void run_sync(F fn) {
    std::promise<void> done;
    boost::asio::post(ioc, [&] {
      try {
        fn();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
  }

  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  unsigned short port = 0;

 private:
  void listen(unsigned short on_port) {
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), on_port);
    acceptor.open(ep.protocol());
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  }

  std::string name_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc.get_executor()};
  std::thread thread_;
  AcceptLoop accept_loop_;
};

}  // namespace test_support
