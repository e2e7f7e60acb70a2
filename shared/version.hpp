// The package version, settled before anything else of the package runs.
#pragma once

#include <string>
#include <tuple>

namespace shared {

// The version record compiled into the package.
struct VersionRecord {
  const char* version;
  std::tuple<int, int, int> version_tuple;
};
extern const VersionRecord* _version;

// The record's version, or "0.1.0" when the package was built without a record.
std::string package_version();

}  // namespace shared
