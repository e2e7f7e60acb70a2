// What the agent's own git reads from a clone, kept as it was before untrusted code ran there.
//
// The coding assistant works in the clone with write access to its .git (it may commit), and the
// agent's own git runs there afterwards, outside the sandbox, with the agent's rights and SSH key.
// Hooks, settings such as core.sshCommand or core.fsmonitor, a `commondir` that points git at another
// directory's settings, or a .git replaced by a file naming another git directory would all make that
// git run the repository's code. So the settings are saved before the tool runs and put back after
// it, and what the tool may have added is taken away:
//
//   auto guard = GitGuard::take(clone);        // before the tool runs
//   ...                                        // the tool edits, commits, whatever it likes
//   if (auto why = guard.restore()) fail(*why); // before any git of the agent's runs there again
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace agent {

class GitGuard {
 public:
  // Saves the clone's .git/config; a clone without one (not a clone) has nothing to keep.
  static GitGuard take(const std::filesystem::path& clone);

  // Puts the saved settings back (replacing whatever stands there, a link included), empties the hooks
  // directory and removes the files that would redirect git elsewhere. Says why the clone can no
  // longer be trusted when .git itself is no longer the directory it was; nothing when it is sound.
  std::optional<std::string> restore() const;

 private:
  std::filesystem::path clone_;
  std::optional<std::string> config_;
};

}  // namespace agent
