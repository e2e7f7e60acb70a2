// AgentState and state.json: which issues were completed or given up, and the attempt under way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/json.hpp"

namespace agent {

struct AgentState {
  std::vector<std::string> completed;
  std::vector<std::string> skipped;
  std::optional<std::string> in_progress;
  // The members of the file as read, so a file that was read keeps its members' order.
  std::vector<std::string> member_order{"completed", "skipped", "in_progress"};

  bool is_done(const std::string& key) const;
};

// "{repo_full_name}#{issue_number}"
std::string issue_key(const std::string& repo_full_name, long long issue_number);

// The state in STATE_FILE, or the empty state when there is no file. Throws when the file is not a
// JSON object with the three members and their types.
AgentState load_state();
AgentState load_state(const std::filesystem::path& file);

// Writes STATE_FILE atomically (temporary file, fsync, rename). Throws on failure.
void save_state(const AgentState& state);
void save_state(const AgentState& state, const std::filesystem::path& file);

// Replaces `file` with `text` atomically (temporary file, fsync, rename); throws "{what}: ..." on failure.
void write_file_atomically(const std::filesystem::path& file, const std::string& text, const std::string& what);

// The file's exact text.
std::string format_state(const AgentState& state);

}  // namespace agent
