// Symbols of the running process for telemetry profiles: an address becomes a function, a source file
// and a line (read with elfutils' libdw from the loaded objects' own symbol tables and DWARF line
// tables, in process, never by running another program), and the loaded objects become the debug
// images with build ids that let a Sentry server symbolise the addresses itself.
//
//   auto frame = shared::sentry::symbols::describe(address, /*return_address=*/true);
//   frame.function;  // "agent::discover_issues(...)", or empty when unknown
//   Json images = shared::sentry::symbols::debug_images();   // [{"type": "symbolic", "debug_id", ...}]
//
// Thread-safe; lookups are cached per address. Objects loaded after the first lookup are found the next
// time an address falls outside every known object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/json.hpp"

namespace shared::sentry::symbols {

struct Frame {
  std::string function;  // demangled; empty when the address is in no symbol
  std::string file;      // absolute path of the source file; empty without line information
  int line = 0;
  std::string image;     // path of the object that holds the address
  bool in_app = false;   // the address lies in the program itself rather than a library
};

// `return_address`: the address follows a call (every frame but the innermost), so the line looked up
// is the call's own.
Frame describe(std::uintptr_t address, bool return_address);

// The process's loaded objects with a build id, as Sentry's debug images: "type" "symbolic",
// "code_file", "code_id" (the build id), "debug_id" (derived from it), "image_addr", "image_size",
// "image_vmaddr".
Json debug_images();

// "0x7f3a..." : how Sentry writes addresses.
std::string hex_address(std::uintptr_t address);

// Sentry's debug id of a GNU build id: its first 16 bytes as a little-endian GUID.
std::string debug_id_of(const unsigned char* build_id, std::size_t size);

}  // namespace shared::sentry::symbols
