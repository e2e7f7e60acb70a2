// The pass-through over Beast: one coroutine per connection of the tool, each with its own upstream
// connection kept alive between requests. Answers are relayed piece by piece through a buffer_body, so
// every server-sent event reaches the tool as soon as it has arrived here.
#include "agent/model_proxy.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/random.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <optional>
#include <stdexcept>
#include <variant>

#include "agent/service.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Makes each awaited operation give back its error code (and result) as a tuple instead of
// throwing, so every failure below is checked where it happens and can be told apart from a stop.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The Messages API takes requests of up to 32 MB.
constexpr std::size_t REQUEST_BODY_LIMIT = 64 * 1024 * 1024;
// Caps the header block of both the tool's requests and the upstream's answers; going past it
// fails the read, which closes the tool's connection in `serve` or counts as an upstream failure
// in `relay`.
constexpr std::uint32_t HEADER_LIMIT = 256 * 1024;
// Size of the stack array in `relay` through which the body passes; each read hands at most this
// many bytes to one write to the tool.
constexpr std::size_t RELAY_BUFFER = 64 * 1024;
// The trailing slash matters: "/v1" alone or "/v1messages" does not start with it and is refused.
constexpr std::string_view API_PATHS = "/v1/";

// A path under "/v1/" that leaves it again by a dot segment (plain or percent-encoded) is not one.
bool api_path(std::string_view target) {
  // Only the path is judged: "/v1/messages?beta=true" is checked as "/v1/messages", so dots in
  // query values do no harm.
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(API_PATHS)) return false;
  // Lowercased so "%2E" and "%2e" are both caught; any percent-encoded dot and any backslash
  // refuse the path outright.
  const std::string lower = shared::text::ascii_lower(path);
  if (lower.find("%2e") != std::string::npos || lower.find('\\') != std::string::npos) return false;
  // "/v1/../x" holds "/../" and "/v1/.." ends with "/..", so both give false; "/v1/messages"
  // passes.
  return path.find("/../") == std::string_view::npos && path.find("/./") == std::string_view::npos &&
         !path.ends_with("/..") && !path.ends_with("/.");
}

// Parsed once from the base address when the state is built, then read by `connect` and `handle`
// for every request.
struct Upstream {
  bool tls = false;
  std::string host;         // for the resolver, SNI and the certificate check
  std::string port;
  std::string host_header;  // brackets for IPv6, the port only when not the default
  std::string authority;    // "host:port", the only part error texts show
  std::string path;         // the base's path, no trailing "/"
};

Upstream parse_upstream(const std::string& base) {
  auto parsed = boost::urls::parse_uri(base);
  const auto bad = [] { return std::invalid_argument("the model API address is not an http or https URL"); };
  if (!parsed) throw bad();
  const std::string scheme = shared::text::ascii_lower(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || parsed->encoded_host().empty()) throw bad();
  Upstream u;
  u.tls = scheme == "https";
  const bool ipv6 = parsed->host_type() == boost::urls::host_type::ipv6;
  // Names are taken decoded for the resolver; address literals keep their encoded form.
  u.host = parsed->host_type() == boost::urls::host_type::name ? std::string(parsed->host_address())
                                                                : std::string(parsed->encoded_host_address());
  const std::string default_port = u.tls ? "443" : "80";
  u.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : default_port;
  const std::string bracketed = ipv6 ? "[" + u.host + "]" : u.host;
  u.authority = bracketed + ":" + u.port;
  u.host_header = u.port == default_port ? bracketed : u.authority;
  // Kept percent-encoded because `handle` prepends it verbatim to the tool's target; dropping
  // trailing slashes keeps "/base/" + "/v1/..." from becoming "//v1/...".
  u.path = std::string(parsed->encoded_path());
  while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  return u;
}

// Runs from the member initializer of `State`, so a failure to get random bytes throws out of the
// `ModelProxy` constructor.
std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // Loops because the call may return fewer bytes than asked; an interrupted call is retried,
    // while any other error or a zero return throws.
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "no random bytes for the fix token");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string token = "quorvel-fix-";
  for (unsigned char b : bytes) {
    // Each byte becomes two hex digits, high half first: 0xa7 gives "a7", so 32 bytes give 64
    // characters after the prefix.
    token.push_back(HEX[b >> 4]);
    token.push_back(HEX[b & 15]);
  }
  return token;
}

bool same_secret(std::string_view a, const std::string& b) {
  // A length mismatch returns at once; for equal lengths CRYPTO_memcmp takes the same time
  // wherever the first difference lies.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), b.size()) == 0;
}

// Fields that describe one hop, not the message, and the ones the pass-through sets itself.
bool hop_field(std::string_view name) {
  // Header names are case-insensitive, hence the lowercasing; "content-length" and "host" are
  // dropped because `handle` and `relay` set them themselves, and "transfer-encoding" because
  // `relay` picks chunked or a length on its own.
  const std::string n = shared::text::ascii_lower(name);
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "proxy-authorization" ||
         n == "proxy-authenticate" || n == "te" || n == "trailer" || n == "transfer-encoding" || n == "upgrade" ||
         n == "content-length" || n == "host";
}

// Gives {"type":"error","error":{"type":...,"message":...}}, the API's own error shape, so the
// tool reads refusals and 502s as ordinary API errors.
std::string api_error(std::string_view type, std::string_view message) {
  shared::Json body;
  body["type"] = "error";
  body["error"]["type"] = type;
  body["error"]["message"] = message;
  return shared::json::dumps(body);
}

// The errors that mean the other side closed; `relay` uses them to mark a failure on a kept
// connection as stale.
bool closed_by_peer(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Constructors rather than aggregates throughout: GCC 12 destroys an aggregate temporary twice when
// it is built inside a co_await or co_return expression.
struct UpstreamConnection {
  explicit UpstreamConnection(beast::tcp_stream s) : stream(std::move(s)) {}
  // The TLS alternative wraps the connected TCP stream with the state's shared client context.
  UpstreamConnection(beast::tcp_stream s, ssl::context& tls) : stream(std::in_place_type<TlsStream>, std::move(s), tls) {}
  std::variant<beast::tcp_stream, TlsStream> stream;
  beast::flat_buffer buffer;

  // Yields the bottom TCP layer for either alternative, so timeouts and closing work the same for
  // plain and TLS connections.
  beast::tcp_stream& tcp() {
    if (auto* s = std::get_if<beast::tcp_stream>(&stream)) return *s;
    return beast::get_lowest_layer(std::get<TlsStream>(stream));
  }
  // Errors are ignored, and for TLS the socket is closed directly with no TLS shutdown exchange.
  void close() {
    error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp().socket().close(ec);
  }
};

// One accepted socket of the tool and its own upstream connection; `up` stays null until a request
// is forwarded and is reset after any upstream failure or an upstream that will not keep the
// connection.
struct Connection {
  explicit Connection(tcp::socket s) : down(std::move(s)) {}
  beast::tcp_stream down;
  beast::flat_buffer buffer;
  std::unique_ptr<UpstreamConnection> up;
  // Closing the upstream too wakes a `relay` blocked reading from it, so `stop` ends answers
  // already under way.
  void close() {
    error_code ec;
    down.socket().shutdown(tcp::socket::shutdown_both, ec);
    down.socket().close(ec);
    if (up) up->close();
  }
};

using Request = http::request<http::string_body>;

// Why an exchange with the upstream failed; `stale` when a kept connection turned out closed before a
// byte of the answer came, which earns one more try on a fresh one.
struct UpstreamFailure {
  // `stale` defaults to false; only `relay` sets it, from `closed_by_peer`.
  explicit UpstreamFailure(std::string w, bool s = false) : what(std::move(w)), stale(s) {}
  std::string what;
  bool stale = false;
};

}  // namespace

// Owned by `ModelProxy` and by every coroutine, each of which holds `self`, so the state lives
// until its last coroutine finishes even after the `ModelProxy` is gone.
struct ModelProxy::State : std::enable_shared_from_this<ModelProxy::State> {
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  Upstream upstream;
  std::string api_key;
  std::string token = random_token();
  ModelProxyOptions options;
  // Built only for an https upstream; `connect` dereferences it only in that case.
  std::shared_ptr<ssl::context> tls;
  unsigned short port = 0;
  // Checked after awaits that `stop` can interrupt, so a closed socket is not taken for a real
  // failure that would be logged or answered with 502.
  bool stopped = false;
  std::size_t refused = 0;
  std::uint64_t next_id = 0;
  // Weak pointers let `stop` close live connections without keeping finished ones alive; `serve`
  // erases its own entry when it ends.
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;

  // The upstream is parsed before any socket opens, so a bad address throws std::invalid_argument
  // before anything listens.
  State(asio::any_io_executor ex, const std::string& base, std::string key, ModelProxyOptions opts)
      : executor(ex), acceptor(ex), upstream(parse_upstream(base)), api_key(std::move(key)), options(std::move(opts)) {
    if (upstream.tls) {
      tls = std::make_shared<ssl::context>(ssl::context::tls_client);
      // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are switched off, leaving TLS 1.2 and newer.
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      tls->set_verify_mode(ssl::verify_peer);
      if (options.ca_file.empty())
        tls->set_default_verify_paths();
      else
        tls->load_verify_file(options.ca_file);
    }
    // Port 0 lets the system choose a free port on loopback only; it is read back below so
    // `base_url` can report it.
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(local.protocol());
    acceptor.bind(local);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }

  // A second call does nothing; closing the acceptor makes the pending accept complete, and
  // `accept_loop` then sees `stopped` and returns.
  void stop() {
    if (stopped) return;
    stopped = true;
    error_code ec;
    acceptor.close(ec);
    // Closing each live connection's sockets makes its pending reads and writes fail; `serve`,
    // `handle` and `relay` see `stopped` and end quietly.
    for (auto& [id, weak] : connections)
      if (auto c = weak.lock()) c->close();
    connections.clear();
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (stopped) co_return;
      // A failed accept outside a stop is skipped and the loop keeps accepting.
      if (ec) continue;
      // Server-sent events are small writes that must leave at once, not wait for an acknowledgement.
      error_code nodelay_ec;
      // A failure to set the option is ignored; the connection works, only with delayed small
      // writes.
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      auto conn = std::make_shared<Connection>(std::move(socket));
      const auto id = next_id++;
      connections[id] = conn;
      // Each connection runs in its own coroutine; an exception from one is logged here and does
      // not reach the acceptor or other connections.
      asio::co_spawn(executor, serve(conn, id), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          logger()->warn(std::string("Model pass-through: a connection ended with an error: ") + ex.what());
        }
      });
    }
  }

  // The shared_ptr parameter keeps the connection alive for as long as this coroutine runs.
  asio::awaitable<void> serve(std::shared_ptr<Connection> conn, std::uint64_t id) {
    auto self = shared_from_this();
    for (;;) {
      // A parser handles one message, so a new one is made per request, while `conn->buffer` is
      // kept so bytes of the next request read along with this one are not lost.
      http::request_parser<http::string_body> parser;
      parser.header_limit(HEADER_LIMIT);
      parser.body_limit(REQUEST_BODY_LIMIT);
      // Between requests the tool may keep its connection open for as long as the fix runs.
      conn->down.expires_never();
      auto [ec, n] = co_await http::async_read(conn->down, conn->buffer, parser, use_tuple);
      (void)n;
      // Any read error, end of stream or limit exceeded included, closes the connection with no
      // answer sent.
      if (ec || stopped) break;
      Request req = parser.release();
      const bool keep = co_await handle(*conn, req);
      // The connection closes when the handler says so, when the tool did not ask to keep it, or
      // after a stop.
      if (!keep || !req.keep_alive() || stopped) break;
    }
    conn->close();
    connections.erase(id);
  }

  // Returns true only when the whole response was written; its keep-alive mirrors the tool's
  // request.
  asio::awaitable<bool> answer(Connection& conn, const Request& req, http::status status, std::string body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    conn.down.expires_after(options.idle_timeout);
    auto [ec, n] = co_await http::async_write(conn.down, res, use_tuple);
    (void)n;
    co_return !ec;
  }

  // Accepts the token as `x-api-key` or as "Bearer <token>" with the scheme in any case; the size
  // check makes sure something follows "Bearer ".
  bool authorized(const Request& req) const {
    if (same_secret(req["x-api-key"], token)) return true;
    const std::string_view auth = req[http::field::authorization];
    return auth.size() > 7 && shared::text::ascii_lower(auth.substr(0, 7)) == "bearer " &&
           same_secret(auth.substr(7), token);
  }

  // Answers one request of the tool; false when its connection must close.
  asio::awaitable<bool> handle(Connection& conn, Request& req) {
    if (!authorized(req)) {
      // Only the first refusal is logged, so repeated bad requests do not flood the log; every one
      // is counted.
      if (refused++ == 0) logger()->warn("Model pass-through refused a request without this fix's token");
      co_return co_await answer(conn, req, http::status::unauthorized,
                                api_error("authentication_error", "invalid x-api-key"));
    }
    const std::string_view target = req.target();
    if (!api_path(target))
      co_return co_await answer(conn, req, http::status::not_found, api_error("not_found_error", "Not found"));

    // The tool's target goes after the base's path: base path "/proxy" and "/v1/messages?x" give
    // "/proxy/v1/messages?x"; the upstream request is always HTTP/1.1.
    Request out{req.method(), upstream.path + std::string(target), 11};
    // Both credentials of the tool are dropped along with the hop fields, so its token never
    // reaches the upstream.
    for (const auto& field : req) {
      const std::string_view name = field.name_string();
      if (hop_field(name) || shared::text::ascii_lower(name) == "x-api-key" ||
          field.name() == http::field::authorization)
        continue;
      out.insert(name, field.value());
    }
    out.set(http::field::host, upstream.host_header);
    out.set("x-api-key", api_key);
    // The body is moved out; afterwards `req` is read only for its method, version and keep-alive.
    out.body() = std::move(req.body());
    out.prepare_payload();

    // At most two attempts: the second runs only when the first used a kept connection that turned
    // out to be closed.
    for (int attempt = 0;; ++attempt) {
      // Whether the first attempt reuses a connection decides if a stale failure may be retried.
      const bool reused = conn.up != nullptr;
      std::optional<UpstreamFailure> failure;
      if (!conn.up) {
        try {
          // `connect` throws on any failure; that is turned into a failure here so it ends as a
          // 502 rather than an exception.
          conn.up = co_await connect();
        } catch (const std::exception& e) {
          failure.emplace(e.what());
        }
      }
      if (!failure) {
        // Instantiates `relay` for whichever stream type the connection holds.
        auto outcome = co_await std::visit(
            [&](auto& stream) { return relay(stream, conn, req, out); }, conn.up->stream);
        // A bool means something reached the tool or the tool's side failed, so no 502 may follow;
        // it is returned as whether to keep the connection.
        if (std::holds_alternative<bool>(outcome)) co_return std::get<bool>(outcome);
        failure = std::get<UpstreamFailure>(outcome);
        // The broken upstream is dropped, so the retry or the next request connects anew.
        conn.up->close();
        conn.up.reset();
        // Example: the upstream closed an idle kept connection, the write fails with broken pipe,
        // so stale and reused on attempt 0 loop to a fresh connection.
        if (failure->stale && reused && attempt == 0 && !stopped) continue;
      }
      // After a stop nothing is logged or answered; the connection just closes.
      if (stopped) co_return false;
      logger()->warn("Model pass-through: " + failure->what);
      co_return co_await answer(conn, req, http::status::bad_gateway,
                                api_error("api_error", "the model API could not be reached"));
    }
  }

  // One deadline covers resolving, connecting and the TLS handshake together.
  asio::awaitable<std::unique_ptr<UpstreamConnection>> connect() {
    const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
    auto resolver = std::make_shared<tcp::resolver>(executor);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(executor, deadline);
    // The resolver has no timeout of its own, so the timer cancels it; shared pointers keep the
    // resolver and flag alive should the handler run after this coroutine moved on.
    timer.async_wait([resolver, timed_out](error_code ec) {
      if (ec) return;
      *timed_out = true;
      resolver->cancel();
    });
    auto [rec, endpoints] = co_await resolver->async_resolve(upstream.host, upstream.port, use_tuple);
    // The flag, not the error code, tells a timeout from other resolve errors.
    timer.cancel();
    const std::string where = upstream.authority;
    if (*timed_out) throw std::runtime_error("connecting to " + where + " timed out");
    if (rec) throw std::runtime_error("cannot resolve " + where + ": " + rec.message());

    beast::tcp_stream tcp_layer(executor);
    // Set to the same absolute deadline, so connecting gets only the time resolving left.
    tcp_layer.expires_at(deadline);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    (void)ep;
    if (cec) throw std::runtime_error("cannot connect to " + where + ": " + cec.message());
    error_code nodelay_ec;
    tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_ec);
    if (!upstream.tls) {
      // Cleared so the spent deadline cannot close a connection kept idle between requests;
      // `relay` sets its own before each step.
      tcp_layer.expires_never();
      auto plain = std::make_unique<UpstreamConnection>(std::move(tcp_layer));
      co_return plain;
    }
    auto up = std::make_unique<UpstreamConnection>(std::move(tcp_layer), *tls);
    auto& stream = std::get<TlsStream>(up->stream);
    error_code addr_ec;
    // An address that does not parse is a name, and only names are sent as SNI.
    asio::ip::make_address(upstream.host, addr_ec);
    // SNI carries names only; an address literal is checked against the certificate's IP entries.
    if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), upstream.host.c_str()))
      throw std::runtime_error("cannot set the server name for " + where);
    // Checks the certificate against the host, name or address, during the handshake.
    stream.set_verify_callback(ssl::host_name_verification(upstream.host));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) throw std::runtime_error("TLS handshake with " + where + " failed: " + hec.message());
    up->tcp().expires_never();
    co_return up;
  }

  // One exchange on an open upstream connection: the request out, the answer relayed back as it comes.
  // Gives whether the tool's connection may stay open, or why the upstream failed before any of the
  // answer was relayed.
  template <class Stream>
  asio::awaitable<std::variant<bool, UpstreamFailure>> relay(Stream& up, Connection& conn, const Request& req,
                                                             Request& out) {
    const std::string where = upstream.authority;
    // Timeouts go on the lowest layer, so they cover plain and TLS streams alike.
    auto& up_tcp = beast::get_lowest_layer(up);
    up_tcp.expires_after(options.idle_timeout);
    auto [wec, wn] = co_await http::async_write(up, out, use_tuple);
    (void)wn;
    if (wec) {
      // A write that failed because the upstream had closed counts as stale.
      UpstreamFailure failure("sending to " + where + " failed: " + wec.message(), closed_by_peer(wec));
      co_return failure;
    }

    http::response_parser<http::buffer_body> parser;
    parser.header_limit(HEADER_LIMIT);
    // No body limit: the answer is passed on piece by piece, never held whole.
    parser.body_limit(boost::none);
    // A HEAD answer has no body, so the parser is done right after the header.
    if (req.method() == http::verb::head) parser.skip(true);
    up_tcp.expires_after(options.idle_timeout);
    auto [hec, hn] = co_await http::async_read_header(up, conn.up->buffer, parser, use_tuple);
    (void)hn;
    if (hec) {
      // Stale only if no byte of the answer arrived; once any came, a retry could repeat work
      // already begun upstream.
      UpstreamFailure failure("no answer from " + where + ": " + hec.message(), closed_by_peer(hec) && !parser.got_some());
      co_return failure;
    }

    http::response<http::buffer_body> res;
    // The tool's HTTP version is used, not the upstream's.
    res.version(req.version());
    // Statuses Beast has no name for (the API's 529, say) pass by number, with the upstream's reason.
    res.result(parser.get().result_int());
    res.reason(parser.get().reason());
    for (const auto& field : parser.get())
      if (!hop_field(field.name_string())) res.insert(field.name_string(), field.value());
    // A known length is kept; a body with no length still to come goes out chunked; when nothing
    // more follows the length is 0.
    if (auto length = parser.content_length())
      res.content_length(*length);
    else if (!parser.is_done())
      res.chunked(true);
    else
      res.content_length(0);
    // Follows the tool's request, independent of whether the upstream keeps its connection.
    res.keep_alive(req.keep_alive());
    http::response_serializer<http::buffer_body> serializer{res};

    conn.down.expires_after(options.idle_timeout);
    // From this write on, a failure can no longer become a 502: the tool has already seen a
    // status.
    auto [dhec, dhn] = co_await http::async_write_header(conn.down, serializer, use_tuple);
    (void)dhn;
    if (dhec) co_return false;

    std::array<char, RELAY_BUFFER> buf;
    while (!parser.is_done()) {
      // The parser writes into `buf`, and `size` counts down the space left.
      parser.get().body().data = buf.data();
      parser.get().body().size = buf.size();
      up_tcp.expires_after(options.idle_timeout);
      auto [rec, rn] = co_await http::async_read_some(up, conn.up->buffer, parser, use_tuple);
      (void)rn;
      // `need_buffer` only means `buf` is full, not a failure.
      if (rec == http::error::need_buffer) rec = {};
      if (rec) {
        // The answer is cut: the tool must see it cut too, never a complete-looking one.
        if (stopped) co_return false;
        logger()->warn("Model pass-through: the answer from " + where + " broke off: " + rec.message());
        // Returning false closes the tool's connection mid-body, so a chunked answer never gets
        // its final chunk and a sized one falls short.
        co_return false;
      }
      // Example: with 65536 bytes of space and 1000 bytes read, `size` is left at 64536, so `got`
      // is 1000.
      const std::size_t got = buf.size() - parser.get().body().size;
      // A read that consumed only framing, such as a chunk header, gives nothing to forward.
      if (got == 0) continue;
      // The end of the body goes out as a write of its own, below.
      res.body().data = buf.data();
      res.body().size = got;
      // `more` tells the serializer to write this piece and wait for another instead of ending the
      // body.
      res.body().more = true;
      conn.down.expires_after(options.idle_timeout);
      auto [dec, dn] = co_await http::async_write(conn.down, serializer, use_tuple);
      (void)dn;
      // From the serializer, `need_buffer` means the piece was written and it wants the next one.
      if (dec == http::error::need_buffer) dec = {};
      if (dec) co_return false;
    }
    res.body().data = nullptr;
    res.body().size = 0;
    // With `more` false this write ends the body, for a chunked answer with the terminating empty
    // chunk.
    res.body().more = false;
    conn.down.expires_after(options.idle_timeout);
    auto [dec, dn] = co_await http::async_write(conn.down, serializer, use_tuple);
    (void)dn;
    if (dec) co_return false;
    // An upstream that asked to close, or whose body ends at end of stream, cannot carry another
    // request.
    if (!parser.get().keep_alive() || parser.need_eof()) {
      conn.up->close();
      conn.up.reset();
    }
    co_return res.keep_alive();
  }
};

// The state is built here synchronously, so a bad address or a failed bind throws to the caller
// before the accept loop is spawned.
ModelProxy::ModelProxy(asio::any_io_executor executor, const std::string& upstream_base, std::string api_key,
                       ModelProxyOptions options)
    : state_(std::make_shared<State>(std::move(executor), upstream_base, std::move(api_key), std::move(options))) {
  asio::co_spawn(state_->executor, state_->accept_loop(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      // An exception leaving the accept loop ends accepting; it is logged rather than rethrown.
      logger()->warn(std::string("Model pass-through stopped: ") + ex.what());
    }
  });
}

// Stopping here closes the port and all connections; coroutines still holding the state finish on
// their own.
ModelProxy::~ModelProxy() { stop(); }

std::string ModelProxy::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
unsigned short ModelProxy::port() const { return state_->port; }
const std::string& ModelProxy::token() const { return state_->token; }
std::size_t ModelProxy::refused() const { return state_->refused; }
void ModelProxy::stop() { state_->stop(); }

}  // namespace agent
