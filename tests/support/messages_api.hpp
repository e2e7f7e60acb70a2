// A scripted Anthropic Messages API on 127.0.0.1 for tests that run the real coding assistant (and the
// agent's own model requests beside it). It runs on its own thread, serves keep-alive connections and
// records every request.
//
//   test_support::MessagesApi api;
//   using namespace test_support::turn;
//   api.script({{read(clone / "a.py")},                                  // turn 0: one tool call
//               {edit(clone / "a.py", "return 1", "return 2")},           // turn 1
//               {bash("python3 -m pytest -q")},                           // turn 2
//               {text("Fixed.")}});                                       // turn 3: the final answer
//   ... run the tool with ANTHROPIC_BASE_URL = api.url() ...
//   EXPECT_THAT(api.tool_results()[2], HasSubstr("passed"));
//
// Requests are told apart as the tool and the agent send them:
// - the tool's conversation (header `x-app: cli`, a request offering tools): turn n is the request
//   that holds n tool results, answered with the n-th scripted turn, streamed as server-sent events
//   exactly as the API streams them (chunked, one event per chunk, `event:` and `data:` lines), or as
//   one JSON message when the request does not ask for a stream. Past the script: the text "Done.".
// - the tool's side requests (token counts, requests without tools, any other path): answered
//   harmlessly ({"input_tokens": 1}, the text "ok", a 404 error) and recorded.
// - other requests (the agent's own, without `x-app`): one JSON message each, its text taken in turn
//   from `enqueue_plain`, then "[]".
// `fail_with` answers every request of the tool with an API error instead.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/json.hpp"
#include "tests/support/http_server.hpp"

namespace test_support {

// Content blocks of a scripted turn.
namespace turn {
shared::Json text(const std::string& text);
shared::Json tool_use(const std::string& name, shared::Json input);
shared::Json read(const std::filesystem::path& file);
shared::Json edit(const std::filesystem::path& file, const std::string& old_text, const std::string& new_text);
shared::Json write(const std::filesystem::path& file, const std::string& content);
shared::Json bash(const std::string& command);
}  // namespace turn

using Turn = std::vector<shared::Json>;

class MessagesApi {
 public:
  MessagesApi();
  ~MessagesApi();
  MessagesApi(const MessagesApi&) = delete;
  MessagesApi& operator=(const MessagesApi&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string url() const;
  unsigned short port() const;

  void script(std::vector<Turn> turns);
  // Every request of the tool answered with this status and the API's error body.
  void fail_with(int status, const std::string& type, const std::string& message);
  void enqueue_plain(const std::string& text);
  // Waited between two events of a streamed answer.
  void set_event_pause(std::chrono::milliseconds pause);
  // Streamed answers stop after `events` events until `release` (to see what arrives meanwhile).
  void hold_after(std::size_t events);
  void release();

  std::vector<RecordedRequest> requests() const;
  // The tool's conversation requests, in order.
  std::vector<RecordedRequest> conversation() const;
  // The tool's other requests.
  std::vector<RecordedRequest> side_requests() const;
  // The text of every tool result the tool sent back, in the order of its turns.
  std::vector<std::string> tool_results() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server-sent events of a streamed answer whose content is `content`, as the API writes them.
std::vector<std::string> answer_events(const Turn& content, const std::string& model, int turn_index);

}  // namespace test_support
