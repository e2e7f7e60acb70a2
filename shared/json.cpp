/*
 * Turns Json values into text with a local writer and reads text into Json through the library
 * parser. `write` recurses over a value, sending floats to `append_double` and strings to
 * `append_string`, which escapes every byte outside printable ASCII, so the output is pure ASCII.
 * `parse` and `try_parse` first scan for nesting deeper than MAX_DEPTH, then pass the text on,
 * converting it to UTF-8 when it is not valid UTF-8. `parse` reports every failure as a parse
 * error; `try_parse` returns nullopt.
 */
#include "shared/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "shared/text.hpp"

namespace shared::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Uses only the low 16 bits of v, so callers split code points above U+FFFF into surrogates before
// calling.
void append_u16(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Shortest round-trip text of a double in the form peers write it: fixed notation while the decimal
// point falls within 16 digits of the first digit, scientific with a two-digit exponent otherwise.
void append_double(std::string& out, double d) {
  if (std::isnan(d)) { out += "NaN"; return; }
  if (std::isinf(d)) { out += d < 0 ? "-Infinity" : "Infinity"; return; }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string digits;
  bool negative = false;
  std::size_t i = 0;
  if (sci[i] == '-') { negative = true; ++i; }
  for (; i < sci.size() && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits += sci[i];
  // The exponent follows the 'e' of the scientific text, e.g. "1.2345e+03" gives digits "12345"
  // and exp10 3.
  const int exp10 = std::atoi(std::string(sci.substr(i + 1)).c_str());
  const int decpt = exp10 + 1;  // value = 0.DIGITS x 10^decpt
  if (negative) out += '-';
  // Fixed notation covers decpt -3..16; 1e-5 has decpt -4 and 1e16 has decpt 17, so both fall
  // through to scientific.
  if (decpt > -4 && decpt <= 16) {
    // 0.001 is "1e-03", decpt -2, written "0." + "00" + "1".
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      // 1234.5 has decpt 4 inside five digits, so the point goes after "1234".
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char ebuf[16];
  // The exponent gets at least two digits: 1e16 becomes "1e+16", 1.5e-7 becomes "1.5e-07".
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
  out += ebuf;
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// A negative indent means compact output: no newlines and ", " between items. Any indent of 0 or
// more puts each item on its own line. Keys are always followed by ": ".
void write(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: append_double(out, v.get<double>()); return;
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
    // Binary and discarded values have no JSON text and are written as null.
    case Json::value_t::binary: out += "null"; return;
    case Json::value_t::discarded: out += "null"; return;
    case Json::value_t::array: {
      if (v.empty()) { out += "[]"; return; }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        write(out, e, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        append_string(out, k);
        out += ": ";
        write(out, e, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += '}';
      return;
    }
  }
}

// Where the text opens its array or object number MAX_DEPTH + 1 levels down, if it does. Counted
// outside strings, so it is exact for JSON; for text that is not JSON the parser has the last word.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_DEPTH) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

void append_string(std::string& out, std::string_view raw) {
  // `fixed` stays empty when the input is valid UTF-8; otherwise the converted text is escaped, so
  // the decoder below sees only valid sequences.
  const std::string fixed = text::is_utf8(raw) ? std::string() : text::to_utf8(raw);
  const std::string_view s = fixed.empty() ? raw : std::string_view(fixed);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_u16(out, c);
      }
      ++i;
      continue;
    }
    // Decode one (valid) multi-byte sequence.
    unsigned cp;
    std::size_t n;
    if (c >= 0xF0) { cp = c & 0x07; n = 4; }
    else if (c >= 0xE0) { cp = c & 0x0F; n = 3; }
    else { cp = c & 0x1F; n = 2; }
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u16(out, 0xD800 + (cp >> 10));
      append_u16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u16(out, cp);
    }
  }
  out += '"';
}

std::string dumps(const Json& value) {
  std::string out;
  write(out, value, -1, 0);
  return out;
}

std::string dumps_pretty(const Json& value, int indent) {
  std::string out;
  // A negative indent is clamped to 0, so pretty output never falls back to the compact form.
  write(out, value, indent < 0 ? 0 : indent, 0);
  return out;
}

Json parse(std::string_view text) {
  // The position is one-based, so the offending opener at index i is reported at i + 1.
  if (const auto at = too_deep_at(text))
    throw Json::parse_error::create(101, *at + 1, "syntax error: nested deeper than " + std::to_string(MAX_DEPTH) + " levels", nullptr);
  try {
    if (text::is_utf8(text)) return Json::parse(text);
    return Json::parse(text::to_utf8(text));
  } catch (const Json::out_of_range& e) {
    // A number beyond a double ("1e400") comes out of the parser as a range error; for the caller it
    // is text that cannot be read as JSON, like any other.
    const std::string_view what = e.what();
    // Keeps the library's text after its bracketed "] " prefix so the parse error carries only the
    // message.
    const auto cut = what.find("] ");
    throw Json::parse_error::create(101, 0, std::string(cut == std::string_view::npos ? what : what.substr(cut + 2)), nullptr);
  }
}

std::optional<Json> try_parse(std::string_view text) {
  // Too deep text gives nullopt without reaching the parser.
  if (too_deep_at(text)) return std::nullopt;
  // With exceptions off, the parser marks text it cannot read as discarded rather than throwing.
  Json j = Json::parse(text::is_utf8(text) ? std::string(text) : text::to_utf8(text), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace shared::json
