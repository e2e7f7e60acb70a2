// A peer on 127.0.0.1 that answers our clients with the fuzzer's bytes, for the targets whose parser
// sits behind a socket (HTTP answers, WebSocket frames, marketplace answers). Client and peer share one
// io_context on the fuzzer's thread, so a run is deterministic apart from the kernel's timing.
//
//   fuzz::Loopback net;                                   // once per process
//   net.run([&](std::uint16_t port) -> awaitable<void> {  // once per input
//     ... a client of 127.0.0.1:port ...
//   }, [&](std::string_view request_head) { return answer; }, fuzz::Loopback::Mode::answer_and_close);
//
// `run` returns when the client is done and every connection the peer accepted has ended; it rethrows
// what escaped the client, so an exception no caller expects reaches libFuzzer as a crash.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shared/text.hpp"

namespace fuzz {

class Loopback {
 public:
  using tcp = boost::asio::ip::tcp;
  using Answer = std::function<std::string(std::string_view request_head)>;

  enum class Mode {
    // One answer per connection, then the peer ends its side: an answer that stops short is seen as
    // ended at once instead of after a time-out.
    answer_and_close,
    // Every request on a connection gets an answer and the connection stays open (answers must be
    // complete messages).
    keep_alive,
  };

  Loopback() : acceptor_(ioc_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Inside `run`'s client: returns once `n` connections of this run have ended on the peer's side
  // (the client closed them after the peer's answer).
  boost::asio::awaitable<void> connections_ended(std::size_t n) {
    while (ended_ < n) {
      ended_signal_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await ended_signal_.async_wait(use_tuple);
    }
  }

  template <class Client>
  void run(Client client, Answer answer, Mode mode) {
    std::exception_ptr failure;
    ended_ = 0;
    boost::asio::co_spawn(ioc_, accept_loop(std::move(answer), mode), rethrow);
    boost::asio::co_spawn(
        ioc_,
        [&]() -> boost::asio::awaitable<void> {
          try {
            co_await client(port());
          } catch (...) {
            failure = std::current_exception();
          }
          boost::system::error_code ignored;
          acceptor_.cancel(ignored);
        },
        rethrow);
    ioc_.run();
    ioc_.restart();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  static constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  // A failure inside the peer leaves `run` through io_context::run.
  static void rethrow(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  }

  boost::asio::awaitable<void> accept_loop(Answer answer, Mode mode) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;  // cancelled once the client is done
      boost::asio::co_spawn(ioc_, serve(std::move(socket), answer, mode), rethrow);
    }
  }

  // The value of a Content-Length field in a request head, 0 when it has none.
  static std::size_t content_length(std::string_view head) {
    const std::string lower = shared::text::ascii_lower(head);
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
  }

  boost::asio::awaitable<void> serve(tcp::socket socket, Answer answer, Mode mode) {
    struct Ended {
      Loopback& self;
      ~Ended() {
        ++self.ended_;
        self.ended_signal_.cancel();
      }
    } ended{*this};
    std::string buffer;
    for (;;) {
      auto [ec, n] = co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                            use_tuple);
      if (ec) co_return;
      const std::string head = buffer.substr(0, n);
      buffer.erase(0, n);
      // The request body is read and dropped, so the next request starts where it should.
      const std::size_t body = content_length(head);
      if (buffer.size() < body) {
        auto [bec, m] = co_await boost::asio::async_read(socket, boost::asio::dynamic_buffer(buffer),
                                                         boost::asio::transfer_exactly(body - buffer.size()), use_tuple);
        (void)m;
        if (bec) co_return;
      }
      buffer.erase(0, body);

      const std::string bytes = answer(head);
      auto [wec, written] = co_await boost::asio::async_write(socket, boost::asio::buffer(bytes), use_tuple);
      (void)written;
      if (wec) co_return;  // the client gave up before the whole answer was out
      if (mode == Mode::keep_alive) continue;

      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      // Until the client closes: whatever it still sends is read and dropped.
      char sink[4096];
      for (;;) {
        auto [rec, m] = co_await socket.async_read_some(boost::asio::buffer(sink), use_tuple);
        (void)m;
        if (rec) co_return;
      }
    }
  }

  boost::asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  boost::asio::steady_timer ended_signal_{ioc_};
  std::size_t ended_ = 0;
};

}  // namespace fuzz
