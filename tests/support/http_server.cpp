// The scripted HTTP server: one io_context on its own thread, one coroutine per connection reading
// requests in turn (keep-alive) and answering each from the FIFO, the handler or 404.
#include "tests/support/http_server.hpp"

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
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "shared/text.hpp"
#include "tests/support/server_loop.hpp"

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Completion token that hands each awaited operation's error code back in a tuple instead of
// throwing, so every failure below is handled by testing ec.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Lowers both sides with ascii_lower and returns the first match, so "X-Agent-Key" matches
// "x-agent-key" and a repeated header yields its earliest value.
std::optional<std::string> find_ci(const HeaderList& list, std::string_view name) {
  std::string want = shared::text::ascii_lower(name);
  for (const auto& [k, v] : list)
    if (shared::text::ascii_lower(k) == want) return v;
  return std::nullopt;
}

// When the origin-form parse fails, the target is split at the first '?' instead: path stays
// undecoded, raw_query gets the rest and query stays empty.
void split_target(RecordedRequest& rec) {
  auto parsed = boost::urls::parse_origin_form(rec.target);
  if (!parsed) {
    auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.raw_query = rec.target.substr(q + 1);
    return;
  }
  // path() is the percent-decoded path, while encoded_query() keeps the query exactly as sent.
  rec.path = parsed->path();
  rec.raw_query = std::string(parsed->encoded_query());
  // A target with no '?', such as "/x", leaves query empty.
  if (!parsed->has_query()) return;
  // A parameter without '=' is kept with an empty value, so for "?flag" query_value("flag")
  // returns "" rather than nullopt.
  for (auto param : parsed->params()) rec.query.emplace_back(param.key, param.has_value ? param.value : "");
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find_ci(headers, name); }

// The name match is exact and case-sensitive, and the first occurrence wins.
std::optional<std::string> RecordedRequest::query_value(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::query_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query)
    if (k == name) out.push_back(v);
  return out;
}

shared::Json RecordedRequest::json() const { return shared::json::parse(body); }

// Content-Type is appended after any headers the caller gave, and the body is serialized with
// dumps.
Response Response::json(int status, const shared::Json& body, HeaderList headers) {
  headers.emplace_back("Content-Type", "application/json");
  return Response{.status = status, .headers = std::move(headers), .body = shared::json::dumps(body)};
}

Response Response::text(int status, std::string body, HeaderList headers) {
  headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return Response{.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// mu guards recorded, fifo, handler and connections. cv is notified after each request is
// recorded, which wakes wait_for_requests.
struct HttpServer::Impl {
  HttpServerOptions options;
  std::optional<ssl::context> ssl_ctx;
  ServerLoop loop{"HttpServer"};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> recorded;
  std::deque<Response> fifo;
  Handler handler;
  std::size_t connections = 0;

  // The TLS context is filled from the tls::cert files before the loop starts, so the first
  // accepted connection can already handshake.
  explicit Impl(HttpServerOptions opts) : options(opts) {
    if (options.tls) {
      const auto& files = tls::cert(options.cert);
      ssl_ctx.emplace(ssl::context::tls_server);
      ssl_ctx->use_certificate_chain_file(files.cert);
      ssl_ctx->use_private_key_file(files.key, ssl::context::pem);
    }
    loop.start([this] { return accept_loop(); });
  }

  // Stops the loop before the members are destroyed, because the coroutines refer to this Impl.
  ~Impl() { loop.stop(); }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await loop.acceptor.async_accept(use_tuple);
      // A closed acceptor or operation_aborted ends accepting. Any other accept error is skipped
      // and the loop accepts again.
      if (ec) {
        if (!loop.acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      std::size_t index;
      {
        std::lock_guard lock(mu);
        // Numbers are taken in accept order under the lock: the first connection is 0, and
        // connections always equals the next number.
        index = connections++;
      }
      // Each connection runs in its own coroutine with its own stream, so several keep-alive
      // connections are served at once on the one io_context.
      if (ssl_ctx) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *ssl_ctx);
        loop.spawn(serve(std::move(stream), index));
      } else {
        loop.spawn(serve(beast::tcp_stream(std::move(socket)), index));
      }
    }
  }

  // Queued responses come first, one per request in enqueue order, then the handler, then 404. The
  // handler is copied under the lock but called outside it, so it may call enqueue or set_handler
  // without deadlocking on mu.
  Response answer_for(const RecordedRequest& rec) {
    Handler h;
    {
      std::lock_guard lock(mu);
      if (!fifo.empty()) {
        Response r = std::move(fifo.front());
        fifo.pop_front();
        return r;
      }
      h = handler;
    }
    if (h) return h(rec);
    return Response::text(404, "not found");
  }

  // Errors go into ec and are ignored, so closing a socket the peer already reset does not throw.
  template <class Stream>
  static void close_socket(Stream& stream) {
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(stream).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream, std::size_t conn) {
    // Only the TLS stream handshakes. The 30 s limit covers a client that connects but never
    // completes the handshake, and expires_never lifts it so the connection may idle between
    // requests.
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
      if (ec) co_return;
      beast::get_lowest_layer(stream).expires_never();
    }
    // The buffer lives across requests, so bytes of a following request read along with the
    // current one are kept for the next parse.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so a fresh one is made per request. Its body limit is raised
      // to 1 GiB so large uploads are recorded whole.
      http::request_parser<http::string_body> parser;
      parser.body_limit(1024ull * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      (void)n;
      // A read error, including the client closing the connection, ends this connection quietly.
      if (ec) co_return;
      const auto& req = parser.get();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      split_target(rec);
      for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.body = req.body();
      rec.connection = conn;
      {
        // The request is recorded and waiters are woken before the answer is chosen or delayed, so
        // a test can observe a request whose answer is still pending.
        std::lock_guard lock(mu);
        recorded.push_back(rec);
      }
      cv.notify_all();

      Response r = answer_for(rec);
      // The delay comes before every kind of answer below, so a delayed close_without_answer drops
      // the connection late.
      if (r.delay.count() > 0) {
        asio::steady_timer timer(loop.ioc, r.delay);
        co_await timer.async_wait(use_tuple);
      }
      if (r.close_without_answer) {
        close_socket(stream);
        co_return;
      }
      // The kinds are checked in order: close_without_answer, raw_pieces, raw, then a formed
      // response.
      if (!r.raw_pieces.empty()) {
        for (std::size_t i = 0; i < r.raw_pieces.size(); ++i) {
          if (i > 0) {
            asio::steady_timer timer(loop.ioc, r.piece_delay);
            co_await timer.async_wait(use_tuple);
          }
          auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(r.raw_pieces[i]), use_tuple);
          (void)wn;
          // A failed write, for example when the client stopped reading, skips the remaining
          // pieces, and the socket is closed either way.
          if (wec) break;
        }
        close_socket(stream);
        co_return;
      }
      if (r.raw) {
        co_await asio::async_write(stream, asio::buffer(*r.raw), use_tuple);
        if (r.keep_open_after_raw) {
          // A timer set to time_point::max never fires, so the coroutine parks with the connection
          // open and silent.
          asio::steady_timer forever(loop.ioc, asio::steady_timer::time_point::max());
          co_await forever.async_wait(use_tuple);
        }
        close_socket(stream);
        co_return;
      }

      // The response reuses the request's HTTP version, and the int status is cast to http::status
      // as it stands.
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      bool has_length = false;
      for (const auto& [k, v] : r.headers) {
        res.insert(k, v);
        if (shared::text::ascii_lower(k) == "content-length") has_length = true;
      }
      res.body() = std::move(r.body);
      // prepare_payload sets Content-Length from the body only when the caller gave none. A
      // caller's Content-Length goes out unchanged, even if it disagrees with the body.
      if (!has_length) res.prepare_payload();
      // Keep-alive holds only when the client asked for it and close_after is unset. Otherwise
      // "Connection: close" is sent and the socket is closed after the write.
      bool keep = req.keep_alive() && !r.close_after;
      res.keep_alive(keep);
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      (void)wn;
      if (wec || !keep) {
        close_socket(stream);
        co_return;
      }
    }
  }
};

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

// Delegates so that Impl is built and listening first, and then the handler is installed.
HttpServer::HttpServer(Handler handler, HttpServerOptions options) : HttpServer(options) {
  set_handler(std::move(handler));
}

HttpServer::~HttpServer() = default;

std::string HttpServer::url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->loop.port);
}

std::string HttpServer::url_localhost() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://localhost:" + std::to_string(impl_->loop.port);
}

unsigned short HttpServer::port() const { return impl_->loop.port; }

void HttpServer::enqueue(Response response) {
  std::lock_guard lock(impl_->mu);
  impl_->fifo.push_back(std::move(response));
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded.size();
}

// Returns a copy, which stays valid while later requests are appended.
RecordedRequest HttpServer::request(std::size_t i) const {
  std::lock_guard lock(impl_->mu);
  if (i >= impl_->recorded.size()) throw std::out_of_range("HttpServer: no request " + std::to_string(i));
  return impl_->recorded[i];
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

// Returns false on timeout. The predicate is checked first, so when n requests are already
// recorded it returns true at once.
bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

void HttpServer::stop_listening() { impl_->loop.stop_listening(); }

void HttpServer::start_listening() { impl_->loop.start_listening(); }

std::unique_ptr<HttpServer> serve(Handler handler, HttpServerOptions options) {
  return std::make_unique<HttpServer>(std::move(handler), options);
}

}  // namespace test_support
