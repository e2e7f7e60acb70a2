// The agent's spine: constants, the running flag, the agent logger and link, waits, heartbeat, main.
//
// `main.cpp` runs the start-up sequence and then `agent::main()` on a fresh event loop. Everything
// here lives on that loop's one thread; only the running flag is touched from elsewhere (the signal
// handler runs on the loop too, through an asio::signal_set).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/logging.hpp"

namespace shared {
class AgentWSClient;
}

namespace agent {

inline const std::string MODEL = "claude-sonnet-4-20250514";
inline const std::string GITHUB_ORG = "quorvel-systems";
inline const std::vector<std::string> TARGET_LANGUAGES{"Python", "TypeScript", "JavaScript", "Go",   "Rust",
                                                       "Java",   "C",          "C++",        "PHP",  "Ruby",
                                                       "Swift",  "Kotlin",     "Shell"};
inline const std::vector<std::string> GOOD_LABELS{"good first issue", "help wanted", "bug", "easy", "starter",
                                                  "beginner", "low-hanging fruit", "contributions welcome"};
inline constexpr int MIN_STARS = 500;
// Placeholder under the reserved .invalid domain: an unconfigured agent never sends its key to a stranger.
inline const std::string DEFAULT_API_BASE = "https://projects.quorvel.invalid/api/v1";

// Fixed at start-up by `init_constants`.
extern std::string API_BASE;
extern std::string AGENT_API_KEY;
extern std::filesystem::path BASE_DIR;
extern std::filesystem::path WORKSPACES_DIR;
extern std::filesystem::path STATE_FILE;

// Set at start-up, cleared by `shutdown`, never set again.
extern std::atomic<bool> running;

// The agent logger "opensource-agent".
const shared::logging::Logger& logger();

// The agent link client, made at start-up for "opensource-agent".
shared::AgentWSClient& ws_client();

// Reads PROJECTS_API_BASE and AGENT_API_KEY from the process environment and fixes BASE_DIR (the
// directory of the program file, symbolic links resolved) and the paths beside it.
void init_constants(const std::filesystem::path& program_path);

// Logs "Shutdown signal received" and clears `running`.
void shutdown(int signal_number);

// `seconds` one-second ticks; returns at once when `running` is clear before a tick.
boost::asio::awaitable<void> interruptible_sleep(int seconds);

// One heartbeat every 60 seconds while `running` is set.
boost::asio::awaitable<void> heartbeat_loop();

// The work cycle.
boost::asio::awaitable<void> main();

}  // namespace agent
