// Text helpers: outside bytes made into valid UTF-8, and lengths and cuts counted in code points.
//
// Everything that comes from outside the process (a tool's output, a file from a clone, an HTTP body)
// is bytes. Before it enters JSON, a log line or a cut it goes through `to_utf8`, and every length or
// cut in the system counts Unicode code points through the helpers below, never bytes:
//
//   std::string s = shared::text::to_utf8(raw);          // invalid sequences become U+FFFD
//   std::string title = shared::text::head(s, 80);       // first 80 characters
//   std::string tail  = shared::text::tail(stderr_, 500); // last 500 characters
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shared::text {

// Replaces every invalid UTF-8 sequence with U+FFFD, one replacement per maximal invalid subpart
// (the rule Python's "replace" error handler follows). Valid input is returned unchanged.
std::string to_utf8(std::string_view bytes);

// True when `s` is valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_utf8(std::string_view s);

// Number of code points in valid UTF-8 text.
std::size_t length(std::string_view utf8);

// The first `n` code points of valid UTF-8 text (all of it when shorter).
std::string head(std::string_view utf8, std::size_t n);

// The last `n` code points of valid UTF-8 text (all of it when shorter).
std::string tail(std::string_view utf8, std::size_t n);

// Byte offset of code point `n` (the size of the text when it has fewer code points).
std::size_t byte_offset(std::string_view utf8, std::size_t n);

// Removes leading and trailing ASCII white space (blank, \t, \n, \r, \f, \v).
std::string_view trim(std::string_view s);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

// Bytes as lower-case hexadecimal, two digits each: {0xde, 0xad} -> "dead".
std::string hex(const unsigned char* bytes, std::size_t n);

}  // namespace shared::text
