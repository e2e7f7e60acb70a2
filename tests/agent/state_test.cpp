// state.json: its exact text, the order of a file's members, refusal of a file that is not a state,
// and saves that replace the file whole or not at all.
#include "agent/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary directory, removed with everything in it when the test ends.
struct Dir {
  fs::path path;
  Dir() {
    // mkdtemp fills in the XXXXXX in the buffer it is given, so the template must live in a
    // writable std::string.
    std::string tmpl = (fs::temp_directory_path() / "state-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Dir() { fs::remove_all(path); }
};

// Binary mode writes the text byte for byte; the temporary stream flushes and closes at the end of
// the statement, before the next line reads the file.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Reads the whole file through its buffer in binary mode, so the comparison sees exact bytes with
// no newline translation.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The expected layout has two-space indents and one list entry per line at four spaces, writes an
// empty list as [] and an absent key as null, and has no trailing newline.
TEST(StateFormat, WritesTheFileByteForByte) {
  struct Case {
    const char* name;
    agent::AgentState state;
    std::string text;
  };
  // member_order fixes the order in which the members are written, so this state comes out with
  // in_progress first.
  agent::AgentState reordered;
  reordered.completed = {"a/b#1"};
  reordered.member_order = {"in_progress", "completed", "skipped"};
  // Each inline state lists completed, then skipped, then in_progress, in that order.
  const std::vector<Case> cases{
      {"empty", {}, "{\n  \"completed\": [],\n  \"skipped\": [],\n  \"in_progress\": null\n}"},
      {"lists and a key",
       {{"o/r#1", "o/r#2"}, {"x/y#3"}, std::string("p/q#4")},
       "{\n  \"completed\": [\n    \"o/r#1\",\n    \"o/r#2\"\n  ],\n  \"skipped\": [\n    \"x/y#3\"\n  ],\n"
       "  \"in_progress\": \"p/q#4\"\n}"},
      {"non-ASCII as escapes",
       {{"\xc3\xb6rg/r\xc3\xa9po#1"}, {"e/\xf0\x9f\x98\x80#2"}, std::nullopt},
       "{\n  \"completed\": [\n    \"\\u00f6rg/r\\u00e9po#1\"\n  ],\n  \"skipped\": [\n    \"e/\\ud83d\\ude00#2\"\n  ],\n"
       "  \"in_progress\": null\n}"},
      {"quotes and backslashes",
       {{"a\"b\\c#1"}, {}, std::nullopt},
       "{\n  \"completed\": [\n    \"a\\\"b\\\\c#1\"\n  ],\n  \"skipped\": [],\n  \"in_progress\": null\n}"},
      {"order of a file that was read",
       reordered,
       "{\n  \"in_progress\": null,\n  \"completed\": [\n    \"a/b#1\"\n  ],\n  \"skipped\": []\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::format_state(c.state), c.text) << c.name;
}

// issue_key joins the repository and number with '#'. is_done also counts skipped keys, and only
// whole keys match: "#4" is not taken as done because of "#42".
TEST(StateFormat, IssueKey) {
  EXPECT_EQ(agent::issue_key("octo/repo", 42), "octo/repo#42");
  agent::AgentState s;
  s.skipped = {"octo/repo#42"};
  EXPECT_TRUE(s.is_done("octo/repo#42"));
  EXPECT_FALSE(s.is_done("octo/repo#4"));
}

// A missing file is read as the empty state, and loading must not create the file.
TEST(StateFile, MissingFileGivesTheEmptyStateWithoutCreatingIt) {
  Dir dir;
  auto file = dir.path / "state.json";
  auto s = agent::load_state(file);
  EXPECT_TRUE(s.completed.empty());
  EXPECT_TRUE(s.skipped.empty());
  EXPECT_FALSE(s.in_progress);
  EXPECT_FALSE(fs::exists(file));
}

// The file is a single compact line with its members in a different order. After a load and a
// save, that order is kept while the text takes the standard layout. A second load then formats to
// exactly what is on disk.
TEST(StateFile, ReadFileKeepsItsMemberOrderAcrossASave) {
  Dir dir;
  auto file = dir.path / "state.json";
  write(file, R"({"skipped": ["s/t#9"], "in_progress": "a/b#1", "completed": []})");
  auto s = agent::load_state(file);
  EXPECT_EQ(s.skipped, std::vector<std::string>{"s/t#9"});
  EXPECT_EQ(s.in_progress, "a/b#1");
  // in_progress moves to the end of skipped and is then cleared, so the save writes it as null.
  s.skipped.push_back(*s.in_progress);
  s.in_progress.reset();
  agent::save_state(s, file);
  EXPECT_EQ(read(file),
            "{\n  \"skipped\": [\n    \"s/t#9\",\n    \"a/b#1\"\n  ],\n  \"in_progress\": null,\n  \"completed\": []\n}");
  auto again = agent::load_state(file);
  EXPECT_EQ(agent::format_state(again), read(file));
}

// Every case must throw std::runtime_error and leave the bytes untouched. Together they require an
// object with exactly the three members, lists that hold only strings, and an in_progress that is
// a string or null.
TEST(StateFile, AFileThatIsNotAStateIsRefusedAndLeftAlone) {
  Dir dir;
  auto file = dir.path / "state.json";
  const std::vector<std::pair<const char*, std::string>> cases{
      {"empty", ""},
      {"not JSON", "{completed: []"},
      {"an array", "[]"},
      {"null", "null"},
      {"member missing", R"({"completed": [], "skipped": []})"},
      {"extra member", R"({"completed": [], "skipped": [], "in_progress": null, "x": 1})"},
      {"list is text", R"({"completed": "a#1", "skipped": [], "in_progress": null})"},
      {"list holds a number", R"({"completed": [], "skipped": [1], "in_progress": null})"},
      {"in_progress a number", R"({"completed": [], "skipped": [], "in_progress": 5})"},
      {"in_progress a list", R"({"completed": [], "skipped": [], "in_progress": []})"},
  };
  for (const auto& [name, text] : cases) {
    write(file, text);
    EXPECT_THROW(agent::load_state(file), std::runtime_error) << name;
    EXPECT_EQ(read(file), text) << name;
  }
}

// A byte that is not valid UTF-8 is replaced in the loaded key instead of making the load throw.
TEST(StateFile, UndecodableBytesDoNotStopTheLoad) {
  Dir dir;
  auto file = dir.path / "state.json";
  write(file, "{\"completed\": [\"a/\xff#1\"], \"skipped\": [], \"in_progress\": null}");
  auto s = agent::load_state(file);
  ASSERT_EQ(s.completed.size(), 1u);
  EXPECT_EQ(s.completed[0], "a/\xef\xbf\xbd#1");
}

TEST(StateFile, SaveReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
  Dir dir;
  auto file = dir.path / "state.json";
  // The old file is 10000 bytes longer than what gets saved, so any leftover tail would show up in
  // the comparison below.
  write(file, std::string(10000, ' ') + R"({"completed": [], "skipped": [], "in_progress": null})");
  ::chmod(file.c_str(), 0640);
  agent::AgentState s;
  s.in_progress = "o/r#1";
  agent::save_state(s, file);
  EXPECT_EQ(read(file), agent::format_state(s));
  // The 0640 mode set before the save is still in place afterwards, so the replacement keeps the
  // old file's permissions.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
  // The only entry left is state.json, so no temporary file remains after a successful save.
  EXPECT_EQ(entries, 1u);
}

TEST(StateFile, AFailedSaveThrowsAndKeepsTheOldFile) {
  Dir dir;
  auto missing_dir_file = dir.path / "gone" / "state.json";
  // A missing parent directory makes the save throw, not create the directory.
  EXPECT_THROW(agent::save_state(agent::AgentState{}, missing_dir_file), std::runtime_error);

  // A directory standing where the file should be cannot be replaced by a rename.
  auto blocked = dir.path / "blocked";
  fs::create_directories(blocked / "inside");
  EXPECT_THROW(agent::save_state(agent::AgentState{}, blocked), std::runtime_error);
  // The directory standing at the target and its contents survive the failed rename.
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
  // The single entry is blocked itself, so the failed save also removed its temporary file.
  EXPECT_EQ(entries, 1u);
}
