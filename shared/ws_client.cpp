// The agent link over Boost.Beast. This is the only file that instantiates Beast's WebSocket templates,
// so the heavy code compiles once.
//
// Layout: the address helpers, one connection (`Conn`, plain or TLS), the write gate that keeps
// senders in arrival order, then the link itself (`Link`): the background loop, one session with its
// reader, dispatcher and keep-alive, sending and dispatch.
#include "shared/ws_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "shared/config.hpp"
#include "shared/logging.hpp"
#include "shared/ws_coalescing_stream.hpp"

namespace shared {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using net::awaitable;
using net::use_awaitable;
using tcp = net::ip::tcp;

constexpr auto as_result = net::as_tuple(net::use_awaitable);

// ---------------------------------------------------------------------------------------------------
// Addresses

std::string machine_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Where one connection goes, taken apart from the address.
struct Endpoint {
  bool tls = false;
  std::string host;         // for the resolver, SNI and the certificate check (IPv6 without brackets)
  std::string port;
  std::string host_header;  // host[:port] as written in the address
  std::string target;       // path and query
};

// Parses the address; on failure `why` says what is wrong without repeating the address (it holds
// the key).
std::optional<Endpoint> parse_endpoint(const std::string& address, std::string& why) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) {
    why = "invalid address";
    return std::nullopt;
  }
  const auto& url = *parsed;
  Endpoint ep;
  if (url.scheme_id() == boost::urls::scheme::wss) {
    ep.tls = true;
  } else if (url.scheme_id() != boost::urls::scheme::ws) {
    why = "unsupported scheme \"" + std::string(url.scheme()) + "\"";
    return std::nullopt;
  }
  ep.host = url.host_address();
  if (ep.host.empty()) {
    why = "invalid address: no host";
    return std::nullopt;
  }
  ep.port = url.has_port() ? std::string(url.port()) : (ep.tls ? "443" : "80");
  ep.host_header = url.encoded_host_and_port();
  ep.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) ep.target += "?" + std::string(url.encoded_query());
  return ep;
}

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// The text of a failure for a log line: Boost's system errors by their message only (their what()
// carries source locations).
std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code().message();
  } catch (...) {
    return logging::describe(error);
  }
}

// How the "type" of an incoming message reads in a log line. Structured values are named, not written
// out: a peer could nest them deep enough to exhaust the stack of a recursive writer.
std::string type_text(const Json* type) {
  if (!type || type->is_null()) return "None";
  if (type->is_string()) return type->get<std::string>();
  if (type->is_boolean()) return type->get<bool>() ? "True" : "False";
  if (type->is_array()) return "<array>";
  if (type->is_object()) return "<object>";
  return json::dumps(*type);
}

awaitable<bool> cancelled() {
  auto state = co_await net::this_coro::cancellation_state;
  co_return state.cancelled() != net::cancellation_type::none;
}

// A timer used as a wake-up signal on the loop's one thread: the waiter re-checks its condition after
// every wake-up, the notifier cancels the wait.
awaitable<void> wait_signal(net::steady_timer& signal) {
  signal.expires_at(net::steady_timer::time_point::max());
  co_await signal.async_wait(as_result);
}

// ---------------------------------------------------------------------------------------------------
// One connection

// A failure to open a connection; `warn` tells whether it is one the link reports as a failed connect
// (network, TLS, time-out, refused upgrade, malformed address) rather than a protocol fault.
class OpenFailure : public std::runtime_error {
 public:
  OpenFailure(const std::string& what, bool warn) : std::runtime_error(what), warn(warn) {}
  bool warn;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(const net::any_io_executor& ex) : pong_timer(ex) {}
  virtual ~Conn() = default;

  virtual awaitable<void> open(const Endpoint& ep, const LinkTimings& timings) = 0;
  virtual awaitable<beast::error_code> read(beast::flat_buffer& buffer) = 0;
  virtual awaitable<beast::error_code> write(const std::string& text) = 0;
  // Closing handshake with code 1000, at most `limit` long; the socket is closed after it either way.
  virtual awaitable<void> close(std::chrono::milliseconds limit) = 0;
  // Starts a ping unless one is still on its way.
  virtual void ping() = 0;
  virtual bool is_open() const = 0;
  virtual websocket::close_reason reason() const = 0;
  // Ends everything at once: pending operations complete with errors.
  virtual void abort() = 0;

  // Keep-alive state, touched on the loop's thread only.
  net::steady_timer pong_timer;
  bool pong_seen = false;
  bool ping_pending = false;
  bool closing_by_us = false;
};

template <bool Tls>
class ConnOf final : public Conn {
  // Outgoing bytes gather above TLS, so that a burst of messages is also one TLS record (see
  // ws_coalescing_stream.hpp).
  using Next = detail::CoalescingStream<std::conditional_t<Tls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>>;

 public:
  ConnOf(const net::any_io_executor& ex, std::shared_ptr<ssl::context> tls_context)
      : Conn(ex), tls_context_(std::move(tls_context)), resolver_(ex), deadline_(ex) {
    if constexpr (Tls)
      ws_.emplace(ex, *tls_context_);
    else
      ws_.emplace(ex);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      pong_seen = true;
      pong_timer.cancel();
    });
  }

  awaitable<void> open(const Endpoint& ep, const LinkTimings& timings) override {
    ws_->next_layer().keep_alive(shared_from_this());
    // One deadline over every step of the opening; when it passes, the socket is closed under the
    // step that is waiting.
    deadline_.expires_after(timings.handshake_timeout);
    deadline_.async_wait([self = shared_from_this(), this](beast::error_code ec) {
      if (ec) return;
      timed_out_ = true;
      abort();
    });
    struct StopDeadline {
      net::steady_timer& timer;
      ~StopDeadline() { timer.cancel(); }
    } stop_deadline{deadline_};

    auto [resolve_ec, results] = co_await resolver_.async_resolve(ep.host, ep.port, as_result);
    fail_if(resolve_ec);
    auto& tcp_layer = beast::get_lowest_layer(*ws_);
    auto [connect_ec, endpoint] = co_await tcp_layer.async_connect(results, as_result);
    fail_if(connect_ec);
    (void)endpoint;
    beast::error_code ignored;
    tcp_layer.socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (Tls) {
      auto& tls = ws_->next_layer().next_layer();
      // SNI takes host names only, never an address.
      if (!is_ip_address(ep.host) && !SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str()))
        throw OpenFailure("TLS: cannot set the server name", true);
      tls.set_verify_callback(ssl::host_name_verification(ep.host));
      auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, as_result);
      fail_if(tls_ec);
    }

    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = timings.handshake_timeout;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;  // the link runs its own keep-alive (see Link::keepalive)
    ws_->set_option(opt);
    ws_->read_message_max(timings.max_message_size);

    websocket::response_type response;
    auto [ws_ec] = co_await ws_->async_handshake(response, ep.host_header, ep.target, as_result);
    if (ws_ec == websocket::error::upgrade_declined)
      throw OpenFailure("server rejected WebSocket connection: HTTP " + std::to_string(response.result_int()), true);
    if (ws_ec && !timed_out_ &&
        (ws_ec.category() == beast::error_code(websocket::error::closed).category() ||
         ws_ec.category() == beast::error_code(beast::http::error::end_of_stream).category()))
      throw OpenFailure("invalid opening handshake: " + ws_ec.message(), false);
    fail_if(ws_ec);

    // From here the stream's own timer bounds the closing handshake only.
    opt.handshake_timeout = timings.close_timeout;
    ws_->set_option(opt);
    ws_->text(true);
  }

  awaitable<beast::error_code> read(beast::flat_buffer& buffer) override {
    auto [ec, n] = co_await ws_->async_read(buffer, as_result);
    (void)n;
    co_return ec;
  }

  awaitable<beast::error_code> write(const std::string& text) override {
    // The message is framed and handed to the gathering layer in one synchronous step, so it cannot
    // be cut in half; only the wait for space, before anything is written, can be cancelled.
    auto& out = ws_->next_layer();
    while (out.full()) {
      auto [ec] = co_await out.async_wait_for_space(as_result);
      (void)ec;  // every wake-up reads as a cancelled wait; what counts is the caller's state
      if (co_await cancelled()) co_return net::error::operation_aborted;
    }
    if (!ws_->is_open()) co_return net::error::operation_aborted;
    beast::error_code ec;
    ws_->write(net::buffer(text), ec);
    co_return ec;
  }

  awaitable<void> close(std::chrono::milliseconds limit) override {
    closing_by_us = true;
    if (!ws_->is_open()) co_return;
    net::steady_timer guard(co_await net::this_coro::executor);
    guard.expires_after(limit);
    guard.async_wait([self = shared_from_this(), this](beast::error_code ec) {
      if (!ec) abort();
    });
    auto [ec] = co_await ws_->async_close(websocket::close_code::normal,
                                          net::bind_cancellation_slot(net::cancellation_slot(), as_result));
    (void)ec;
    guard.cancel();
    abort();
  }

  void ping() override {
    if (ping_pending || !ws_->is_open()) return;
    ping_pending = true;
    ws_->async_ping({}, [self = shared_from_this(), this](beast::error_code) { ping_pending = false; });
  }

  bool is_open() const override { return ws_->is_open(); }
  websocket::close_reason reason() const override { return ws_->reason(); }

  void abort() override {
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  void fail_if(const beast::error_code& ec) {
    if (!ec) return;
    if (timed_out_) throw OpenFailure("timed out during opening handshake", true);
    throw OpenFailure(ec.message(), true);
  }

  std::shared_ptr<ssl::context> tls_context_;
  tcp::resolver resolver_;
  net::steady_timer deadline_;
  bool timed_out_ = false;
  std::optional<websocket::stream<Next>> ws_;
};

std::shared_ptr<Conn> make_conn(const net::any_io_executor& ex, const Endpoint& ep, const LinkTimings& timings) {
  if (!ep.tls) return std::make_shared<ConnOf<false>>(ex, nullptr);
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_verify_mode(ssl::verify_peer);
    if (timings.ca_file.empty())
      context->set_default_verify_paths();
    else
      context->load_verify_file(timings.ca_file);
  } catch (const boost::system::system_error& e) {
    throw OpenFailure("TLS setup: " + e.code().message(), true);
  }
  return std::make_shared<ConnOf<true>>(ex, std::move(context));
}

bool normal_closure(const beast::error_code& ec, const websocket::close_reason& reason) {
  if (ec != websocket::error::closed) return false;
  return reason.code == websocket::close_code::normal || reason.code == websocket::close_code::going_away ||
         reason.code == websocket::close_code::none;
}

// ---------------------------------------------------------------------------------------------------
// The write gate: several tasks send (the host, the log handler's tasks, the session's "online"), and
// a sender may have to wait for buffer space. Senders take turns in the order they arrived, so no
// message overtakes one that waits; the waiting line is the senders' own suspended coroutines, nothing
// is copied into a queue.

class WriteGate {
 public:
  class Turn;

 private:
  struct Waiter {
    WriteGate& gate;
    net::steady_timer wake;
    bool granted = false;
    bool claimed = false;
    ~Waiter() {
      if (!granted)
        std::erase(gate.waiters_, this);
      else if (!claimed)
        gate.pass_on();  // our turn came but we will never take it: hand it on
    }
  };

  void pass_on() {
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->wake.cancel();
  }

  bool busy_ = false;
  std::deque<Waiter*> waiters_;
};

// One sender's turn; released when it goes out of scope, whatever happened meanwhile.
class WriteGate::Turn {
 public:
  explicit Turn(WriteGate& gate) : gate_(gate) {}
  ~Turn() {
    if (owned_) gate_.pass_on();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // False when the caller was cancelled before its turn came.
  awaitable<bool> take() {
    if (!gate_.busy_) {
      gate_.busy_ = true;
      owned_ = true;
      co_return true;
    }
    Waiter waiter{gate_, net::steady_timer(co_await net::this_coro::executor)};
    waiter.wake.expires_at(net::steady_timer::time_point::max());
    gate_.waiters_.push_back(&waiter);
    co_await waiter.wake.async_wait(as_result);
    if (!waiter.granted) co_return false;
    waiter.claimed = true;
    owned_ = true;
    co_return true;
  }

 private:
  WriteGate& gate_;
  bool owned_ = false;
};

// Incoming messages between the session's reader and its dispatcher.
struct Inbox {
  explicit Inbox(const net::any_io_executor& ex) : item_ready(ex), space_ready(ex) {}
  std::deque<std::string> items;
  bool closed = false;
  net::steady_timer item_ready;
  net::steady_timer space_ready;
};

// The background task of one `start`; `stop` cancels it and waits for `done`.
struct Task {
  explicit Task(const net::any_io_executor& ex) : done_signal(ex) {}
  net::cancellation_signal cancel;
  bool done = false;
  net::steady_timer done_signal;
};

// ---------------------------------------------------------------------------------------------------
// The link. Its state is shared with every task that works on it (the background loop, scheduled log
// sends), so a task never outlives what it touches.

struct Link : std::enable_shared_from_this<Link> {
  using Callback = AgentWSClient::Callback;

  std::string component;
  std::string instance_id;
  std::string ws_url;
  std::string logged_address;  // ws_url up to its "?": the key stays out of the log
  std::string identity;        // ', "component": ..., "instance_id": ...' as the envelope writes it
  LinkTimings timings;

  std::shared_ptr<Conn> ws;       // the open connection of the current session
  std::shared_ptr<Conn> attempt;  // the connection being opened or used, for `stop` to cut short
  std::shared_ptr<Task> task;
  bool running = false;
  int backoff_index = 0;
  std::vector<Callback> task_callbacks;
  std::vector<Callback> instruction_callbacks;
  WriteGate gate;
  logging::Logger log = logging::get_logger("shared.ws_client");

  // The loop, readable from any thread (the log handler asks from whichever thread logs).
  mutable std::mutex loop_mutex;
  net::any_io_executor executor;
  std::thread::id loop_thread{};

  bool connected() const { return ws && ws->is_open(); }

  net::any_io_executor loop_executor() const {
    std::lock_guard lock(loop_mutex);
    return executor;
  }

  bool on_loop_thread() const {
    std::lock_guard lock(loop_mutex);
    if (!executor) return false;
    if (const auto* io = executor.target<net::io_context::executor_type>()) return io->running_in_this_thread();
    if (const auto* strand = executor.target<net::strand<net::io_context::executor_type>>())
      return strand->running_in_this_thread();
    return loop_thread == std::this_thread::get_id();
  }

  // The envelope's text, written directly in the JSON writer's form (members in order, ", " and ": ",
  // \u escapes); a Json tree per message would cost more than the send itself. `write_data` appends
  // the "data" object.
  template <class WriteData>
  std::string envelope(const char* type, WriteData&& write_data) const {
    std::string out;
    out.reserve(192);
    out += "{\"type\": ";
    json::append_string(out, type);
    out += identity;
    out += ", \"data\": ";
    write_data(out);
    out += ", \"timestamp\": \"";
    out += AgentWSClient::_now_iso();
    out += "\"}";
    return out;
  }

  // --- sending ---

  // Sends one text to `conn`, the connection the message was built for: a sender still waiting when
  // that connection ends must not go out first on the next one, before its "online".
  static awaitable<void> send_text(std::shared_ptr<Link> self, std::shared_ptr<Conn> conn, std::string text) {
    WriteGate::Turn turn(self->gate);
    if (!co_await turn.take()) co_return;
    if (self->ws != conn || !conn->is_open()) co_return;
    co_await conn->write(text);  // a failed write drops the message; the reader sees the broken link
  }

  static awaitable<void> send(std::shared_ptr<Link> self, Json payload) {
    auto conn = self->ws;
    if (!conn || !conn->is_open()) co_return;
    std::string text;
    try {
      text = json::dumps(payload);
    } catch (...) {
      co_return;
    }
    co_await send_text(std::move(self), std::move(conn), std::move(text));
  }

  static awaitable<void> send_log(std::shared_ptr<Link> self, std::string level, std::string message,
                                  std::optional<Json> extra) {
    auto conn = self->ws;
    if (!conn || !conn->is_open()) co_return;
    std::string text;
    try {
      text = self->envelope("log", [&](std::string& out) {
        out += "{\"level\": ";
        json::append_string(out, level);
        out += ", \"message\": ";
        json::append_string(out, message);
        if (extra && !extra->empty()) {
          out += ", \"extra\": ";
          out += json::dumps(*extra);
        }
        out += '}';
      });
    } catch (...) {
      co_return;
    }
    co_await send_text(std::move(self), std::move(conn), std::move(text));
  }

  static awaitable<void> send_status(std::shared_ptr<Link> self, std::string status,
                                     std::optional<std::string> task, std::optional<Json> detail) {
    auto conn = self->ws;
    if (!conn || !conn->is_open()) co_return;
    std::string text;
    try {
      text = self->envelope("status", [&](std::string& out) {
        out += "{\"status\": ";
        json::append_string(out, status);
        if (task && !task->empty()) {
          out += ", \"task\": ";
          json::append_string(out, *task);
        }
        if (detail && !detail->empty()) {
          out += ", \"detail\": ";
          out += json::dumps(*detail);
        }
        out += '}';
      });
    } catch (...) {
      co_return;
    }
    co_await send_text(std::move(self), std::move(conn), std::move(text));
  }

  static awaitable<void> send_heartbeat(std::shared_ptr<Link> self) {
    auto conn = self->ws;
    if (!conn || !conn->is_open()) co_return;
    co_await send_text(self, conn, self->envelope("heartbeat", [](std::string& out) { out += "{}"; }));
  }

  // --- dispatch ---

  static awaitable<void> handle_message(std::shared_ptr<Link> self, std::string raw) {
    auto parsed = json::try_parse(raw);
    if (!parsed || !parsed->is_object()) co_return;
    auto type_it = parsed->find("type");
    const Json* type = type_it == parsed->end() ? nullptr : &*type_it;
    // Moved, not copied: copying a deeply nested value recurses.
    Json data = Json::object();
    if (auto it = parsed->find("data"); it != parsed->end()) data = std::move(*it);

    std::vector<Callback>* callbacks = nullptr;
    if (type && type->is_string()) {
      const auto& name = type->get_ref<const std::string&>();
      if (name == "pong") co_return;
      if (name == "task") callbacks = &self->task_callbacks;
      if (name == "instruction") callbacks = &self->instruction_callbacks;
    }
    if (!callbacks) {
      self->log->debug("Unknown WS message type: {}", type_text(type));
      co_return;
    }
    // By index: a callback may register another one while it runs.
    for (std::size_t i = 0; i < callbacks->size(); ++i) {
      Callback callback = (*callbacks)[i];
      std::exception_ptr failure;
      try {
        co_await callback(data);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) continue;
      if (co_await cancelled()) std::rethrow_exception(failure);
      self->log->error("Error in WS message handler ({}, type={}): {}", self->component, type_text(type),
                       logging::describe(failure));
      co_return;
    }
  }

  // --- one session ---

  static awaitable<void> read_side(std::shared_ptr<Link> self, std::shared_ptr<Conn> conn, Inbox& inbox) {
    struct CloseInbox {
      Inbox& inbox;
      ~CloseInbox() {
        inbox.closed = true;
        inbox.item_ready.cancel();
      }
    } close_inbox{inbox};
    for (;;) {
      beast::flat_buffer buffer;
      const auto ec = co_await conn->read(buffer);
      if (ec) {
        if (co_await cancelled()) co_return;
        if (!conn->closing_by_us && !normal_closure(ec, conn->reason()))
          self->log->info("WS connection closed for {}", self->component);
        co_return;
      }
      inbox.items.push_back(beast::buffers_to_string(buffer.data()));
      inbox.item_ready.cancel();
      while (inbox.items.size() >= AgentWSClient::INBOX_CAPACITY) co_await wait_signal(inbox.space_ready);
    }
  }

  static awaitable<void> dispatch_side(std::shared_ptr<Link> self, Inbox& inbox) {
    for (;;) {
      while (inbox.items.empty() && !inbox.closed) co_await wait_signal(inbox.item_ready);
      if (inbox.items.empty()) co_return;
      std::string raw = std::move(inbox.items.front());
      inbox.items.pop_front();
      inbox.space_ready.cancel();
      co_await handle_message(self, std::move(raw));
    }
  }

  // A ping every `ping_interval`; no pong within `ping_timeout` and the connection counts as broken:
  // its socket is closed, which ends the reader with the "closed" line. Ends only by cancellation.
  static awaitable<void> keepalive(std::shared_ptr<Link> self, std::shared_ptr<Conn> conn) {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
      timer.expires_after(self->timings.ping_interval);
      co_await timer.async_wait(use_awaitable);
      conn->pong_seen = false;
      conn->ping();
      conn->pong_timer.expires_after(self->timings.ping_timeout);
      co_await conn->pong_timer.async_wait(as_result);
      if (co_await cancelled()) co_return;
      if (conn->pong_seen) continue;
      conn->abort();
      co_await wait_signal(timer);  // until the session ends and cancels us
    }
  }

  static awaitable<void> connect_and_listen(std::shared_ptr<Link> self) {
    const auto ex = co_await net::this_coro::executor;
    self->log->info("WS connecting to {}", self->logged_address);

    struct EndOfSession {
      Link& link;
      std::shared_ptr<Conn> conn{};
      ~EndOfSession() {
        if (conn && conn->is_open() && !conn->closing_by_us) conn->abort();
        link.ws.reset();
        link.attempt.reset();
      }
    } end_of_session{*self};

    std::exception_ptr failure;
    bool warn = false;
    try {
      std::string why;
      auto ep = parse_endpoint(self->ws_url, why);
      if (!ep) throw OpenFailure(why, true);
      end_of_session.conn = self->attempt = make_conn(ex, *ep, self->timings);
      co_await self->attempt->open(*ep, self->timings);
    } catch (const OpenFailure& e) {
      failure = std::current_exception();
      warn = e.warn;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A stop in the middle of connecting is not a failed connect.
      if (warn && self->running && !(co_await cancelled()))
        self->log->warn("WS connect failed for {}: {}", self->component, failure_text(failure));
      std::rethrow_exception(failure);
    }

    auto conn = end_of_session.conn;
    self->ws = conn;
    self->backoff_index = 0;
    self->log->info("WS connected: {}", self->component);
    co_await send_status(self, "online", std::nullopt, std::nullopt);

    using namespace net::experimental::awaitable_operators;
    Inbox inbox(ex);
    co_await ((read_side(self, conn, inbox) && dispatch_side(self, inbox)) || keepalive(self, conn));
  }

  // --- the background loop ---

  static awaitable<void> run_loop(std::shared_ptr<Link> self) {
    {
      std::lock_guard lock(self->loop_mutex);
      self->loop_thread = std::this_thread::get_id();
    }
    net::steady_timer wait(co_await net::this_coro::executor);
    while (self->running) {
      std::exception_ptr failure;
      try {
        co_await connect_and_listen(self);
      } catch (...) {
        failure = std::current_exception();
      }
      if (co_await cancelled()) co_return;
      if (failure) self->log->debug("WS connection error for {}: {}", self->component, failure_text(failure));
      if (!self->running) co_return;

      static const std::vector<std::chrono::milliseconds> production = LinkTimings{}.backoff_schedule;
      const auto& schedule = self->timings.backoff_schedule.empty() ? production : self->timings.backoff_schedule;
      const auto delay = schedule[std::min<std::size_t>(self->backoff_index, schedule.size() - 1)];
      const auto unit = self->timings.reconnect_log_unit.count() > 0 ? self->timings.reconnect_log_unit
                                                                    : std::chrono::milliseconds(1000);
      self->log->info("WS reconnecting {} in {}s (attempt {})", self->component, delay / unit,
                      self->backoff_index + 1);
      wait.expires_after(delay);
      co_await wait.async_wait(use_awaitable);
      ++self->backoff_index;
    }
  }

  static awaitable<void> begin(std::shared_ptr<Link> self) {
    // The loop first runs when the host next yields, never inside `start`.
    co_await net::post(co_await net::this_coro::executor, use_awaitable);
    co_await run_loop(std::move(self));
  }

  void start(const net::any_io_executor& ex) {
    if (running) return;
    running = true;
    {
      std::lock_guard lock(loop_mutex);
      executor = ex;
    }
    auto t = std::make_shared<Task>(ex);
    task = t;
    net::co_spawn(ex, begin(shared_from_this()),
                  net::bind_cancellation_slot(t->cancel.slot(), [t](std::exception_ptr) {
                    // The loop ends by cancellation or because the client stopped; every other
                    // failure was handled (and logged) inside it.
                    t->done = true;
                    t->done_signal.cancel();
                  }));
    log->info("WS client starting for {}", component);
  }

  static awaitable<void> stop(std::shared_ptr<Link> self) {
    self->running = false;
    if (self->connected()) {
      // Records logged just before `stop` have their sends waiting on the loop: they go first, so a
      // service's last line ("... stopped.") reaches the backend ahead of the close frame.
      co_await net::post(co_await net::this_coro::executor, use_awaitable);
    }
    if (auto conn = self->ws; conn && conn->is_open()) {
      try {
        co_await conn->close(self->timings.close_timeout);
      } catch (...) {
      }
    }
    if (auto t = self->task) {
      t->cancel.emit(net::cancellation_type::terminal);
      if (auto conn = self->attempt) conn->abort();
      while (!t->done) {
        try {
          co_await wait_signal(t->done_signal);
        } catch (...) {
          break;  // the host itself was cancelled; the loop still ends on its own
        }
      }
      if (self->task == t) self->task.reset();
    }
    self->log->info("WS client stopped for {}", self->component);
  }
};

}  // namespace

struct AgentWSClient::Impl {
  std::shared_ptr<Link> link;
};

// ---------------------------------------------------------------------------------------------------

AgentWSClient::AgentWSClient(std::string component, std::string instance_id, std::string ws_url,
                             std::string api_key, LinkTimings timings)
    : impl_(std::make_unique<Impl>()) {
  auto link = std::make_shared<Link>();
  link->component = std::move(component);
  link->instance_id = instance_id.empty() ? link->component + "-" + machine_host_name() : std::move(instance_id);
  const std::string base = without_trailing_slashes(ws_url.empty() ? get_settings().ws_url : std::move(ws_url));
  const std::string key = api_key.empty() ? get_settings().agent_api_key : std::move(api_key);
  link->ws_url = base + "/" + link->instance_id + "?key=" +
                 boost::urls::encode(key, boost::urls::unreserved_chars);
  link->logged_address = link->ws_url.substr(0, link->ws_url.find('?'));
  link->identity = ", \"component\": ";
  json::append_string(link->identity, link->component);
  link->identity += ", \"instance_id\": ";
  json::append_string(link->identity, link->instance_id);
  link->timings = std::move(timings);
  impl_->link = std::move(link);
}

// Stopping needs the loop, so the destructor only marks the link stopped; a background task still
// running keeps the link's state alive until its session ends. Hosts call `stop` first.
AgentWSClient::~AgentWSClient() {
  if (impl_ && impl_->link) impl_->link->running = false;
}

awaitable<void> AgentWSClient::start() {
  impl_->link->start(co_await net::this_coro::executor);
}

awaitable<void> AgentWSClient::stop() { return Link::stop(impl_->link); }

bool AgentWSClient::connected() const { return impl_->link->connected(); }

awaitable<void> AgentWSClient::send_log(std::string level, std::string message, std::optional<Json> extra) {
  return Link::send_log(impl_->link, std::move(level), std::move(message), std::move(extra));
}

awaitable<void> AgentWSClient::send_status(std::string status, std::optional<std::string> task,
                                           std::optional<Json> detail) {
  return Link::send_status(impl_->link, std::move(status), std::move(task), std::move(detail));
}

awaitable<void> AgentWSClient::send_heartbeat() { return Link::send_heartbeat(impl_->link); }

AgentWSClient::Callback AgentWSClient::on_task(Callback callback) {
  impl_->link->task_callbacks.push_back(callback);
  return callback;
}

AgentWSClient::Callback AgentWSClient::on_instruction(Callback callback) {
  impl_->link->instruction_callbacks.push_back(callback);
  return callback;
}

const std::string& AgentWSClient::component() const { return impl_->link->component; }
const std::string& AgentWSClient::instance_id() const { return impl_->link->instance_id; }
const std::string& AgentWSClient::ws_url() const { return impl_->link->ws_url; }

net::any_io_executor AgentWSClient::executor() const { return impl_->link->loop_executor(); }

bool AgentWSClient::on_loop_thread() const { return impl_->link->on_loop_thread(); }

void AgentWSClient::post_log(std::string level, std::string message, std::optional<Json> extra) {
  auto link = impl_->link;
  auto ex = link->loop_executor();
  if (!ex) return;
  net::post(ex, [ex, link = std::move(link), level = std::move(level), message = std::move(message),
                 extra = std::move(extra)]() mutable {
    net::co_spawn(ex, Link::send_log(std::move(link), std::move(level), std::move(message), std::move(extra)),
                  [](std::exception_ptr) {
                    // A send drops what it cannot deliver; there is nothing left to report here.
                  });
  });
}

awaitable<void> AgentWSClient::_send(Json payload) { return Link::send(impl_->link, std::move(payload)); }

awaitable<void> AgentWSClient::_handle_message(std::string_view raw) {
  return Link::handle_message(impl_->link, std::string(raw));
}

std::string AgentWSClient::_now_iso() { return _iso_timestamp(std::chrono::system_clock::now()); }

std::string AgentWSClient::_iso_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(when);
  const auto day = floor<days>(us);
  const year_month_day date{day};
  const hh_mm_ss time{us - day};
  // Digits by hand: this runs for every message sent.
  char text[40];
  char* p = text;
  const auto put = [&p](long long value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    p += width;
  };
  put(static_cast<int>(date.year()), 4);
  *p++ = '-';
  put(static_cast<unsigned>(date.month()), 2);
  *p++ = '-';
  put(static_cast<unsigned>(date.day()), 2);
  *p++ = 'T';
  put(time.hours().count(), 2);
  *p++ = ':';
  put(time.minutes().count(), 2);
  *p++ = ':';
  put(time.seconds().count(), 2);
  if (const auto fraction = time.subseconds().count(); fraction != 0) {
    *p++ = '.';
    put(fraction, 6);
  }
  for (const char c : std::string_view("+00:00")) *p++ = c;
  return std::string(text, p);
}

int AgentWSClient::_backoff_index() const { return impl_->link->backoff_index; }

}  // namespace shared
