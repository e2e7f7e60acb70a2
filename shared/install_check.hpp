// Install check: the package refuses to load when a component it needs cannot be used.
//
//   shared::ensure_loaded();   // first use of the package: runs the check once, throws InstallError
//
// Each required component has a probe. Components compiled into the program always pass; the probes of
// the shared libraries the program loads (OpenSSL, libpq) ask the library itself. On a missing
// component the check logs "quorvel-shared v{version}: missing dependencies: {missing}" at ERROR on
// "shared.install_check", reports it to Sentry when the environment variable SENTRY_DSN is set, and
// fails the load with that message; every later use of the package fails the same way.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace shared {

class InstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Component {
  std::string identifier;        // as listed in the message
  std::function<bool()> probe;   // true when the component can be used
};

// The twelve required components, in the order the message lists them.
const std::vector<Component>& required_components();

// Runs the check over `components`; throws InstallError with the message when one is missing.
void _validate_install(const std::vector<Component>& components = required_components());

// The package's load: settles the version and runs the check once per process. Throws InstallError
// (on this and every later call) when the check failed.
void ensure_loaded();

}  // namespace shared
