// The HTTP/1.1 client over Beast. One kept connection per client; each request is
// connect-if-needed, write, read, every phase under its own deadline on the tcp_stream.
#include "shared/http.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <variant>

#include "shared/text.hpp"

namespace shared::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The read time-out bounds each wait for answer data; a peer that keeps trickling an answer is cut
// off once the whole answer has taken this many read time-outs.
constexpr int kWholeAnswerWaits = 10;
// Generous, since some peers send long cookies or rate-limit headers; the body has its own cap.
constexpr std::uint32_t kHeaderLimit = 256 * 1024;

// Where a request goes. `authority` ("host:port") is the only part of a URL that error texts show.
struct Endpoint {
  bool tls = false;
  std::string host;  // for the resolver, SNI and the certificate check: no brackets around IPv6
  std::string port;
  std::string host_header;  // the Host field: brackets for IPv6, port only when not the default
  std::string authority;

  std::string key() const { return (tls ? "https://" : "http://") + authority; }
};

struct Base {
  Endpoint endpoint;
  std::string path;  // without a trailing "/"
};

[[noreturn]] void invalid_url() { throw Error(Error::Kind::invalid_url, "invalid URL: not an http or https address"); }

// Parses an absolute http/https URL; the user-info part (a password) is never kept.
Base parse_base(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) invalid_url();
  const auto& u = *parsed;
  std::string scheme = text::ascii_lower(u.scheme());
  if (scheme != "http" && scheme != "https") invalid_url();
  if (!u.has_authority() || u.encoded_host().empty()) invalid_url();

  Base base;
  Endpoint& ep = base.endpoint;
  ep.tls = scheme == "https";
  std::string default_port = ep.tls ? "443" : "80";
  ep.host = u.host_type() == boost::urls::host_type::name ? std::string(u.host_address())
                                                           : std::string(u.encoded_host_address());
  bool ipv6 = u.host_type() == boost::urls::host_type::ipv6;
  std::string bracketed = ipv6 ? "[" + ep.host + "]" : ep.host;
  ep.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
  ep.authority = bracketed + ":" + ep.port;
  ep.host_header = ep.port == default_port ? bracketed : ep.authority;

  base.path = std::string(u.encoded_path());
  while (!base.path.empty() && base.path.back() == '/') base.path.pop_back();
  return base;
}

bool is_absolute(std::string_view path) {
  std::string head = text::ascii_lower(path.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

// Path (kept percent-encoded, with anything not allowed in a path escaped) and query of the target.
std::string build_target(std::string_view base_path, std::string_view path, const Fields& query) {
  std::string raw_query;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    raw_query = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  std::string full(base_path);
  if (!path.empty() && path.front() != '/') full += '/';
  full += path;
  if (full.empty()) full = "/";

  boost::urls::url u;
  try {
    u.set_encoded_path(full);
    if (!raw_query.empty()) u.set_encoded_query(raw_query);
  } catch (const std::exception&) {
    invalid_url();
  }
  std::string target(u.encoded_path());
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  std::string q(u.encoded_query());
  for (const auto& [name, value] : query) {
    if (!q.empty()) q += '&';
    q += url_encode(name);
    q += '=';
    q += url_encode(value);
  }
  if (!q.empty()) target += "?" + q;
  return target;
}

// A line break or NUL in a method or header would let a value write headers of its own.
bool header_safe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::string describe(const error_code& ec) { return text::to_utf8(ec.message()); }

// One TLS context per trust source, shared by every client of the process: loading the system store
// costs milliseconds, and the reporting opens a client per report.
std::shared_ptr<ssl::context> tls_context(const std::string& ca_file, const std::string& authority) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ssl::context>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[ca_file];
  if (slot) return slot;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->set_verify_mode(ssl::verify_peer);
  error_code ec;
  if (ca_file.empty())
    ctx->set_default_verify_paths(ec);
  else
    ctx->load_verify_file(ca_file, ec);
  if (ec) throw Error(Error::Kind::tls, "cannot load the trusted certificates for " + authority + ": " + describe(ec));
  slot = ctx;
  return ctx;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One open connection: plain or TLS over a beast::tcp_stream, with the read buffer that belongs to it.
struct Connection {
  std::string key;
  std::shared_ptr<ssl::context> ctx;  // outlives the TLS stream
  std::variant<std::monostate, beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>> stream;
  beast::flat_buffer buffer;
  std::uint64_t generation = 0;

  beast::tcp_stream& tcp() {
    if (auto* s = std::get_if<beast::tcp_stream>(&stream)) return *s;
    return beast::get_lowest_layer(std::get<2>(stream));
  }

  void close() {
    if (std::holds_alternative<std::monostate>(stream)) return;
    error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp().socket().close(ec);
  }

  ~Connection() { close(); }
};

struct Outcome {
  // The connection was closed by the peer before a byte of the answer arrived.
  bool stale = false;
  // Some of the request reached the connection, so the peer may have read it and acted on it.
  bool sent = true;
  // The answer leaves the connection usable for the next request.
  bool reusable = true;
  Response response;
};

bool closed_by_peer(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated;
}

// Methods that the peer may receive twice without a different effect: only these go out again after
// a connection dropped them unanswered. A POST or PATCH that was written may have been acted on.
bool repeatable(bhttp::verb method) {
  return method == bhttp::verb::get || method == bhttp::verb::head || method == bhttp::verb::put ||
         method == bhttp::verb::delete_ || method == bhttp::verb::options;
}

// An idle kept connection has nothing to say: anything readable on it (the peer's close, a reset, a TLS
// alert, stray bytes) means it is no longer fit for a request, and that can be seen before writing.
bool closed_while_idle(Connection& conn) {
  if (conn.buffer.size() > 0) return true;
  auto& socket = conn.tcp().socket();
  if (!socket.is_open()) return true;
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

std::chrono::steady_clock::time_point saturating_after(std::chrono::steady_clock::time_point from,
                                                       std::chrono::milliseconds span) {
  const auto max = std::chrono::steady_clock::time_point::max();
  if (span > std::chrono::duration_cast<std::chrono::milliseconds>(max - from)) return max;
  return from + span;
}

// Reads from `next`, giving each wait for data a deadline of its own (never past `last`), so that the
// read time-out bounds the silence between pieces of an answer rather than the whole answer.
template <class Stream>
class PerWaitDeadline {
 public:
  using executor_type = typename Stream::executor_type;

  PerWaitDeadline(Stream& next, beast::tcp_stream& tcp, std::chrono::milliseconds wait,
                  std::chrono::steady_clock::time_point last)
      : next_(next), tcp_(tcp), wait_(wait), last_(last) {}

  executor_type get_executor() { return next_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    tcp_.expires_at(std::min(saturating_after(std::chrono::steady_clock::now(), wait_), last_));
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

 private:
  Stream& next_;
  beast::tcp_stream& tcp_;
  std::chrono::milliseconds wait_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

std::string url_encode(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = false;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

void json_body(Request& req, const Json& body) {
  req.body = json::dumps(body);
  std::erase_if(req.headers, [](const auto& h) { return text::ascii_lower(h.first) == "content-type"; });
  req.headers.emplace_back("Content-Type", "application/json");
}

std::optional<std::string> Response::header(std::string_view name) const {
  std::string want = text::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (text::ascii_lower(k) == want) return v;
  return std::nullopt;
}

struct Client::Impl {
  asio::any_io_executor executor;
  std::string base_url;
  Base base;
  Fields default_headers;
  Options options;
  // The kept connection; a request takes it and gives it back when it may be reused, so two requests
  // running at once on one client each get their own connection instead of sharing a stream.
  std::unique_ptr<Connection> idle;
  // Bumped by close(): a connection taken before it is not kept afterwards.
  std::uint64_t generation = 0;

  asio::awaitable<std::unique_ptr<Connection>> connect(const Endpoint& ep, std::chrono::milliseconds timeout);
  asio::awaitable<Outcome> exchange(Connection& conn, const Endpoint& ep, bhttp::request<bhttp::string_body>& req,
                                    const Timeouts& timeouts);
  template <class Stream>
  asio::awaitable<Outcome> exchange_on(Stream& stream, Connection& conn, const Endpoint& ep,
                                       bhttp::request<bhttp::string_body>& req, const Timeouts& timeouts);
};

asio::awaitable<std::unique_ptr<Connection>> Client::Impl::connect(const Endpoint& ep,
                                                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto conn = std::make_unique<Connection>();
  conn->key = ep.key();
  conn->generation = generation;

  // The resolver has no expiry of its own: a timer cancels it at the deadline.
  // Shared with the timer's handler, which may run after this frame is gone.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto resolve_timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([resolver, resolve_timed_out](error_code ec) {
    if (ec) return;
    *resolve_timed_out = true;
    resolver->cancel();
  });
  auto [rec, endpoints] = co_await resolver->async_resolve(ep.host, ep.port, use_tuple);
  timer.cancel();
  if (*resolve_timed_out) throw Error(Error::Kind::timeout, "connecting to " + ep.authority + " timed out");
  if (rec) throw Error(Error::Kind::connect, "cannot resolve " + ep.authority + ": " + describe(rec));

  beast::tcp_stream tcp_layer(executor);
  tcp_layer.expires_at(deadline);
  auto [cec, connected] = co_await tcp_layer.async_connect(endpoints, use_tuple);
  (void)connected;
  if (cec == beast::error::timeout) throw Error(Error::Kind::timeout, "connecting to " + ep.authority + " timed out");
  if (cec) throw Error(Error::Kind::connect, "cannot connect to " + ep.authority + ": " + describe(cec));

  if (!ep.tls) {
    tcp_layer.expires_never();
    conn->stream.emplace<beast::tcp_stream>(std::move(tcp_layer));
    co_return conn;
  }

  conn->ctx = tls_context(options.ca_file, ep.authority);
  auto& stream = conn->stream.emplace<beast::ssl_stream<beast::tcp_stream>>(std::move(tcp_layer), *conn->ctx);
  // SNI carries names only; an address literal is matched against the certificate's IP entries.
  if (!is_ip_literal(ep.host) && !SSL_set_tlsext_host_name(stream.native_handle(), ep.host.c_str()))
    throw Error(Error::Kind::tls, "cannot set the server name for " + ep.authority);
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(ep.host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec == beast::error::timeout)
    throw Error(Error::Kind::timeout, "TLS handshake with " + ep.authority + " timed out");
  if (hec) throw Error(Error::Kind::tls, "TLS handshake with " + ep.authority + " failed: " + describe(hec));
  conn->tcp().expires_never();
  co_return conn;
}

template <class Stream>
asio::awaitable<Outcome> Client::Impl::exchange_on(Stream& stream, Connection& conn, const Endpoint& ep,
                                                   bhttp::request<bhttp::string_body>& req,
                                                   const Timeouts& timeouts) {
  auto& tcp_layer = conn.tcp();
  tcp_layer.expires_after(timeouts.write);
  auto [wec, written] = co_await bhttp::async_write(stream, req, use_tuple);
  if (wec == beast::error::timeout) throw Error(Error::Kind::timeout, "sending to " + ep.authority + " timed out");
  if (wec && closed_by_peer(wec)) co_return Outcome{.stale = true, .sent = written > 0};
  if (wec) throw Error(Error::Kind::closed, "sending to " + ep.authority + " failed: " + describe(wec));

  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(options.max_body);
  if (req.method() == bhttp::verb::head) parser.skip(true);

  const auto whole_answer = timeouts.read > std::chrono::milliseconds::max() / kWholeAnswerWaits
                                ? std::chrono::milliseconds::max()
                                : timeouts.read * kWholeAnswerWaits;
  const auto whole_answer_deadline = saturating_after(std::chrono::steady_clock::now(), whole_answer);
  PerWaitDeadline<Stream> timed(stream, tcp_layer, timeouts.read, whole_answer_deadline);
  auto [rec, read] = co_await bhttp::async_read(timed, conn.buffer, parser, use_tuple);
  (void)read;
  // A TLS peer that closes without close_notify ends the stream all the same; a body that runs to the
  // end of the stream is complete then.
  if (rec == ssl::error::stream_truncated && parser.got_some() && !parser.is_done()) {
    error_code eof_ec;
    parser.put_eof(eof_ec);
    if (!eof_ec && parser.is_done()) rec = {};
  }
  if (rec == beast::error::timeout) {
    if (std::chrono::steady_clock::now() >= whole_answer_deadline)
      throw Error(Error::Kind::timeout, "waiting for the answer from " + ep.authority +
                                            " timed out: the whole answer took longer than " +
                                            std::to_string(kWholeAnswerWaits) + " read time-outs");
    throw Error(Error::Kind::timeout, "waiting for the answer from " + ep.authority + " timed out");
  }
  if (rec == bhttp::error::body_limit)
    throw Error(Error::Kind::protocol, "the answer from " + ep.authority + " is larger than " +
                                           std::to_string(options.max_body) + " bytes");
  if (rec == bhttp::error::partial_message)
    throw Error(Error::Kind::closed, "connection to " + ep.authority + " closed in the middle of the answer");
  if (rec && closed_by_peer(rec)) {
    if (!parser.got_some()) co_return Outcome{.stale = true};
    throw Error(Error::Kind::closed, "connection to " + ep.authority + " closed in the middle of the answer");
  }
  if (rec) throw Error(Error::Kind::protocol, "malformed answer from " + ep.authority + ": " + describe(rec));
  tcp_layer.expires_never();

  auto& msg = parser.get();
  Outcome out;
  out.response.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) out.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.response.body = std::move(msg.body());
  out.reusable = msg.keep_alive() && !parser.need_eof();
  co_return out;
}

asio::awaitable<Outcome> Client::Impl::exchange(Connection& conn, const Endpoint& ep,
                                                bhttp::request<bhttp::string_body>& req, const Timeouts& timeouts) {
  if (auto* plain = std::get_if<beast::tcp_stream>(&conn.stream)) co_return co_await exchange_on(*plain, conn, ep, req, timeouts);
  co_return co_await exchange_on(std::get<2>(conn.stream), conn, ep, req, timeouts);
}

Client::Client(boost::asio::any_io_executor executor, std::string base_url, Fields default_headers, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->base = parse_base(base_url);
  impl_->base_url = std::move(base_url);
  impl_->default_headers = std::move(default_headers);
  impl_->options = std::move(options);
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const std::string& Client::base_url() const { return impl_->base_url; }

boost::asio::awaitable<Response> Client::request(Request r) {
  Impl& self = *impl_;
  Endpoint ep = self.base.endpoint;
  std::string target;
  if (is_absolute(r.path)) {
    std::string_view whole = r.path;
    auto q = whole.find('?');
    Base other = parse_base(whole.substr(0, q));
    ep = other.endpoint;
    std::string rest = other.path;
    if (q != std::string_view::npos) rest += std::string(whole.substr(q));
    target = build_target("", rest, r.query);
  } else {
    target = build_target(self.base.path, r.path, r.query);
  }
  const Timeouts timeouts = r.timeouts.value_or(self.options.timeouts);

  std::string method = r.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  bool safe = !method.empty() && method.find(' ') == std::string::npos && header_safe(method);
  for (const auto* list : {&self.default_headers, &r.headers})
    for (const auto& [k, v] : *list) safe = safe && !k.empty() && header_safe(k) && header_safe(v);
  if (!safe)
    throw Error(Error::Kind::protocol, "request to " + ep.authority + " not sent: a method or header holds a line break");

  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, ep.host_header);
  auto overridden = [&](const std::string& name) {
    std::string lower = text::ascii_lower(name);
    for (const auto& [k, v] : r.headers)
      if (text::ascii_lower(k) == lower) return true;
    return false;
  };
  for (const auto& [k, v] : self.default_headers)
    if (!overridden(k)) req.insert(k, v);
  for (const auto& [k, v] : r.headers) {
    if (text::ascii_lower(k) == "host")
      req.set(bhttp::field::host, v);
    else
      req.insert(k, v);
  }
  if (r.body) {
    req.body() = std::move(*r.body);
    req.prepare_payload();
  } else if (req.method() == bhttp::verb::post || req.method() == bhttp::verb::put ||
             req.method() == bhttp::verb::patch) {
    req.content_length(0);
  }

  // A kept connection may have been closed by the peer since its last answer. When that is seen
  // before writing, the connection is replaced and nothing was sent. When it shows only afterwards
  // (the peer dropped the connection without a byte of answer), the peer may have read the request
  // and acted on it: it goes once more, on a fresh connection, only if none of it was written or the
  // method may be repeated; a POST or PATCH fails instead of reaching the peer twice.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn;
    bool reused = false;
    if (self.idle && self.idle->key == ep.key()) {
      conn = std::move(self.idle);
      reused = !closed_while_idle(*conn);
      if (!reused) conn.reset();
    }
    if (!conn) conn = co_await self.connect(ep, timeouts.connect);
    Outcome out = co_await self.exchange(*conn, ep, req, timeouts);
    if (out.stale) {
      if (reused && attempt == 0 && (!out.sent || repeatable(req.method()))) continue;
      throw Error(Error::Kind::closed, "connection to " + ep.authority + " closed before an answer");
    }
    if (out.reusable && conn->generation == self.generation) {
      // Keeping this one replaces a connection kept meanwhile (to another host, or by a parallel request).
      self.idle = std::move(conn);
    }
    co_return std::move(out.response);
  }
}

boost::asio::awaitable<void> Client::close() {
  ++impl_->generation;
  impl_->idle.reset();
  co_return;
}

}  // namespace shared::http
