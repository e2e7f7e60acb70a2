// The real coding assistant for contract tests, as scripts/install-deps installs it, and a look at the
// machine's processes for what the tool started.
//
//   auto claude = test_support::installed_claude();
//   if (!claude) FAIL() << test_support::claude_install_hint();
//   ... a Bash step runs "sleep 300 # marker-1234" ...
//   EXPECT_TRUE(test_support::processes_with("marker-1234").empty());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The pinned version scripts/install-deps installs.
std::string claude_code_version();

// Its `claude` program: in $QUORVEL_CLAUDE_CODE_DIR when set, else in the cache install-deps fills
// (${XDG_CACHE_HOME:-$HOME/.cache}/quorvel/claude-code-VERSION, then /var/cache/quorvel/...).
std::optional<std::filesystem::path> installed_claude();

// What to do when it is missing.
std::string claude_install_hint();

// Processes of this machine whose command line holds `marker`.
std::vector<pid_t> processes_with(std::string_view marker);

// A marker no other test or run will use.
std::string unique_marker(std::string_view name);

}  // namespace test_support
