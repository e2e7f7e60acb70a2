// What every fuzz target shares: the input as text, a check that stops the run with a report, and
// logging that still formats every record but writes none of them.
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//     const std::string_view input = fuzz::text(data, size);
//     FUZZ_CHECK(shared::text::is_utf8(result));
//     return 0;
//   }
//
// A failed check aborts, which libFuzzer reports as a crash and saves the input, like any sanitizer
// report. Checks state what the parser promises its callers, not how it gets there.
#pragma once

#include <spdlog/sinks/null_sink.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shared/logging.hpp"

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

// Records still pass through the loggers (their formatting is part of what runs on outside input),
// but a handler that drops them keeps them off standard error, which would slow the run to a crawl.
inline void quiet_logging() {
  static const bool done = [] {
    shared::logging::add_root_handler(std::make_shared<spdlog::sinks::null_sink_mt>());
    return true;
  }();
  (void)done;
}

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::fuzz::check_failed(#condition, __FILE__, __LINE__))
