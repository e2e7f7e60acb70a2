// Running the GitHub command-line tool `gh`: an argument vector (never a shell), output captured as
// text, a time-out that kills it. The loop keeps running while it works.
//
//   auto r = co_await agent::run_gh({"repo", "view", "o/r", "--json", "stargazerCount"}, 15s);
//   if (r.outcome != shared::process::Outcome::exited) log(agent::describe_failure(r, "gh", 15s));
//   else if (r.returncode == 0) parse(r.out);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "shared/process.hpp"

namespace agent {

// Runs `gh` with `args` (no shell) in `cwd`, output captured, killed after `timeout`. Both captured
// streams are made valid UTF-8 (undecodable bytes become U+FFFD) before they are handed back.
boost::asio::awaitable<shared::process::Result> run_gh(std::vector<std::string> args, std::chrono::seconds timeout,
                                                       std::filesystem::path cwd = {});

// A one-line description of a run that did not exit normally: "No such file or directory: 'gh'",
// "Permission denied: 'gh'", "Command 'gh' timed out after 30 seconds", or for a run that exited,
// "Command 'gh' returned non-zero exit status 1". Never holds the arguments (they may carry text from
// outside).
std::string describe_failure(const shared::process::Result& result, const std::string& program,
                             std::chrono::seconds timeout = std::chrono::seconds(0));

}  // namespace agent
