// Running the GitHub command-line tool `gh`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "shared/process.hpp"

namespace agent {

// Runs `gh` with `args` (no shell) in `cwd`, output captured, killed after `timeout`.
boost::asio::awaitable<shared::process::Result> run_gh(std::vector<std::string> args, std::chrono::seconds timeout,
                                                       std::filesystem::path cwd = {});

// A one-line description of a run that did not exit (not found, could not start, timed out).
std::string describe_failure(const shared::process::Result& result, const std::string& program);

}  // namespace agent
