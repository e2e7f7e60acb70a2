// Symbols of the running process for telemetry profiles: an address becomes a function, a source file
// and a line (read with elfutils' libdw from the loaded objects' own symbol tables and DWARF, in
// process, never by running another program), and the loaded objects become the debug images with
// build ids that let a Sentry server symbolise the addresses itself.
//
// Code that the compiler inlined is one address but several functions: the address becomes one frame
// per inlined call, innermost first, each with the line of its own source, so that a line never stands
// beside the name of a function it does not belong to.
//
//   auto frames = shared::sentry::symbols::describe(address, /*return_address=*/true);
//   frames.back().function;  // the function that holds the code: "agent::discover_issues(...)"
//   Json images = shared::sentry::symbols::debug_images();   // [{"type": "symbolic", "debug_id", ...}]
//
// Thread-safe; lookups are cached per address. Objects loaded after the first lookup are found the next
// time an address falls outside every known object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/json.hpp"

namespace shared::sentry::symbols {

struct Frame {
  std::string function;  // demangled; empty when the address is in no symbol
  std::string file;      // absolute path of the source file; empty without line information
  int line = 0;
  std::string image;     // path of the object that holds the address
  bool in_app = false;   // the program's own code: in the program itself, not from a system header
};

// The frames at `address`: the inlined calls, innermost first, then the function that holds the code;
// one frame (perhaps empty but for `image`) without debug information. `return_address`: the address
// follows a call (every frame but the innermost), so the lines looked up are the call's own.
std::vector<Frame> describe(std::uintptr_t address, bool return_address);

// The process's loaded objects with a build id, as Sentry's debug images: "type" "symbolic",
// "code_file", "code_id" (the build id), "debug_id" (derived from it), "image_addr", "image_size",
// "image_vmaddr".
Json debug_images();

// "0x7f3a..." : how Sentry writes addresses.
std::string hex_address(std::uintptr_t address);

// Sentry's debug id of a GNU build id: its first 16 bytes as a little-endian GUID.
std::string debug_id_of(const unsigned char* build_id, std::size_t size);

}  // namespace shared::sentry::symbols
