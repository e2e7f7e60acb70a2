// JSON for records that leave the process.
//
// `Json` keeps object members in the order they were set, which is the order peers expect to see.
// The two writers follow the conventions of the platform's other services byte for byte:
//
//   Json env = {{"type", "status"}, {"data", {{"status", "online"}}}};
//   shared::json::dumps(env);           // {"type": "status", "data": {"status": "online"}}
//   shared::json::dumps_pretty(state);  // two-space indent, one member per line, \u escapes
//
// Both writers escape every character outside ASCII as \uXXXX (surrogate pairs above U+FFFF), write
// integers in decimal and floats in their shortest round-trip form (1e+16, 1000000000000000.0, NaN).
// `parse` first makes its input valid UTF-8, so bytes from a peer can never make it throw for encoding.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace shared {
using Json = nlohmann::ordered_json;
}

namespace shared::json {

// Compact form: ", " between members and elements, ": " after names, no line breaks.
std::string dumps(const Json& value);

// Pretty form: each member or element on its own line, indented by `indent` spaces per level,
// "," at line ends, ": " after names, "[]" and "{}" for empty containers, no final line break.
std::string dumps_pretty(const Json& value, int indent = 2);

// Deepest nesting of arrays and objects that the parsers accept. Peers send a few levels; a value
// nested far deeper would take a recursive walk (a copy, a writer, a comparison) through the whole
// stack, and the parser itself copies an object's earlier members as the object grows. So text
// nested deeper is refused as not JSON.
inline constexpr std::size_t MAX_DEPTH = 1000;

// Parses JSON text; throws nlohmann::json::parse_error when it is not JSON (or nested deeper than
// MAX_DEPTH).
Json parse(std::string_view text);

// Parses JSON text; nullopt when it is not JSON (or nested deeper than MAX_DEPTH).
std::optional<Json> try_parse(std::string_view text);

// Appends the JSON string literal for `s` (quotes included) with the writers' escaping rules.
void append_string(std::string& out, std::string_view s);

}  // namespace shared::json
