/*
 * Points _version at the compiled record; package_version reads it, falling back when null.
 */
#include "shared/version.hpp"

namespace shared {
namespace {
constexpr VersionRecord kRecord{"1.0.11", {1, 0, 11}};
}

const VersionRecord* _version = &kRecord;

std::string package_version() { return _version ? _version->version : "0.1.0"; }

}  // namespace shared
