#include "agent/test_command.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <vector>

#include "agent/repo_ops.hpp"
#include "agent/sandbox.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace agent {
namespace fs = std::filesystem;

namespace {

// More than any guide or build file worth reading holds; a larger one is read only this far.
constexpr std::size_t FILE_MAX_CHARS = 512 * 1024;
// A documented command longer than this is a script, not a command line.
constexpr std::size_t COMMAND_MAX_CHARS = 300;

// Programs a documented test command must not start with: they install, need rights the sandbox
// does not give, or fetch and run something else.
constexpr std::array<std::string_view, 20> REFUSED_PROGRAMS{
    "sudo",  "su",     "doas",   "apt", "apt-get", "yum",  "dnf",    "brew", "pip",   "pip3",
    "pipx",  "conda",  "docker", "podman", "git",  "curl", "wget",   "source", ".",   "export"};
// Subcommands of package managers that install rather than test.
constexpr std::array<std::string_view, 6> INSTALL_WORDS{"install", "i", "ci", "add", "sync", "update"};
constexpr std::array<std::string_view, 5> PACKAGE_MANAGERS{"npm", "yarn", "pnpm", "bun", "uv"};
// Fence info words of shell blocks; an untagged fence counts too.
constexpr std::array<std::string_view, 9> SHELL_LANGUAGES{"sh",      "bash",          "shell", "console", "zsh",
                                                          "sh-session", "shell-session", "shellsession", "terminal"};
// Requirement files a Python project keeps its test dependencies in, installed in this order.
constexpr std::array<std::string_view, 9> REQUIREMENT_FILES{
    "requirements.txt",      "requirements-dev.txt",  "requirements_dev.txt",
    "dev-requirements.txt",  "requirements-test.txt", "requirements_test.txt",
    "test-requirements.txt", "requirements-tests.txt", "requirements/test.txt"};
// Extras of pyproject.toml that hold test dependencies, the first present taken.
constexpr std::array<std::string_view, 4> TEST_EXTRAS{"test", "tests", "testing", "dev"};

std::optional<std::string> read(const fs::path& clone, std::string_view name) {
  return read_clone_file(clone / std::string(name), clone, {.max_chars = FILE_MAX_CHARS});
}

bool exists(const fs::path& clone, std::string_view name) {
  std::error_code ec;
  return fs::exists(clone / std::string(name), ec);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Leading spaces up to three, as Markdown allows before a heading or a fence.
std::string_view unindent(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && n < 3 && line[n] == ' ') ++n;
  return line.substr(n);
}

// True when a heading's text has "test", "tests" or "testing" as a word ("Running the tests",
// "Test suite"), not merely inside one ("Contest").
bool about_tests(std::string_view heading) {
  std::string word;
  auto judge = [&] {
    const bool hit = word == "test" || word == "tests" || word == "testing";
    word.clear();
    return hit;
  };
  for (unsigned char c : heading) {
    if (std::isalpha(c)) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else if (judge()) {
      return true;
    }
  }
  return judge();
}

// The level of an ATX heading ("## Tests") and its text; nothing for any other line.
std::optional<std::pair<int, std::string_view>> atx_heading(std::string_view line) {
  line = unindent(line);
  int level = 0;
  while (static_cast<std::size_t>(level) < line.size() && line[level] == '#') ++level;
  if (level == 0 || level > 6) return std::nullopt;
  if (static_cast<std::size_t>(level) < line.size() && line[level] != ' ' && line[level] != '\t') return std::nullopt;
  return std::pair{level, shared::text::trim(line.substr(level))};
}

// A setext underline: "===" makes a heading of level 1, "---" of level 2.
int setext_level(std::string_view line) {
  const std::string_view t = shared::text::trim(unindent(line));
  if (t.empty() || (t.front() != '=' && t.front() != '-')) return 0;
  if (t.find_first_not_of(t.front()) != std::string_view::npos) return 0;
  return t.front() == '=' ? 1 : 2;
}

struct Fence {
  char mark = 0;
  std::size_t length = 0;
  std::string language;
};

// Fences are taken at any indentation: inside list items they stand deeper than three spaces.
std::optional<Fence> fence_opening(std::string_view line) {
  line = shared::text::trim(line);
  if (line.empty() || (line.front() != '`' && line.front() != '~')) return std::nullopt;
  Fence f{line.front(), line.find_first_not_of(line.front()), {}};
  if (f.length == std::string_view::npos) f.length = line.size();
  if (f.length < 3) return std::nullopt;
  const std::string_view info = shared::text::trim(line.substr(f.length));
  if (f.mark == '`' && info.find('`') != std::string_view::npos) return std::nullopt;
  const auto info_words = words(info);
  if (!info_words.empty()) {
    f.language = shared::text::ascii_lower(info_words.front());
    // "{.bash}" and "bash{...}" are the same language.
    std::erase_if(f.language, [](char c) { return c == '{' || c == '}' || c == '.'; });
  }
  return f;
}

bool closes(std::string_view line, const Fence& f) {
  const std::string_view t = shared::text::trim(line);
  return t.size() >= f.length && t.find_first_not_of(f.mark) == std::string_view::npos;
}

// The program a command line starts with, past environment assignments ("CI=1 pytest").
std::size_t program_index(const std::vector<std::string>& w) {
  std::size_t i = 0;
  while (i < w.size() && w[i].find('=') != std::string::npos && w[i].front() != '=') ++i;
  return i;
}

bool refused(const std::string& line) {
  const auto w = words(line);
  const std::size_t p = program_index(w);
  if (p >= w.size()) return true;
  const std::string program = shared::text::ascii_lower(w[p]);
  if (one_of(REFUSED_PROGRAMS, program)) return true;
  // "python -m pip install ...", "npm ci", "yarn" alone (which installs)
  if (program.starts_with("python") && p + 2 < w.size() && w[p + 1] == "-m" && w[p + 2].starts_with("pip"))
    return true;
  if (one_of(PACKAGE_MANAGERS, program)) {
    if (p + 1 >= w.size()) return true;
    if (one_of(INSTALL_WORDS, shared::text::ascii_lower(w[p + 1]))) return true;
  }
  return false;
}

bool names_a_test_run(const std::string& line) {
  const std::string lower = shared::text::ascii_lower(line);
  if (lower.find("test") != std::string::npos) return true;
  const auto w = words(lower);
  const std::size_t p = program_index(w);
  return p < w.size() && (w[p] == "tox" || w[p] == "nox");
}

// The command lines of a block: continuation lines joined, comments dropped, and in a console
// transcript only the prompted lines.
std::vector<std::string> block_commands(const std::vector<std::string_view>& block) {
  const bool transcript = std::any_of(block.begin(), block.end(), [](std::string_view l) {
    return shared::text::trim(l).starts_with("$ ");
  });
  std::vector<std::string> out;
  std::string pending;
  bool continuing = false;
  for (std::string_view raw : block) {
    std::string_view l = shared::text::trim(raw);
    if (!continuing) {
      if (transcript) {
        if (!l.starts_with("$ ")) continue;
        l = shared::text::trim(l.substr(2));
      }
      if (l.empty() || l.front() == '#') continue;
    }
    continuing = !l.empty() && l.back() == '\\';
    if (continuing) l.remove_suffix(1);
    pending += std::string(shared::text::trim(l));
    if (continuing) {
      pending += ' ';
      continue;
    }
    out.push_back(std::move(pending));
    pending.clear();
  }
  if (!pending.empty()) out.emplace_back(shared::text::trim(pending));
  return out;
}

std::optional<std::string> choose(const std::vector<std::string_view>& block) {
  const auto commands = block_commands(block);
  std::vector<std::string> usable;
  for (const auto& c : commands)
    if (!refused(c) && shared::text::length(c) <= COMMAND_MAX_CHARS) usable.push_back(c);
  for (const auto& c : usable)
    if (names_a_test_run(c)) return c;
  // A block under a test heading that holds one command and nothing else is that command.
  if (commands.size() == 1 && usable.size() == 1) return usable.front();
  return std::nullopt;
}

// --- build files ---

bool has_test_target(std::string_view makefile) {
  for (std::string_view line : split_lines(makefile)) {
    if (line.empty() || line.front() == '\t' || line.front() == '#') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // "test := value" and "test ::= value" assign a variable; "test:: deps" is a rule.
    const std::string_view after = line.substr(colon + 1);
    if (after.starts_with("=") || after.starts_with(":=")) continue;
    for (const auto& w : words(line.substr(0, colon)))
      if (w == "test") return true;
  }
  return false;
}

bool cmake_enables_testing(std::string_view cmakelists) {
  const std::string lower = shared::text::ascii_lower(cmakelists);
  for (std::string_view line : split_lines(lower)) {
    const std::string_view t = shared::text::trim(line);
    if (t.starts_with("#")) continue;
    if (t.find("enable_testing(") != std::string_view::npos || t.find("enable_testing (") != std::string_view::npos ||
        t.find("include(ctest)") != std::string_view::npos)
      return true;
  }
  return false;
}

// The lines of one TOML table ("[project.optional-dependencies]"), up to the next table.
std::vector<std::string_view> toml_table(std::string_view toml, std::string_view name) {
  std::vector<std::string_view> out;
  bool inside = false;
  for (std::string_view line : split_lines(toml)) {
    const std::string_view t = shared::text::trim(line);
    if (t.starts_with("[")) {
      inside = t == "[" + std::string(name) + "]";
      continue;
    }
    if (inside) out.push_back(t);
  }
  return out;
}

bool has_toml_table(std::string_view toml, std::string_view name) {
  for (std::string_view line : split_lines(toml))
    if (shared::text::trim(line) == "[" + std::string(name) + "]") return true;
  return false;
}

std::string python_setup(const fs::path& clone) {
  std::vector<std::string> parts;
  for (auto name : REQUIREMENT_FILES)
    if (exists(clone, name)) parts.push_back("-r " + std::string(name));
  const auto pyproject = read(clone, "pyproject.toml");
  const bool installable = (pyproject && has_toml_table(*pyproject, "project")) || exists(clone, "setup.py");
  if (installable) {
    std::string target = "-e .";
    if (pyproject) {
      for (auto extra : TEST_EXTRAS) {
        const auto table = toml_table(*pyproject, "project.optional-dependencies");
        const bool declared = std::any_of(table.begin(), table.end(), [&](std::string_view l) {
          if (!l.starts_with(extra)) return false;
          const std::string_view rest = shared::text::trim(l.substr(extra.size()));
          return rest.starts_with("=");
        });
        if (declared) {
          target = "-e '.[" + std::string(extra) + "]'";
          break;
        }
      }
    }
    parts.push_back(target);
  }
  if (parts.empty()) return {};
  const std::string venv = test_venv().string();
  std::string line = "python3 -m venv --system-site-packages " + venv + " && " + venv + "/bin/python -m pip install -q";
  for (const auto& p : parts) line += " " + p;
  return line;
}

std::optional<TestCommand> python_command(const fs::path& clone) {
  for (auto name : {"pyproject.toml", "setup.cfg", "tox.ini", "pytest.ini", "setup.py"}) {
    if (!exists(clone, name)) continue;
    return TestCommand{.command = "python3 -m pytest", .source = name, .setup = python_setup(clone), .program = "python3"};
  }
  return std::nullopt;
}

// npm's own placeholder for a project without tests.
bool placeholder_script(std::string_view script) {
  return script.find("no test specified") != std::string_view::npos;
}

bool has_members(const shared::Json& package, const char* name) {
  auto it = package.find(name);
  return it != package.end() && it->is_object() && !it->empty();
}

struct Manager {
  const char* lock;
  const char* program;
  const char* run;
  const char* install;
};

// The lock file says which package manager the project uses; without one, npm, told not to write a
// lock file into the clone.
Manager package_manager(const fs::path& clone) {
  static constexpr std::array<Manager, 6> MANAGERS{{
      {"package-lock.json", "npm", "npm test", "npm ci"},
      {"npm-shrinkwrap.json", "npm", "npm test", "npm ci"},
      {"yarn.lock", "yarn", "yarn test", "yarn install --frozen-lockfile"},
      {"pnpm-lock.yaml", "pnpm", "pnpm test", "pnpm install --frozen-lockfile"},
      {"bun.lockb", "bun", "bun run test", "bun install --frozen-lockfile"},
      {"bun.lock", "bun", "bun run test", "bun install --frozen-lockfile"},
  }};
  for (const auto& m : MANAGERS)
    if (exists(clone, m.lock)) return m;
  return {nullptr, "npm", "npm test", "npm install --no-package-lock"};
}

std::optional<shared::Json> package_json(const fs::path& clone) {
  const auto text = read(clone, "package.json");
  if (!text) return std::nullopt;
  auto package = shared::json::try_parse(*text);
  if (!package || !package->is_object()) return std::nullopt;
  return package;
}

std::string node_setup(const fs::path& clone) {
  const auto package = package_json(clone);
  if (!package) return {};
  const bool needs_packages = (has_members(*package, "dependencies") || has_members(*package, "devDependencies")) &&
                              !exists(clone, "node_modules");
  return needs_packages ? package_manager(clone).install : "";
}

std::optional<TestCommand> node_command(const fs::path& clone) {
  const auto package = package_json(clone);
  if (!package) return std::nullopt;
  const auto scripts = package->find("scripts");
  if (scripts == package->end() || !scripts->is_object()) return std::nullopt;
  const auto test = scripts->find("test");
  if (test == scripts->end() || !test->is_string() || placeholder_script(test->get_ref<const std::string&>()))
    return std::nullopt;
  const Manager m = package_manager(clone);
  return TestCommand{.command = m.run, .source = "package.json", .setup = node_setup(clone), .program = m.program};
}

std::optional<TestCommand> other_build_command(const fs::path& clone) {
  // Past a failing test binary cargo runs no more of them (nor the doc-tests): the counts before and
  // after a fix would each cover a different part of the suite.
  if (exists(clone, "Cargo.toml")) return TestCommand{"cargo test --no-fail-fast", "Cargo.toml", "", "cargo"};
  // Only verbose go test names the tests that passed; without their count there is nothing to weigh
  // failures against.
  if (exists(clone, "go.mod")) return TestCommand{"go test -v ./...", "go.mod", "", "go"};
  for (auto name : {"GNUmakefile", "makefile", "Makefile"}) {
    const auto text = read(clone, name);
    if (text && has_test_target(*text)) return TestCommand{"make test", name, "", "make"};
  }
  if (exists(clone, "mvnw")) return TestCommand{"sh ./mvnw -B test", "mvnw", "", "java"};
  if (exists(clone, "gradlew")) return TestCommand{"sh ./gradlew test", "gradlew", "", "java"};
  if (exists(clone, "pom.xml")) return TestCommand{"mvn -B test", "pom.xml", "", "mvn"};
  for (auto name : {"build.gradle", "build.gradle.kts"})
    if (exists(clone, name)) return TestCommand{"gradle test", name, "", "gradle"};
  if (const auto text = read(clone, "CMakeLists.txt"); text && cmake_enables_testing(*text)) {
    // The build tree goes to the sandbox's private /tmp, never into the clone.
    return TestCommand{"cmake -S . -B /tmp/build && cmake --build /tmp/build && ctest --test-dir /tmp/build "
                       "--output-on-failure",
                       "CMakeLists.txt", "", "cmake"};
  }
  return std::nullopt;
}

// The guide files in their order (pull request templates are no guides to running tests), then the
// first README that exists.
std::vector<std::string> documents(const fs::path& clone) {
  std::vector<std::string> out;
  for (auto pattern : GUIDE_PATTERNS) {
    if (pattern.find("PULL_REQUEST_TEMPLATE") != std::string_view::npos) continue;
    out.emplace_back(pattern);
  }
  for (auto name : README_NAMES) {
    if (!exists(clone, name)) continue;
    out.emplace_back(name);
    break;
  }
  return out;
}

}  // namespace

fs::path test_venv() { return sandbox::SANDBOX_HOME / "venv"; }

std::optional<std::string> documented_test_command(std::string_view markdown) {
  const auto lines = split_lines(markdown);
  // The level of the heading about tests whose section we are in; 0 outside any.
  int test_level = 0;
  bool seen_heading = false;
  auto heading = [&](int level, std::string_view text) {
    // A document's opening top-level heading is its title ("# pytest-helpers"), not a section.
    const bool title = !seen_heading && level == 1;
    seen_heading = true;
    if (test_level && level <= test_level) test_level = 0;
    if (!test_level && !title && about_tests(text)) test_level = level;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto fence = fence_opening(lines[i])) {
      std::vector<std::string_view> block;
      std::size_t j = i + 1;
      while (j < lines.size() && !closes(lines[j], *fence)) block.push_back(lines[j++]);
      i = j;
      const bool shell = fence->language.empty() || one_of(SHELL_LANGUAGES, fence->language);
      if (test_level && shell) {
        if (auto command = choose(block)) return command;
      }
      continue;
    }
    if (auto atx = atx_heading(lines[i])) {
      heading(atx->first, atx->second);
      continue;
    }
    const std::string_view text = shared::text::trim(lines[i]);
    if (i + 1 < lines.size() && !text.empty() && !text.starts_with("- ") && !text.starts_with("* ")) {
      if (const int level = setext_level(lines[i + 1])) {
        heading(level, text);
        ++i;
      }
    }
  }
  return std::nullopt;
}

std::optional<TestCommand> find_test_command(const fs::path& clone) {
  std::optional<TestCommand> found;
  for (const auto& doc : documents(clone)) {
    const auto text = read(clone, doc);
    if (!text) continue;
    if (auto command = documented_test_command(*text)) {
      found = TestCommand{.command = *command, .source = doc};
      break;
    }
  }
  if (found) {
    // What a documented command needs installed first, the project's files say.
    found->setup = python_setup(clone);
    if (found->setup.empty()) found->setup = node_setup(clone);
    return found;
  }
  auto built = python_command(clone);
  if (!built) built = node_command(clone);
  if (!built) built = other_build_command(clone);
  return built;
}

}  // namespace agent
