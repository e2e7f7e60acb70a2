// A stream layer under the agent link's WebSocket stream that gathers outgoing bytes and sends what
// has gathered with one socket write.
//
// Why: every log record becomes one WebSocket message, and a socket write per message costs a system
// call each (several microseconds, most of a message's cost); while the agent logs in bursts, the
// messages of one burst can share a write. A write into this layer copies the bytes into a buffer and
// is done; the buffer goes out once the loop has run what is ready, and what gathers while that write
// is on its way goes with the next one. This is what an asynchronous socket transport does in other
// runtimes: a send is finished once the transport holds the bytes.
//
// Bounded: above `HIGH_WATER` gathered bytes, writers wait (`wait_for_space`, or the asynchronous
// write itself) until a write has gone out. Each write call is taken whole, so frames of different
// writers never interleave. After a failed socket write every later write fails with its error. The
// closing handshake's teardown first lets gathered bytes (the close frame among them) go out.
//
// Only the loop's thread touches a stream; an operation's handlers keep the stream's owner (set with
// `keep_alive`) alive until they have run.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace shared::detail {

template <class Next>
class CoalescingStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // Gathered bytes beyond which writers wait for the socket.
  static constexpr std::size_t HIGH_WATER = 256 * 1024;

  template <class... Args>
  explicit CoalescingStream(Args&&... args) : next_(std::forward<Args>(args)...), space_(next_.get_executor()) {
    space_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // The object whose lifetime covers this stream; held by every pending handler.
  void keep_alive(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  bool full() const { return !error_ && gathered_.size() >= HIGH_WATER; }
  // Nothing left to send: all gathered bytes are out, or will never go.
  bool drained() const { return error_ || (gathered_.empty() && !writing_); }
  const boost::beast::error_code& error() const { return error_; }

  // Completes after the next socket write finishes (or at once with an error, or when cancelled); the
  // caller checks `full()` again.
  template <class Token>
  auto async_wait_for_space(Token&& token) {
    return space_.async_wait(std::forward<Token>(token));
  }

  // --- the stream interface (the throwing forms complete the synchronous stream concept) ---

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return next_.read_some(buffers);
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    return next_.read_some(buffers, ec);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Takes all of `buffers` at once, whatever is gathered; the caller waits for space beforehand.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::beast::error_code& ec) {
    ec = error_;
    if (ec) return 0;
    return gather(buffers);
  }

  // Waits while the buffer is full, then takes all of `buffers`. Never completes inline.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, token, next_.get_executor());
  }

  // The closing handshake's end: gathered bytes out first, then the next layer's teardown.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, CoalescingStream& stream, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::beast::error_code)>(TeardownOp{stream, role}, handler,
                                                                          stream.next_.get_executor());
  }

  friend void teardown(boost::beast::role_type role, CoalescingStream& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_, ec);
  }

 private:
  template <class ConstBuffers>
  struct WriteOp {
    CoalescingStream& stream;
    ConstBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code = {}) {
      if (!started) {
        started = true;
        boost::asio::post(stream.next_.get_executor(), std::move(self));
        return;
      }
      if (stream.error_) return self.complete(stream.error_, 0);
      if (self.cancelled() != boost::asio::cancellation_type::none)
        return self.complete(boost::asio::error::operation_aborted, 0);
      if (stream.full()) return stream.space_.async_wait(std::move(self));
      const std::size_t n = stream.gather(buffers);
      self.complete({}, n);
    }
  };

  struct TeardownOp {
    CoalescingStream& stream;
    boost::beast::role_type role;
    bool tearing_down = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
      if (tearing_down) return self.complete(ec);
      if (!stream.drained()) return stream.space_.async_wait(std::move(self));
      tearing_down = true;
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream.next_, std::move(self));
    }
  };

  template <class ConstBuffers>
  std::size_t gather(const ConstBuffers& buffers) {
    const std::size_t n = boost::asio::buffer_size(buffers);
    const std::size_t at = gathered_.size();
    gathered_.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(gathered_.data() + at, n), buffers);
    schedule();
    return n;
  }

  // The write starts once the loop has run what is ready now, so that a burst goes out together.
  void schedule() {
    if (scheduled_ || writing_) return;
    auto keep = owner_.lock();
    if (!keep) return;
    scheduled_ = true;
    boost::asio::post(next_.get_executor(), [this, keep = std::move(keep)]() mutable {
      scheduled_ = false;
      start_write(std::move(keep));
    });
  }

  void start_write(std::shared_ptr<void> keep) {
    if (error_ || gathered_.empty()) return;
    sending_.swap(gathered_);
    writing_ = true;
    boost::asio::async_write(next_, boost::asio::buffer(sending_),
                             [this, keep = std::move(keep)](boost::beast::error_code ec, std::size_t) mutable {
                               writing_ = false;
                               sending_.clear();
                               if (ec) {
                                 error_ = ec;
                                 gathered_.clear();
                                 gathered_.shrink_to_fit();
                               }
                               space_.cancel();  // wakes every waiter; each checks again
                               if (!error_ && !gathered_.empty()) start_write(std::move(keep));
                             });
  }

  Next next_;
  boost::asio::steady_timer space_;
  std::weak_ptr<void> owner_;
  std::string gathered_;  // written since the socket write on its way began
  std::string sending_;   // the bytes of that write
  bool scheduled_ = false;
  bool writing_ = false;
  boost::beast::error_code error_;
};

}  // namespace shared::detail
