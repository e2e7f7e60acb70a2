// A search path for child processes that holds the system's tools but none of the outside programs the
// tests stand in for or drive on purpose (`gh`, `claude`), so no test depends on whether the machine has
// them installed:
//
//   env["PATH"] = fakes_dir + ":" + test_support::system_path();   // a missing fake stays missing
#pragma once

#include <string>

namespace test_support {

// One directory, made once per process, of symbolic links to every program in /usr/local/bin, /usr/bin
// and /bin except `gh` and `claude`.
const std::string& system_path();

}  // namespace test_support
