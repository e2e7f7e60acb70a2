// Value types of the database columns and their text form on the wire.
//
//   Uuid id = Uuid::v4();                              // random, version 4, from the kernel's CSPRNG
//   Decimal amount = Decimal::parse("1499.99").value(); // exact; never a binary floating-point number
//   Timestamp t = parse_timestamp("2026-03-01 12:00:00.25").value();   // wall-clock time, no zone
//   Date d = parse_date("2026-03-01").value();
//
// `encode_value` and `decode_value` convert every column type to and from PostgreSQL's text format;
// the mapping layer uses them for parameters, rows and change detection.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/json.hpp"

namespace shared::db {

using shared::Json;

class Uuid {
 public:
  constexpr Uuid() = default;  // the nil UUID
  // A new random version-4 UUID (RFC 4122) from getrandom(2).
  static Uuid v4();
  // "8-4-4-4-12" hexadecimal, either case, as PostgreSQL writes it; also 32 bare hex digits.
  static std::optional<Uuid> parse(std::string_view text);
  std::string str() const;
  bool is_nil() const;
  int version() const { return bytes_[6] >> 4; }
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// An exact decimal number of any precision, kept as its digits. PostgreSQL does the rounding of a
// numeric(p, s) column; values compare by magnitude, so 1.5 == 1.50.
class Decimal {
 public:
  Decimal() : digits_("0") {}
  Decimal(std::int64_t units);  // NOLINT: an integer is an exact decimal
  // [+-]digits[.digits]; nullopt for anything else (exponents, NaN, blanks).
  static std::optional<Decimal> parse(std::string_view text);
  // Throws std::invalid_argument for text that `parse` refuses.
  explicit Decimal(std::string_view text);
  std::string str() const;
  bool negative() const { return negative_; }
  int scale() const { return scale_; }
  friend bool operator==(const Decimal& a, const Decimal& b) { return a.compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) { return a.compare(b) <=> 0; }

 private:
  int compare(const Decimal& other) const;
  bool negative_ = false;
  std::string digits_;  // all digits, no leading zeros (except "0"), fraction included
  int scale_ = 0;       // how many of `digits_` follow the point
};

// Timestamp without time zone: the wall-clock reading it was stored with, to the microsecond.
using Timestamp = std::chrono::local_time<std::chrono::microseconds>;
using Date = std::chrono::year_month_day;

std::string format_timestamp(Timestamp t);   // "2026-03-01 12:00:00.250000"
std::optional<Timestamp> parse_timestamp(std::string_view text);
std::string format_date(Date d);             // "2026-03-01"
std::optional<Date> parse_date(std::string_view text);

// Wire text of each column type. `decode_value` returns false when the text is not of the type.
void encode_value(const std::string& v, std::string& out);
void encode_value(std::string_view v, std::string& out);
void encode_value(const char* v, std::string& out);
void encode_value(std::int32_t v, std::string& out);
void encode_value(bool v, std::string& out);
void encode_value(const Uuid& v, std::string& out);
void encode_value(const Decimal& v, std::string& out);
void encode_value(const Timestamp& v, std::string& out);
void encode_value(const Date& v, std::string& out);
void encode_value(const Json& v, std::string& out);

bool decode_value(std::string_view in, std::string& v);
bool decode_value(std::string_view in, std::int32_t& v);
bool decode_value(std::string_view in, bool& v);
bool decode_value(std::string_view in, Uuid& v);
bool decode_value(std::string_view in, Decimal& v);
bool decode_value(std::string_view in, Timestamp& v);
bool decode_value(std::string_view in, Date& v);
bool decode_value(std::string_view in, Json& v);

}  // namespace shared::db

template <>
struct std::hash<shared::db::Uuid> {
  std::size_t operator()(const shared::db::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
