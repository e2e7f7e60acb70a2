// The scripted Messages API over plain Asio: requests are read by hand (a request line, headers, a
// Content-Length body: what the tool's client and the agent send), answers are written as raw bytes so
// a streamed answer goes out event by event, each one chunk, with an optional pause between them.
#include "tests/support/messages_api.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include "shared/text.hpp"
#include "tests/support/server_loop.hpp"

namespace test_support {

namespace asio = boost::asio;
using shared::Json;
using tcp = asio::ip::tcp;

namespace turn {
// These helpers build blocks without ids; with_ids adds the ids when a turn is served.
Json text(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
Json tool_use(const std::string& name, Json input) {
  return {{"type", "tool_use"}, {"name", name}, {"input", std::move(input)}};
}
// The file path is passed as its string form.
Json read(const std::filesystem::path& file) { return tool_use("Read", {{"file_path", file.string()}}); }
Json edit(const std::filesystem::path& file, const std::string& old_text, const std::string& new_text) {
  return tool_use("Edit", {{"file_path", file.string()}, {"old_string", old_text}, {"new_string", new_text}});
}
Json write(const std::filesystem::path& file, const std::string& content) {
  return tool_use("Write", {{"file_path", file.string()}, {"content", content}});
}
Json bash(const std::string& command) {
  return tool_use("Bash", {{"command", command}, {"description", "Run a command"}});
}
}  // namespace turn

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One server-sent event: an "event:" line, a "data:" line with compact JSON, and a blank line that
// ends the event.
std::string event(const std::string& name, const Json& data) {
  return "event: " + name + "\ndata: " + shared::json::dumps(data) + "\n\n";
}

// input_tokens is fixed at 12. Callers pass 1 for message_start and 8 for finished messages.
Json usage(int output_tokens) {
  return {{"input_tokens", 12},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0},
          {"output_tokens", output_tokens}};
}

// The blocks as the API gives them back: every tool call with an id of its own.
Turn with_ids(const Turn& content, int turn_index) {
  // Each id is built from the turn index and the block position. For turn 2 with a tool_use as its
  // second block, the id is "toolu_2_1". Text blocks get no id but still count toward positions.
  Turn out = content;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].value("type", "") == "tool_use")
      out[i]["id"] = "toolu_" + std::to_string(turn_index) + "_" + std::to_string(i);
  return out;
}

std::string stop_reason(const Turn& content) {
  // Any tool_use block makes the whole message stop with "tool_use"; otherwise it stops with
  // "end_turn".
  for (const auto& b : content)
    if (b.value("type", "") == "tool_use") return "tool_use";
  return "end_turn";
}

// The id "msg_N" comes from the turn index, so two requests answered from the same turn share an
// id.
Json message(const Turn& content, const std::string& model, int turn_index) {
  Json m = {{"id", "msg_" + std::to_string(turn_index)}, {"type", "message"}, {"role", "assistant"},
            {"model", model}};
  m["content"] = with_ids(content, turn_index);
  m["stop_reason"] = stop_reason(content);
  m["stop_sequence"] = nullptr;
  m["usage"] = usage(8);
  return m;
}

std::string error_body(const std::string& type, const std::string& message) {
  // The error envelope: an outer type "error" and an inner error object holding type and message.
  return shared::json::dumps(Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

// Every tool result block of a request, as (tool_use_id, text).
std::vector<std::pair<std::string, std::string>> results_of(const Json& body) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return out;
  for (const auto& m : body["messages"]) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    for (const auto& b : m["content"]) {
      if (!b.is_object() || b.value("type", "") != "tool_result") continue;
      std::string text;
      // A string content is taken as is. An array has the text of its parts joined with no
      // separator, and non-text parts are skipped. A block without tool_use_id is reported with an
      // empty id.
      if (b.contains("content") && b["content"].is_string()) text = b["content"].get<std::string>();
      if (b.contains("content") && b["content"].is_array())
        for (const auto& part : b["content"])
          if (part.is_object() && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
      out.emplace_back(b.value("tool_use_id", ""), text);
    }
  }
  return out;
}

bool offers_tools(const Json& body) {
  // True only for a non-empty tools array. This is what separates the main conversation from other
  // calls by the tool.
  return body.is_object() && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
}

// A non-empty events list means a stream; otherwise serve sends body with a Content-Length.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;                 // a whole body, or
  std::vector<std::string> events;  // a stream
};

}  // namespace

// Builds the stream in order: message_start; for each block, content_block_start, a ping after the
// first start only, two deltas and content_block_stop; then message_delta and message_stop. A
// single text block "hello" therefore yields 8 events.
std::vector<std::string> answer_events(const Turn& content, const std::string& model, int turn_index) {
  std::vector<std::string> out;
  // message() supplies the id and model. Content, stop_reason and usage are then reset to their
  // opening state.
  Json start = message({}, model, turn_index);
  start["content"] = Json::array();
  start["stop_reason"] = nullptr;
  start["usage"] = usage(1);
  out.push_back(event("message_start", {{"type", "message_start"}, {"message", start}}));
  const Turn blocks = with_ids(content, turn_index);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Json& b = blocks[i];
    const bool tool = b.value("type", "") == "tool_use";
    Json opening = tool ? Json{{"type", "tool_use"}, {"id", b["id"]}, {"name", b["name"]}, {"input", Json::object()}}
                        : Json{{"type", "text"}, {"text", ""}};
    out.push_back(event("content_block_start", {{"type", "content_block_start"}, {"index", i}, {"content_block", opening}}));
    if (i == 0) out.push_back(event("ping", {{"type", "ping"}}));
    // Each block's payload comes in two deltas, as the API splits it wherever it likes.
    const std::string payload = tool ? shared::json::dumps(b["input"]) : b.value("text", "");
    // Splits at half of text::length, converted to a byte position by byte_offset. "hello" splits
    // into "he" and "llo". An empty payload gives two empty deltas.
    const std::size_t half = shared::text::byte_offset(payload, shared::text::length(payload) / 2);
    for (const std::string& piece : {payload.substr(0, half), payload.substr(half)}) {
      Json delta = tool ? Json{{"type", "input_json_delta"}, {"partial_json", piece}}
                        : Json{{"type", "text_delta"}, {"text", piece}};
      out.push_back(event("content_block_delta", {{"type", "content_block_delta"}, {"index", i}, {"delta", delta}}));
    }
    out.push_back(event("content_block_stop", {{"type", "content_block_stop"}, {"index", i}}));
  }
  out.push_back(event("message_delta", {{"type", "message_delta"},
                                        {"delta", {{"stop_reason", stop_reason(content)}, {"stop_sequence", nullptr}}},
                                        {"usage", {{"output_tokens", 8}}}}));
  out.push_back(event("message_stop", {{"type", "message_stop"}}));
  return out;
}

// turns is the script, indexed by how many distinct tool results a request carries. failure
// applies only to requests with x-app, and plain feeds requests without it. released is atomic
// because release() writes it without taking mu.
struct MessagesApi::Impl {
  ServerLoop loop{"MessagesApi"};
  mutable std::mutex mu;
  std::vector<RecordedRequest> recorded;
  std::vector<Turn> turns;
  std::optional<std::pair<int, std::string>> failure;  // status, body
  std::deque<std::string> plain;
  std::chrono::milliseconds pause{0};
  std::optional<std::size_t> hold;
  std::atomic<bool> released{false};

  Impl() {
    loop.start([this]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, socket] = co_await loop.acceptor.async_accept(use_tuple);
        if (ec) {
          if (!loop.acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
          continue;
        }
        // As the API does: each event leaves at once.
        boost::system::error_code nodelay_ec;
        // A failure to set TCP_NODELAY is ignored and the connection is still served.
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        loop.spawn(serve(std::move(socket)));
      }
    });
  }
  ~Impl() { loop.stop(); }

  Answer answer_for(const RecordedRequest& r) {
    // An unparsable body becomes null Json. Such a request is then treated as not streamed and
    // gets the default model.
    const auto body = shared::json::try_parse(r.body).value_or(Json());
    const bool from_tool = r.header("x-app").has_value();
    const bool stream = body.is_object() && body.value("stream", false);
    const std::string model = body.is_object() ? body.value("model", "claude-test") : "claude-test";
    std::lock_guard lock(mu);
    // failure is checked before the path, so every x-app request fails, count_tokens included.
    // Requests without x-app are never failed.
    if (from_tool && failure) return Answer{.status = failure->first, .body = failure->second};
    if (r.path == "/v1/messages/count_tokens") return Answer{.body = R"({"input_tokens": 1})"};
    // Any method other than POST, or any other path, gets a 404 with an API-style error body.
    if (r.method != "POST" || r.path != "/v1/messages")
      return Answer{.status = 404, .body = error_body("not_found_error", "Not found")};
    Turn content;
    int index = 0;
    if (!from_tool) {
      // Requests without x-app take the next plain text, or "[]" once the queue is empty, and keep
      // turn index 0.
      content = {turn::text(plain.empty() ? "[]" : plain.front())};
      if (!plain.empty()) plain.pop_front();
    } else if (!offers_tools(body)) {
      // An x-app request offering no tools always gets "ok".
      content = {turn::text("ok")};
    } else {
      // The index is the number of distinct tool_use_ids in the request's results, so the first
      // request gets turns[0]. If turns[0] holds two tool calls, the next request carries two
      // results and gets turns[2]. Past the end of the script the answer is "Done.".
      std::set<std::string> ids;
      for (const auto& [id, text] : results_of(body)) ids.insert(id);
      index = static_cast<int>(ids.size());
      content = index < static_cast<int>(turns.size()) ? turns[index] : Turn{turn::text("Done.")};
    }
    if (!stream) return Answer{.body = shared::json::dumps(message(content, model, index))};
    return Answer{.content_type = "text/event-stream; charset=utf-8", .events = answer_events(content, model, index)};
  }

  asio::awaitable<std::optional<RecordedRequest>> read_request(tcp::socket& socket, asio::streambuf& buf) {
    // async_read_until may read past the blank line. Bytes beyond n stay in buf as the start of
    // the body or of the next request.
    auto [ec, n] = co_await asio::async_read_until(socket, buf, "\r\n\r\n", use_tuple);
    if (ec) co_return std::nullopt;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    RecordedRequest r;
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // The target lies between the first and last spaces. "POST /v1/messages?beta=true HTTP/1.1"
    // gives path "/v1/messages" and raw_query "beta=true". The path is not decoded, and query
    // pairs are left empty.
    const auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    r.method = request_line.substr(0, sp1);
    r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
    std::size_t length = 0;
    for (std::size_t at = line_end + 2; at < head.size();) {
      const std::size_t end = head.find("\r\n", at);
      const std::string line = head.substr(at, end - at);
      at = end + 2;
      const auto colon = line.find(':');
      if (line.empty() || colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value(shared::text::trim(std::string_view(line).substr(colon + 1)));
      // Only Content-Length sizes the body. Without it the body is empty, and values are trimmed
      // before use.
      if (shared::text::ascii_lower(name) == "content-length") length = std::stoul(value);
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    // Body bytes already buffered count toward length, so only the missing part is read.
    if (buf.size() < length) {
      auto [bec, bn] = co_await asio::async_read(socket, buf, asio::transfer_exactly(length - buf.size()), use_tuple);
      (void)bn;
      if (bec) co_return std::nullopt;
    }
    r.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(length));
    // Consuming exactly length leaves any pipelined next request in buf.
    buf.consume(length);
    co_return r;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::streambuf buf;
    for (;;) {
      auto request = co_await read_request(socket, buf);
      if (!request) co_return;
      std::chrono::milliseconds wait;
      std::size_t number;
      {
        std::lock_guard lock(mu);
        recorded.push_back(*request);
        // Numbers start at 1, so the first request gets the header "request-id: req_1". The pause
        // is read here, at record time.
        number = recorded.size();
        wait = pause;
      }
      const Answer a = answer_for(*request);
      // The reason phrase is "OK" for 200 and "Error" for every other status.
      std::string head = "HTTP/1.1 " + std::to_string(a.status) + (a.status == 200 ? " OK" : " Error") +
                         "\r\nrequest-id: req_" + std::to_string(number) + "\r\ncontent-type: " + a.content_type;
      // A whole body goes out in one write, and the loop then waits for the next request on the
      // same connection.
      if (a.events.empty()) {
        head += "\r\ncontent-length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
        (void)n;
        if (ec) co_return;
        continue;
      }
      // The stream uses chunked encoding with one chunk per event, so each event can be paused or
      // held on its own.
      head += "\r\ncache-control: no-cache\r\ntransfer-encoding: chunked\r\n\r\n";
      auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
      (void)hn;
      if (hec) co_return;
      std::optional<std::size_t> held;
      {
        std::lock_guard lock(mu);
        // hold is copied once per response. released is read again at every poll.
        held = hold;
      }
      for (std::size_t i = 0; i < a.events.size(); ++i) {
        if (i > 0 && wait.count() > 0) {
          asio::steady_timer t(loop.ioc, wait);
          co_await t.async_wait(use_tuple);
        }
        // Polls every 5 ms until release(). With hold_after(3), three events go out and the fourth
        // waits. released stays true until hold_after is called again, so later streams are not
        // held.
        while (held && i == *held && !released) {
          asio::steady_timer t(loop.ioc, std::chrono::milliseconds(5));
          co_await t.async_wait(use_tuple);
        }
        char size[32];
        // The chunk size is written in hex, as chunked encoding requires.
        std::snprintf(size, sizeof size, "%zx\r\n", a.events[i].size());
        const std::string chunk = size + a.events[i] + "\r\n";
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk), use_tuple);
        (void)n;
        if (ec) co_return;
      }
      // The zero-length chunk ends the body, and the connection is then reused for the next
      // request.
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(std::string("0\r\n\r\n")), use_tuple);
      (void)n;
      if (ec) co_return;
    }
  }
};

MessagesApi::MessagesApi() : impl_(std::make_unique<Impl>()) {}
MessagesApi::~MessagesApi() = default;

std::string MessagesApi::url() const { return "http://127.0.0.1:" + std::to_string(impl_->loop.port); }
unsigned short MessagesApi::port() const { return impl_->loop.port; }

// Replaces the whole script, which takes effect from the next request answered.
void MessagesApi::script(std::vector<Turn> turns) {
  std::lock_guard lock(impl_->mu);
  impl_->turns = std::move(turns);
}

void MessagesApi::fail_with(int status, const std::string& type, const std::string& message) {
  std::lock_guard lock(impl_->mu);
  impl_->failure = std::make_pair(status, error_body(type, message));
}

void MessagesApi::enqueue_plain(const std::string& text) {
  std::lock_guard lock(impl_->mu);
  impl_->plain.push_back(text);
}

void MessagesApi::set_event_pause(std::chrono::milliseconds pause) {
  std::lock_guard lock(impl_->mu);
  impl_->pause = pause;
}

void MessagesApi::hold_after(std::size_t events) {
  std::lock_guard lock(impl_->mu);
  impl_->hold = events;
  // Clearing released keeps an earlier release() from letting the new hold pass.
  impl_->released = false;
}

// The serving coroutine sees the release at its next 5 ms poll.
void MessagesApi::release() { impl_->released = true; }

std::vector<RecordedRequest> MessagesApi::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

// Only the path is compared, not the method. Requests without x-app appear in neither list, and
// side_requests takes every other x-app request.
std::vector<RecordedRequest> MessagesApi::conversation() const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.header("x-app") && r.path == "/v1/messages" && offers_tools(shared::json::try_parse(r.body).value_or(Json())))
      out.push_back(std::move(r));
  return out;
}

std::vector<RecordedRequest> MessagesApi::side_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.header("x-app") &&
        !(r.path == "/v1/messages" && offers_tools(shared::json::try_parse(r.body).value_or(Json()))))
      out.push_back(std::move(r));
  return out;
}

// Each result is kept once, at the first request whose body carries its id, even when later
// requests repeat it.
std::vector<std::string> MessagesApi::tool_results() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : conversation())
    for (const auto& [id, text] : results_of(shared::json::try_parse(r.body).value_or(Json())))
      if (seen.insert(id).second) out.push_back(text);
  return out;
}

}  // namespace test_support
