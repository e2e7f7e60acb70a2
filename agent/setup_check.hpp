// `opensource-agent --check`: verifies, on the machine the agent is to run on, everything it needs from
// outside: the tools and their versions, gh signed in, git's commit identity, SSH reach of GitHub, a
// writable workspace, the projects backend answering with the key, the fix sandbox working, and root
// only where the coding assistant can run (in its sandbox). Prints one line per check, with the fix for each that fails:
//
//   $ opensource-agent --check
//   ok    git             git version 2.39.5
//   FAIL  gh signed in    You are not logged into any GitHub hosts. Run gh auth login to authenticate.
//         fix: run `gh auth login` (scopes repo, read:org) as the user the agent runs as
//   ...
//
// The exit status is 0 only when every check passed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

namespace agent {

struct CheckLine {
  std::string name;
  bool ok = false;
  std::string detail;  // what was found, or why it failed (one line)
  std::string fix;     // what the operator should do; empty when ok
};

// Runs every check (never throws; a check that cannot run fails with its reason).
boost::asio::awaitable<std::vector<CheckLine>> run_setup_checks();

// The printed table: one line per check, a "fix:" line under each failed one.
std::string format_checks(const std::vector<CheckLine>& lines);

// The whole command: runs the checks on a loop of its own, prints the table, gives the exit status.
int run_check_command();

// True when this process runs as root and nothing lets the coding assistant run: it refuses
// --dangerously-skip-permissions as root, so it needs the sandbox, which runs it as another account.
bool root_blocks_fix();

}  // namespace agent
