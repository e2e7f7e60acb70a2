/*
 * Loads, checks and saves the agent's state file, a JSON object with exactly three members: the
 * completed list, the skipped list and the attempt under way. load_state rejects unknown or
 * missing members and wrong types, and records the order it read the members in. format_state
 * writes the members back in that order, so a file that is loaded and saved keeps its layout.
 * Saving goes through write_file_atomically, which writes a temporary file beside the target,
 * syncs it, then renames it over the target.
 */
#include "agent/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent/service.hpp"

namespace agent {
namespace {

// The only members a state file may hold, and the order used for any member that member_order
// leaves out.
const std::vector<std::string> kMembers{"completed", "skipped", "in_progress"};

// Builds "{what} {file}: {system message}", e.g. "Cannot read state file state.json: Permission
// denied".
std::runtime_error file_error(const std::string& what, const std::filesystem::path& file, int err) {
  return std::runtime_error(what + " " + file.string() + ": " + std::strerror(err));
}

// A non-array value or the first non-text item throws and names the member, so a partly valid list
// never loads.
std::vector<std::string> string_list(const shared::Json& value, const std::string& member,
                                     const std::filesystem::path& file) {
  if (!value.is_array())
    throw std::runtime_error("Invalid state file " + file.string() + ": \"" + member + "\" is not a list");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string())
      throw std::runtime_error("Invalid state file " + file.string() + ": \"" + member +
                               "\" holds something other than text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Writes all of `data` or reports why not.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A short write returns fewer bytes than asked; the loop resumes at `done` until all of the
    // text is written.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The mode a freshly created file would get, or the existing file's, so replacing the file does not
// change who may read it.
mode_t target_mode(const std::filesystem::path& file) {
  struct stat st {};
  // Only the permission bits (07777) of the existing file are kept.
  if (::stat(file.c_str(), &st) == 0) return st.st_mode & 07777;
  // umask can only be read by setting it, so it is set to 0 and restored at once; a umask of 022
  // gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

// A key is done when it is in either list; both searches are linear in the list lengths.
bool AgentState::is_done(const std::string& key) const {
  return std::find(completed.begin(), completed.end(), key) != completed.end() ||
         std::find(skipped.begin(), skipped.end(), key) != skipped.end();
}

// ("octo/tools", 42) gives "octo/tools#42".
std::string issue_key(const std::string& repo_full_name, long long issue_number) {
  return repo_full_name + "#" + std::to_string(issue_number);
}

AgentState load_state() { return load_state(STATE_FILE); }

AgentState load_state(const std::filesystem::path& file) {
  std::error_code ec;
  // A missing file is a fresh start and loads as the empty state; only an error while checking for
  // the file throws.
  if (!std::filesystem::exists(file, ec)) {
    if (ec) throw file_error("Cannot read state file", file, ec.value());
    return AgentState{};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw file_error("Cannot read state file", file, errno);
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw file_error("Cannot read state file", file, errno);

  auto parsed = shared::json::try_parse(buffer.str());
  if (!parsed) throw std::runtime_error("Invalid state file " + file.string() + ": not valid JSON");
  const shared::Json& data = *parsed;
  if (!data.is_object()) throw std::runtime_error("Invalid state file " + file.string() + ": not a JSON object");

  AgentState state;
  // Cleared so the order is exactly what the file held; the loop below rejects unknown names, and
  // the next loop rejects missing ones.
  state.member_order.clear();
  for (const auto& [name, value] : data.items()) {
    if (std::find(kMembers.begin(), kMembers.end(), name) == kMembers.end())
      throw std::runtime_error("Invalid state file " + file.string() + ": unexpected member \"" + name + "\"");
    state.member_order.push_back(name);
  }
  for (const auto& name : kMembers)
    if (!data.contains(name))
      throw std::runtime_error("Invalid state file " + file.string() + ": missing member \"" + name + "\"");

  state.completed = string_list(data["completed"], "completed", file);
  state.skipped = string_list(data["skipped"], "skipped", file);
  // Null means no attempt is under way; any type other than text or null throws.
  const auto& in_progress = data["in_progress"];
  if (in_progress.is_string()) {
    state.in_progress = in_progress.get<std::string>();
  } else if (!in_progress.is_null()) {
    throw std::runtime_error("Invalid state file " + file.string() + ": \"in_progress\" is neither text nor null");
  }
  return state;
}

std::string format_state(const AgentState& state) {
  shared::Json doc = shared::Json::object();
  auto put = [&](const std::string& name) {
    if (name == "completed") {
      doc["completed"] = state.completed;
    } else if (name == "skipped") {
      doc["skipped"] = state.skipped;
    } else if (name == "in_progress") {
      doc["in_progress"] = state.in_progress ? shared::Json(*state.in_progress) : shared::Json(nullptr);
    }
  };
  // put ignores names other than the three, and the loop below adds any member the recorded order
  // lacks.
  for (const auto& name : state.member_order) put(name);
  // A member missing from the recorded order still belongs in the file.
  for (const auto& name : kMembers)
    if (!doc.contains(name)) put(name);
  return shared::json::dumps_pretty(doc, 2);
}

void save_state(const AgentState& state) { save_state(state, STATE_FILE); }

void save_state(const AgentState& state, const std::filesystem::path& file) {
  write_file_atomically(file, format_state(state), "Cannot write state file");
}

// A crash or a full disk during a save must never leave a truncated file behind: the new text goes to
// a temporary file beside the old one, reaches the disk, and then replaces it in one rename.
void write_file_atomically(const std::filesystem::path& file, const std::string& text, const std::string& what) {
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  // The temporary file sits in the same directory so that the rename stays within one file system;
  // mkostemp replaces the XXXXXX with a unique suffix.
  std::string tmpl = (dir / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  // Read before the temporary file exists, because mkostemp creates it with mode 0600.
  const mode_t mode = target_mode(file);

  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw file_error(what, file, errno);
  const std::filesystem::path tmp = tmpl;
  // On failure the temporary file is closed and removed; the error names the target, not the
  // temporary.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return file_error(what, file, err);
  };
  if (::fchmod(fd, mode) != 0) throw fail(errno);
  if (!write_all(fd, text)) throw fail(errno);
  if (::fsync(fd) != 0) throw fail(errno);
  // A descriptor whose close failed is not closed again, so only the unlink follows.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw file_error(what, file, err);
  }
  // The rename swaps the target in one step, so readers see either the old text or the new.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw file_error(what, file, err);
  }
  // The rename itself must survive a power cut too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // If the directory cannot be opened, the save still succeeds; only the directory sync is
  // skipped.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace agent
