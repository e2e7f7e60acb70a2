/*
 * Validates and repairs UTF-8, then measures and cuts text by code points. valid_sequence is the
 * one decoder: is_utf8 stops at its first failure, and to_utf8 returns valid input as is,
 * otherwise rebuilding it from each valid sequence plus one replacement per bad subpart. The
 * counting helpers assume valid text and treat every byte that is not a continuation byte as one
 * code point.
 */
#include "shared/text.hpp"

#include <cctype>

namespace shared::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid sequence starting at s[i], or 0 when none starts there. When 0, `bad` is set to
// the length of the maximal subpart to replace (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (c0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    // A second byte below A0 after E0 would be an overlong form.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    // F0 needs at least 90 (no overlong form) and F4 allows at most 8F, keeping code points at or
    // below U+10FFFF.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Input ending inside a sequence: for bytes E2 82 at the end, k reaches 2, bad becomes 2, and
    // both bytes turn into one replacement.
    if (i + k >= s.size()) { bad = k; return 0; }
    const auto c = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : is_continuation(c);
    // For E2 41, bad is 1: only E2 is replaced, and 41 is read again as its own character.
    if (!ok) { bad = k; return 0; }
  }
  return need + 1;
}

}  // namespace

std::string to_utf8(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII runs.
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    std::size_t bad = 1;
    const std::size_t n = valid_sequence(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::size_t length(std::string_view utf8) {
  std::size_t n = 0;
  for (const char ch : utf8)
    if (!is_continuation(static_cast<unsigned char>(ch))) ++n;
  return n;
}

std::size_t byte_offset(std::string_view utf8, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(utf8[i]))) continue;
    // Returns the start byte of code point n, counting from zero.
    if (seen == n) return i;
    ++seen;
  }
  return utf8.size();
}

std::string head(std::string_view utf8, std::size_t n) {
  return std::string(utf8.substr(0, byte_offset(utf8, n)));
}

std::string tail(std::string_view utf8, std::size_t n) {
  const std::size_t total = length(utf8);
  if (total <= n) return std::string(utf8);
  // Example: "héllo" with n 2 has total 5; byte_offset(3) lands on byte 4, the second l, giving
  // "lo".
  return std::string(utf8.substr(byte_offset(utf8, total - n)));
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return s;
}

}  // namespace shared::text
