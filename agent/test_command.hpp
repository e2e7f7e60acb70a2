// How a clone runs its own tests, found from its own files, so that a fix can be proven by the
// project's tests rather than by the coding assistant's word.
//
//   if (auto found = agent::find_test_command(clone)) {
//     found->command;   // "python3 -m pytest"
//     found->source;    // "pyproject.toml"
//     found->setup;     // what installs the tests' dependencies into private places, or ""
//   }
//
// The evidence is weighed in a fixed order, the first that answers wins:
//   1. the guide files, then the README: a fenced shell block under a heading about tests (the
//      project says how it wants its tests run);
//   2. the build files: pyproject.toml, setup.cfg, tox.ini, pytest.ini, setup.py → pytest;
//      package.json with a test script → that script, through the package manager of the lock file;
//      Cargo.toml → cargo test --no-fail-fast; go.mod → go test -v ./...; a Makefile with a test
//      target → make test; the Maven and Gradle wrappers, then pom.xml and build.gradle; a CMake
//      project that enables testing → configure, build and ctest outside the clone.
// Files are read only when they resolve inside the clone (as every file the agent reads from a clone).
//
// The command is the project's own code and is only ever run inside the fix sandbox. The setup line
// is built from fixed texts alone (no file content enters it): it puts a Python project's
// requirements into a virtual environment under the sandbox's private home and a Node project's
// packages into its node_modules (which staging leaves out of the commit).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

struct TestCommand {
  // One shell line, run with /bin/sh in the clone.
  std::string command;
  // Where it was found, relative to the clone ("CONTRIBUTING.md", "package.json").
  std::string source;
  // One shell line that installs the tests' dependencies into the sandbox's private places; "" when
  // there is nothing to install.
  std::string setup;
  // The program the command cannot run without ("python3", "npm", "java"); "" for a documented
  // command, which may need anything.
  std::string program;
};

// The virtual environment the setup makes for a Python project, inside the sandbox's home; the
// runs find it first on their PATH.
std::filesystem::path test_venv();

std::optional<TestCommand> find_test_command(const std::filesystem::path& clone);

// The command of the first fenced shell block under a heading about tests in a Markdown text that
// names a test run (or is the block's only command), prompts ("$ ") removed; nothing when there is
// none. Installing, privileged and container commands are never taken.
std::optional<std::string> documented_test_command(std::string_view markdown);

}  // namespace agent
