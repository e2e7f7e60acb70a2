// Finding a clone's test command from its own files: the order of evidence over small fixture trees,
// and the reading of documented commands.
#include "agent/test_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "tests/support/pipeline_fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using test_support::ScratchDir;
using test_support::write_file;

// A pytest configuration with no [project] table, so nothing installable is found and no setup
// step is expected.
const std::string PYPROJECT = "[tool.pytest.ini_options]\ntestpaths = [\"tests\"]\n";
// The start of every expected Python setup command; cases add their -r files and -e targets after
// it.
const std::string VENV_SETUP = "python3 -m venv --system-site-packages /home/fix/venv && /home/fix/venv/bin/python -m pip install -q";
// A README with a tests heading over a fenced make check-all, used both alone and beside guides
// that must win over it.
const std::string TESTS_SECTION = "# tool\n\n## Running the tests\n\n```sh\nmake check-all\n```\n";

// An expected of std::nullopt means no command is found. A TestCommand lists command, source file,
// setup and program, in the order they are compared below.
struct Case {
  std::string name;
  std::map<std::string, std::string> files;
  std::optional<agent::TestCommand> expected;
};

// The cases fix the order of evidence. A contributing guide at the root or in docs/ comes first,
// then the first README, then build files. Among build files, Python's come before Node's and the
// Maven wrapper comes before pom.xml. A documented command still takes the setup the build files
// call for, and the program is left empty then.
TEST(TestCommand, FollowsTheOrderOfEvidence) {
  const std::vector<Case> cases{
      {"nothing to go by", {{"README.md", "# tool\n\nParses things.\n"}}, std::nullopt},
      {"the guide's fenced command under a tests heading wins over the build files",
       {{"CONTRIBUTING.md", "# Contributing\n\n## Testing\n\nRun:\n\n```bash\n$ pip install -e .\n$ tox -e py311\n```\n"},
        {"pyproject.toml", PYPROJECT}},
       agent::TestCommand{"tox -e py311", "CONTRIBUTING.md", "", ""}},
      {"a guide file before the README",
       {{"docs/CONTRIBUTING.md", "## Tests\n\n```\n./run-tests.sh --fast\n```\n"}, {"README.md", TESTS_SECTION}},
       agent::TestCommand{"./run-tests.sh --fast", "docs/CONTRIBUTING.md", "", ""}},
      {"the README when no guide says", {{"README.md", TESTS_SECTION}}, agent::TestCommand{"make check-all", "README.md", "", ""}},
      {"only the first README is read",
       {{"README.md", "# tool\n"}, {"README.rst", TESTS_SECTION}}, std::nullopt},
      {"a pull request template is no guide",
       {{".github/PULL_REQUEST_TEMPLATE.md", "## Tests\n\n```\npytest -k smoke\n```\n"}}, std::nullopt},
      {"a documented command keeps the setup the build files call for",
       {{"README.md", "## Tests\n\n```\npytest -x tests/\n```\n"}, {"requirements-dev.txt", "pytest\n"}},
       agent::TestCommand{"pytest -x tests/", "README.md", VENV_SETUP + " -r requirements-dev.txt", ""}},
      {"pyproject.toml", {{"pyproject.toml", PYPROJECT}},
       agent::TestCommand{"python3 -m pytest", "pyproject.toml", "", "python3"}},
      {"setup.cfg", {{"setup.cfg", "[tool:pytest]\n"}}, agent::TestCommand{"python3 -m pytest", "setup.cfg", "", "python3"}},
      {"tox.ini", {{"tox.ini", "[tox]\n"}}, agent::TestCommand{"python3 -m pytest", "tox.ini", "", "python3"}},
      {"an installable Python project with test extras and requirements",
       {{"pyproject.toml", "[project]\nname = \"tool\"\n\n[project.optional-dependencies]\ndocs = [\"x\"]\ntests = [\"pytest\"]\n"},
        {"requirements.txt", "attrs\n"},
        {"requirements/test.txt", "hypothesis\n"}},
       agent::TestCommand{"python3 -m pytest", "pyproject.toml",
                          VENV_SETUP + " -r requirements.txt -r requirements/test.txt -e '.[tests]'", "python3"}},
      {"setup.py alone is installed as it is",
       {{"setup.py", "from setuptools import setup\nsetup()\n"}},
       agent::TestCommand{"python3 -m pytest", "setup.py", VENV_SETUP + " -e .", "python3"}},
      {"package.json without a lock file: npm, writing no lock file",
       {{"package.json", R"({"scripts": {"test": "node --test"}, "devDependencies": {"tap": "^16"}})"}},
       agent::TestCommand{"npm test", "package.json", "npm install --no-package-lock", "npm"}},
      {"the lock file names the package manager",
       {{"package.json", R"({"scripts": {"test": "jest"}, "dependencies": {"left-pad": "1"}})"}, {"yarn.lock", ""}},
       agent::TestCommand{"yarn test", "package.json", "yarn install --frozen-lockfile", "yarn"}},
      {"npm ci with npm's lock; nothing to install without dependencies",
       {{"package.json", R"({"scripts": {"test": "node --test"}})"}, {"package-lock.json", "{}"}},
       agent::TestCommand{"npm test", "package.json", "", "npm"}},
      {"npm's placeholder test script is no test command",
       {{"package.json", R"({"scripts": {"test": "echo \"Error: no test specified\" && exit 1"}})"}}, std::nullopt},
      {"package.json that is not JSON", {{"package.json", "{oops"}}, std::nullopt},
      {"Cargo.toml", {{"Cargo.toml", "[package]\n"}}, agent::TestCommand{"cargo test --no-fail-fast", "Cargo.toml", "", "cargo"}},
      {"go.mod", {{"go.mod", "module x\n"}}, agent::TestCommand{"go test -v ./...", "go.mod", "", "go"}},
      {"a Makefile with a test target among others",
       {{"Makefile", "VERSION := 1\ncheck lint test: deps\n\tpytest\n"}},
       agent::TestCommand{"make test", "Makefile", "", "make"}},
      {"a Makefile whose test is a variable", {{"Makefile", "test := yes\nall:\n\ttrue\n"}}, std::nullopt},
      {"the Maven wrapper before pom.xml",
       {{"mvnw", "#!/bin/sh\n"}, {"pom.xml", "<project/>"}}, agent::TestCommand{"sh ./mvnw -B test", "mvnw", "", "java"}},
      {"pom.xml", {{"pom.xml", "<project/>"}}, agent::TestCommand{"mvn -B test", "pom.xml", "", "mvn"}},
      {"the Gradle wrapper", {{"gradlew", "#!/bin/sh\n"}, {"build.gradle.kts", ""}},
       agent::TestCommand{"sh ./gradlew test", "gradlew", "", "java"}},
      {"build.gradle.kts", {{"build.gradle.kts", ""}}, agent::TestCommand{"gradle test", "build.gradle.kts", "", "gradle"}},
      {"CMake with CTest builds outside the clone",
       {{"CMakeLists.txt", "project(x)\ninclude(CTest)\n"}},
       agent::TestCommand{"cmake -S . -B /tmp/build && cmake --build /tmp/build && ctest --test-dir /tmp/build "
                          "--output-on-failure",
                          "CMakeLists.txt", "", "cmake"}},
      {"CMake without tests", {{"CMakeLists.txt", "project(x)\n# enable_testing()\n"}}, std::nullopt},
      {"Python's files come before Node's", {{"package.json", R"({"scripts": {"test": "jest"}})"}, {"tox.ini", ""}},
       agent::TestCommand{"python3 -m pytest", "tox.ini", "", "python3"}},
  };
  // A fresh directory for each case keeps one case's files from becoming evidence in the next.
  for (const auto& c : cases) {
    ScratchDir dir;
    for (const auto& [name, content] : c.files) write_file(dir.path() / name, content);
    const auto found = agent::find_test_command(dir.path());
    // Whether a command was found is checked first, and the found command is printed, since the
    // field checks below would mean nothing on a mismatch.
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.name << ": " << (found ? found->command : "");
    if (!found) continue;
    EXPECT_EQ(found->command, c.expected->command) << c.name;
    EXPECT_EQ(found->source, c.expected->source) << c.name;
    EXPECT_EQ(found->setup, c.expected->setup) << c.name;
    EXPECT_EQ(found->program, c.expected->program) << c.name;
  }
}

// Both files in the clone are links to files outside it. Neither the package.json script nor the
// README section is used, so nothing is found.
TEST(TestCommand, FilesOutsideTheCloneAreNotEvidence) {
  ScratchDir dir;
  write_file(dir.path() / "elsewhere" / "package.json", R"({"scripts": {"test": "cat /etc/secret"}})");
  write_file(dir.path() / "elsewhere" / "README.md", TESTS_SECTION);
  fs::create_directories(dir.path() / "clone");
  fs::create_symlink(dir.path() / "elsewhere" / "package.json", dir.path() / "clone" / "package.json");
  fs::create_symlink(dir.path() / "elsewhere" / "README.md", dir.path() / "clone" / "README.md");
  EXPECT_EQ(agent::find_test_command(dir.path() / "clone"), std::nullopt);
}

// The cases cover several heading forms: atx, underlined and nested. Console blocks take their $
// lines as commands and skip output lines; comment lines are dropped and backslash continuations
// joined. Fences may be indented under list items or made of tildes. A tests word must stand on
// its own, and a level-one title does not open a section.
TEST(DocumentedTestCommand, ReadsTheBlockUnderATestsHeading) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"## Tests\n\n```\npytest\n```\n", "pytest"},
      {"Testing\n-------\n\n```shell\nnpm run test:unit\n```\n", "npm run test:unit"},
      {"## Development\n\n### Running tests\n\n```console\n$ uv sync\nResolved 3 packages\n$ uv run pytest -q\n3 passed\n```\n",
       "uv run pytest -q"},
      {"## Tests\n\n```\n# everything\nCI=1 go test -race \\\n  ./...\n```\n", "CI=1 go test -race ./..."},
      {"## Tests\n\n1. Set up:\n\n    ```sh\n    make venv\n    nox -s tests\n    ```\n", "nox -s tests"},
      // one command and nothing else under the heading is taken as it stands
      {"## Testing\n\n~~~\n./scripts/check\n~~~\n", "./scripts/check"},
      // the heading's section ends at the next heading of its level
      {"## Tests\n\nSee below.\n\n## Install\n\n```\nmake\n```\n", std::nullopt},
      // installing, privileged and container commands are never taken
      {"## Tests\n\n```\nsudo make test\npip install -e .[test]\ndocker compose run test\nnpm ci\n```\n", std::nullopt},
      // a block of another language is no command
      {"## Tests\n\n```python\nimport pytest\npytest.main()\n```\n", std::nullopt},
      // several commands, none about tests
      {"## Testing\n\n```\nmake build\nmake lint\n```\n", std::nullopt},
      // "test" inside another word is no heading about tests; a title is no section
      {"# Contest tools\n\n```\nmake\n```\n", std::nullopt},
      {"# test-helpers\n\n```\npip install test-helpers\nrun-demo\n```\n", std::nullopt},
      {"Intro.\n\n```\npytest\n```\n\n## Tests\n\nNone yet.\n", std::nullopt},
      // an unclosed fence ends the document
      {"## Tests\n\n```\npytest -q", "pytest -q"},
  };
  // The markdown itself is printed on a failure, since the cases have no names.
  for (const auto& [markdown, expected] : cases)
    EXPECT_EQ(agent::documented_test_command(markdown), expected) << markdown;
}

// A single line of 407 characters ("pytest " plus 400) is refused as a command even under a tests
// heading.
TEST(DocumentedTestCommand, ALongScriptIsNoCommand) {
  const std::string line = "pytest " + std::string(400, 'x');
  EXPECT_EQ(agent::documented_test_command("## Tests\n\n```\n" + line + "\n```\n"), std::nullopt);
}

}  // namespace
