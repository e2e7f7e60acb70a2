// The scripted WebSocket server: one io_context on its own thread; each connection is a coroutine that
// reads (and records) until the connection ends, plus a writer that runs the scripted operations in order.
#include "tests/support/ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include "shared/text.hpp"
#include "tests/support/server_loop.hpp"
#include "tests/support/tls.hpp"

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Completion token that hands back the error code as part of a tuple instead of throwing, so every
// await below checks `ec` itself and a failed socket operation never escapes a coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The scripted operations queue per session in a variant `Op`, and `write_loop` runs them one at a
// time in the order they were posted.
struct SendText {
  std::string text;
};
struct SendClose {
  std::optional<int> code;
  std::string reason;
};
// Closes the TCP socket with no close frame. `write_loop` runs it even on a frozen or ended
// session, because that check comes after the `Drop` case.
struct Drop {};
using Op = std::variant<SendText, SendClose, Drop>;

// Completion handler for the spawned `write_loop`. A null pointer means the coroutine finished
// normally; a `std::exception` is printed to stderr.
void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "WsServer: unexpected exception: %s\n", ex.what());
  }
}

// Type-erased handle, so that plain and TLS sessions, which have different stream types, share one
// `sessions` vector.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void enqueue(Op op) = 0;
  virtual void freeze() = 0;
};


// `mu` guards `conns`, `attempts` and the four settings. Every change is followed by
// `cv.notify_all()` so the `wait_for_*` predicates are rechecked.
struct Server {
  WsServerOptions options;
  std::optional<ssl::context> ssl_ctx;
  ServerLoop loop{"WsServer"};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<WsConnection> conns;
  std::size_t attempts = 0;
  bool answer_pings = true;
  int reject_status = 0;
  bool stall = false;
  // Copied from the options so that `set_max_message_size` can change it later; each handshake
  // reads it once.
  std::size_t max_message;

  // Only touched on the server's thread.
  std::vector<std::shared_ptr<SessionBase>> sessions;

  // The certificate is loaded before `loop.start`, so `accept_loop` already sees `ssl_ctx` set
  // when the first connection arrives.
  explicit Server(WsServerOptions opts) : options(opts), max_message(opts.max_message_size) {
    if (options.tls) {
      ssl_ctx.emplace(ssl::context::tls_server);
      ssl_ctx->use_certificate_chain_file(tls::server_cert().cert);
      ssl_ctx->use_private_key_file(tls::server_cert().key, ssl::context::pem);
    }
    loop.start([this] { return accept_loop(); });
  }

  ~Server() {
    loop.stop();
    // Streams must go while the io_context that owns their sockets still exists.
    sessions.clear();
  }

  template <class F>
  void run_sync(F fn) {
    loop.run_sync(std::move(fn));
  }

  // Runs `fn` on one recorded connection under the lock, then notifies after the lock is released.
  // `at` throws `out_of_range` for an unknown index.
  template <class F>
  void update(std::size_t index, F fn) {
    {
      std::lock_guard lock(mu);
      fn(conns.at(index));
    }
    cv.notify_all();
  }

  // Throws on the caller's thread. `serve` pushes `conns` and `sessions` in the same locked block,
  // so an index that passes here also has a session when the posted handler runs.
  void check_index(std::size_t conn) const {
    std::lock_guard lock(mu);
    if (conn >= conns.size()) throw std::out_of_range("WsServer: no connection " + std::to_string(conn));
  }

  // Hops to the server thread, where `sessions` lives. Handlers posted to one io_context run in
  // posting order, so the operations for one connection keep their call order.
  void post_op(std::size_t conn, Op op) {
    check_index(conn);
    asio::post(loop.ioc, [this, conn, op = std::move(op)]() mutable { sessions.at(conn)->enqueue(std::move(op)); });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await loop.acceptor.async_accept(use_tuple);
      if (ec) {
        // A closed acceptor or an aborted accept ends the loop. Any other accept error is skipped
        // and accepting goes on.
        if (!loop.acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      if (ssl_ctx) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *ssl_ctx);
        loop.spawn(serve(std::move(stream)));
      } else {
        loop.spawn(serve(beast::tcp_stream(std::move(socket))));
      }
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream);
};

// Per-connection state, used only on the server thread, so its flags need no lock. The coroutines
// hold it by `shared_ptr`, which keeps it alive while they are suspended.
template <class WS>
struct Session final : SessionBase, std::enable_shared_from_this<Session<WS>> {
  Server* server;
  std::size_t index;
  WS ws;
  std::deque<Op> queue;
  bool writing = false;
  bool frozen = false;
  bool ended = false;
  bool closing = false;  // our close frame is out; the close operation finishes the connection

  template <class Stream>
  Session(Server* s, Stream&& stream) : server(s), index(0), ws(std::forward<Stream>(stream)) {}

  // Works on the lowest layer, below WebSocket and TLS, so no close frame and no TLS shutdown go
  // out. Errors are ignored because the peer may already be gone.
  void socket_close() {
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Idempotent: `open` turns false once, and `wait_for_closed` wakes.
  void mark_ended() {
    if (ended) return;
    ended = true;
    server->update(index, [](WsConnection& c) { c.open = false; });
  }

  // Keeps the client's close frame, once: Beast hands it to whichever operation read it.
  void record_close_frame() {
    const auto& r = ws.reason();
    int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
    std::string why(r.reason.data(), r.reason.size());
    server->update(index, [&](WsConnection& c) {
      // The first recorded frame wins. Both `async_close` in `write_loop` and a failed read in
      // `read_loop` can see the same frame.
      if (c.close_code) return;
      c.close_code = code;
      c.close_reason = why;
    });
  }

  // Only one `write_loop` runs at a time. Operations enqueued while it is suspended in a write are
  // picked up by that same loop.
  void enqueue(Op op) override {
    queue.push_back(std::move(op));
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), write_loop(this->shared_from_this()), report_exception);
  }

  void freeze() override {
    if (frozen || ended) return;
    frozen = true;
    // Abandons the pending read without closing the socket: nothing more is read, so pings stay
    // unanswered and the peer sees a silent but open connection.
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().cancel(ec);
  }

  // After a `Drop`, or once the session is frozen or ended, the remaining non-drop operations are
  // skipped silently.
  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    while (!self->queue.empty()) {
      Op op = std::move(self->queue.front());
      self->queue.pop_front();
      if (auto* drop = std::get_if<Drop>(&op)) {
        (void)drop;
        self->socket_close();
        self->mark_ended();
        continue;
      }
      if (self->frozen || self->ended) continue;
      if (auto* text = std::get_if<SendText>(&op)) {
        self->ws.text(true);
        auto [ec, n] = co_await self->ws.async_write(asio::buffer(text->text), use_tuple);
        (void)n;
        // After a failed write the pending operations are discarded; the read side deals with the
        // broken connection.
        if (ec) self->queue.clear();
      } else if (auto* close = std::get_if<SendClose>(&op)) {
        websocket::close_reason reason;
        if (close->code) {
          reason.code = static_cast<std::uint16_t>(*close->code);
          reason.reason = close->reason;
        }
        // Set before the await, so that `read_loop`, whose pending read fails when the close
        // handshake completes, leaves the teardown to this coroutine.
        self->closing = true;
        auto [ec] = co_await self->ws.async_close(reason, use_tuple);
        if (!ec) self->record_close_frame();
        self->queue.clear();
        self->socket_close();
        self->mark_ended();
      }
    }
    // There is no suspension between the empty check and this reset, so no enqueue can slip in and
    // be left unserved.
    self->writing = false;
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Session> self) {
    for (;;) {
      // `freeze` cancels the socket, so a pending read completes with an error. Checking `frozen`
      // first keeps that cancellation from being treated as the connection ending.
      if (self->frozen) co_return;
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws.async_read(buffer, use_tuple);
      (void)n;
      if (self->frozen) co_return;  // the socket stays open, held by the server's session list
      if (ec) {
        // `closed` means the client's close frame was read, so its code and reason are kept before
        // teardown.
        if (ec == websocket::error::closed) self->record_close_frame();
        if (self->closing) co_return;
        self->socket_close();
        self->mark_ended();
        co_return;
      }
      // A fresh buffer is made for each message, so `buffer.data()` holds exactly one message
      // here.
      if (self->ws.got_text()) {
        std::string text = beast::buffers_to_string(buffer.data());
        self->server->update(self->index, [&](WsConnection& c) { c.messages.push_back(std::move(text)); });
      } else {
        self->server->update(self->index, [](WsConnection& c) { ++c.binary_messages; });
      }
    }
  }
};

template <class Stream>
asio::awaitable<void> Server::serve(Stream stream) {
  auto& tcp_layer = beast::get_lowest_layer(stream);
  // This 30-second deadline covers the TLS handshake and the reading of the upgrade request.
  // `expires_never` below hands timing over to the WebSocket timeout option.
  tcp_layer.expires_after(std::chrono::seconds(30));
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  {
    auto [ec, n] = co_await http::async_read(stream, buffer, req, use_tuple);
    (void)n;
    if (ec) co_return;
  }
  tcp_layer.expires_never();

  int reject;
  bool stalled;
  bool answer;
  std::size_t max_size;
  {
    // All settings are read in one snapshot, so a handshake sees consistent values. `attempts`
    // counts rejected and stalled requests too.
    std::lock_guard lock(mu);
    ++attempts;
    reject = reject_status;
    stalled = stall;
    answer = answer_pings;
    max_size = max_message;
  }
  cv.notify_all();

  if (stalled) {
    // Hold the connection open without a word until the server goes away.
    asio::steady_timer forever(loop.ioc, asio::steady_timer::time_point::max());
    co_await forever.async_wait(use_tuple);
    co_return;
  }
  // A set reject status wins, and a request without an upgrade gets 400. For example, after
  // `reject_handshake(403)` the response is 403 with the body "upgrade refused".
  if (reject != 0 || !websocket::is_upgrade(req)) {
    http::response<http::string_body> res{static_cast<http::status>(reject != 0 ? reject : 400), req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = "upgrade refused";
    res.prepare_payload();
    // A 10-second deadline on writing the refusal. A write error is ignored and the socket is shut
    // down either way.
    tcp_layer.expires_after(std::chrono::seconds(10));
    co_await http::async_write(stream, res, use_tuple);
    boost::system::error_code ec;
    tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }

  using WS = websocket::stream<Stream>;
  auto session = std::make_shared<Session<WS>>(this, std::move(stream));
  // The handshake times out after 10 seconds. There is no idle timeout and the server sends no
  // pings of its own, so a silent client is never dropped by the server.
  session->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
  // A message larger than this makes the read fail.
  session->ws.read_message_max(max_size);
  // A raw pointer avoids a cycle: the session owns `ws`, which owns this callback.
  session->ws.control_callback([raw = session.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping)
      raw->server->update(raw->index, [](WsConnection& c) { ++c.pings; });
  });
  {
    // The request was already read above, so it is handed to `async_accept` rather than read
    // again.
    auto [ec] = co_await session->ws.async_accept(req, use_tuple);
    if (ec) co_return;
  }

  // A connection record is made only after the upgrade succeeds, so failed upgrades never take an
  // index.
  WsConnection record;
  record.target = std::string(req.target());
  for (const auto& field : req) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  {
    std::lock_guard lock(mu);
    session->index = conns.size();
    conns.push_back(std::move(record));
    sessions.push_back(session);
    // Read again after the session joins `sessions`, because `set_answer_pings(false)` may have
    // run during `async_accept` and frozen only the sessions that were listed at that time.
    answer = answer_pings;
  }
  cv.notify_all();

  // No `read_loop` is started: nothing is read, so pings and close frames go unanswered. The
  // socket stays open because `sessions` holds the session.
  if (!answer) {
    session->frozen = true;
    co_return;
  }
  loop.spawn(Session<WS>::read_loop(session));
}

}  // namespace

struct WsServer::Impl : Server {
  using Server::Server;
};

// Linear search that compares both sides in ASCII lower case; the first match in request order is
// returned.
std::optional<std::string> WsConnection::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (shared::text::ascii_lower(k) == shared::text::ascii_lower(name)) return v;
  return std::nullopt;
}

WsServer::WsServer(WsServerOptions options) : impl_(std::make_unique<Impl>(options)) {}
WsServer::~WsServer() = default;

std::string WsServer::url() const {
  // The host is the literal loopback address, and the scheme follows the `tls` option.
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->loop.port);
}

std::string WsServer::url_localhost() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://localhost:" + std::to_string(impl_->loop.port);
}

unsigned short WsServer::port() const { return impl_->loop.port; }

std::size_t WsServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

WsConnection WsServer::connection(std::size_t conn) const {
  std::lock_guard lock(impl_->mu);
  if (conn >= impl_->conns.size()) throw std::out_of_range("WsServer: no connection " + std::to_string(conn));
  // Returns a copy made under the lock, so the caller can read it while the server keeps
  // recording.
  return impl_->conns[conn];
}

std::vector<WsConnection> WsServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns;
}

// Goes through `connection`, so an unknown index throws `out_of_range` here too.
std::vector<std::string> WsServer::messages(std::size_t conn) const { return connection(conn).messages; }

std::size_t WsServer::handshake_attempts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->attempts;
}

bool WsServer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->conns.size() >= n; });
}

bool WsServer::wait_for_messages(std::size_t conn, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The `conn < size` guard lets a test wait on a connection that does not exist yet without an
  // exception, until the time-out.
  return impl_->cv.wait_for(lock, timeout,
                            [&] { return conn < impl_->conns.size() && impl_->conns[conn].messages.size() >= n; });
}

bool WsServer::wait_for_closed(std::size_t conn, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return conn < impl_->conns.size() && !impl_->conns[conn].open; });
}

bool WsServer::wait_for_handshake_attempts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->attempts >= n; });
}

// `post_op` checks the index first, so an unknown connection throws on the calling thread and
// nothing is queued.
void WsServer::send(std::size_t conn, std::string text) { impl_->post_op(conn, SendText{std::move(text)}); }

void WsServer::close(std::size_t conn, int code, std::string reason) {
  impl_->post_op(conn, SendClose{code, std::move(reason)});
}

// With no code, `close_reason` stays default, so the close frame carries no code.
void WsServer::close_without_code(std::size_t conn) { impl_->post_op(conn, SendClose{}); }

void WsServer::drop(std::size_t conn) { impl_->post_op(conn, Drop{}); }

// Only `false` needs the server thread: `freeze` runs there through `run_sync`, because `sessions`
// is touched only on that thread. Sessions that are already frozen or ended are left unchanged.
void WsServer::set_answer_pings(bool answer) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->answer_pings = answer;
  }
  if (answer) return;
  impl_->run_sync([this] {
    for (auto& s : impl_->sessions) s->freeze();
  });
}

// Takes effect for handshakes that take their settings snapshot after this call.
void WsServer::reject_handshake(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->reject_status = status;
}

void WsServer::set_stall_handshake(bool stall) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = stall;
}

// Affects only connections upgraded later; sessions already set up keep their limit.
void WsServer::set_max_message_size(std::size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->max_message = bytes;
}

void WsServer::stop_listening() { impl_->loop.stop_listening(); }

void WsServer::start_listening() { impl_->loop.start_listening(); }

}  // namespace test_support
