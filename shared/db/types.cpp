/*
 * Converts the column value types to and from their PostgreSQL text form and makes random
 * version-4 UUIDs. UUIDs draw bytes from a per-thread pool of kernel randomness, which refills
 * when it runs low or after a fork. Decimal keeps a sign, a digit string and a scale, and it
 * compares two values by aligning their scales. Timestamps and dates are printed and parsed with
 * fixed field positions. Each encode_value overload appends to the caller's string, and each
 * decode_value overload reports with false when the text is not of its type.
 */
#include "shared/db/types.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "shared/db/errors.hpp"

namespace shared::db {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// True only when the whole of `s` is an integer that fits `Int`: from_chars must stop exactly at
// the end, so "12x" and out-of-range values are refused, as are a leading "+" and blanks.
template <class Int>
bool parse_int(std::string_view s, Int& out) {
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Appends `v` with zeros on the left up to at least `width` characters: 5 with width 6 gives
// "000005", while 2026 with width 2 stays "2026"; 24 bytes hold any long long.
void append_padded(std::string& out, long long v, int width) {
  char buf[24];
  const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (int n = static_cast<int>(p - buf); n < width; ++n) out += '0';
  out.append(buf, p);
}

}  // namespace

namespace {

// Random bytes for new UUIDs, taken from the kernel a page at a time: a system call per UUID was the
// larger part of an insert's client-side cost. A forked child must never hand out the bytes its
// parent also holds, so a fork empties every buffer (the generation moves on in the child).
std::atomic<unsigned> fork_generation{0};

// Runs in a forked child through pthread_atfork; bumping the shared counter makes any pool in the
// child see a generation it was not filled under, so it refills before its next UUID.
void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
  std::array<std::uint8_t, 4096> bytes{};
  // Starts out fully used, so the first take always refills.
  std::size_t used = bytes.size();
  unsigned generation = 0;

  void take(std::uint8_t* out, std::size_t n) {
    // Registered once per process on first use; if registration fails a fork could go unseen, so
    // every take then refills instead.
    static const bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    const unsigned now = fork_generation.load(std::memory_order_relaxed);
    // Refills when the pool was filled before a fork or fewer than `n` bytes remain; at 16 bytes
    // per UUID one 4096-byte fill serves 256 UUIDs, and any leftover is overwritten.
    if (!registered || generation != now || bytes.size() - used < n) {
      refill();
      generation = now;
    }
    std::memcpy(out, bytes.data() + used, n);
    std::memset(bytes.data() + used, 0, n);  // handed out once only
    used += n;
  }

  void refill() {
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, or fail with EINTR when a signal arrives, so it
    // loops until the whole buffer is filled.
    while (filled < bytes.size()) {
      const auto n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Marking the pool empty on failure means a partly filled buffer is never served, and the
        // next take tries a fresh refill.
        used = bytes.size();
        throw Error("no random bytes for a new UUID");
      }
      filled += static_cast<std::size_t>(n);
    }
    used = 0;
  }
};

}  // namespace

// A thread_local pool needs no locking: each thread draws only its own bytes.
Uuid Uuid::v4() {
  thread_local RandomPool pool;
  Uuid u;
  pool.take(u.bytes_.data(), u.bytes_.size());
  // Sets the version nibble to 4 and the two variant bits to binary 10, leaving 122 random bits;
  // version() then reads 4 from the high half of byte 6.
  u.bytes_[6] = static_cast<std::uint8_t>((u.bytes_[6] & 0x0F) | 0x40);
  u.bytes_[8] = static_cast<std::uint8_t>((u.bytes_[8] & 0x3F) | 0x80);
  return u;
}

// Accepts exactly 36 characters with dashes at 8, 13, 18 and 23, or exactly 32 bare hex digits;
// either length yields exactly 32 digits, so all 16 bytes get filled.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  Uuid u;
  std::size_t i = 0;
  int nibbles = 0;
  const bool dashed = text.size() == 36;
  if (!dashed && text.size() != 32) return std::nullopt;
  for (; i < text.size(); ++i) {
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // Two hex digits per byte: an even-numbered digit overwrites the byte with its high half, and
    // the next one ORs in the low half, so "ab" becomes 0xab.
    auto& byte = u.bytes_[static_cast<std::size_t>(nibbles / 2)];
    byte = static_cast<std::uint8_t>(nibbles % 2 == 0 ? v << 4 : byte | v);
    ++nibbles;
  }
  return u;
}

std::string Uuid::str() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 grouping, always in lowercase.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes_[i] >> 4];
    out += hex[bytes_[i] & 0xF];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes_)
    if (b) return false;
  return true;
}

// Goes through the integer's decimal text so both constructors share one parser; -42 becomes the
// sign, digits "42" and scale 0.
Decimal::Decimal(std::int64_t units) : Decimal(std::string_view(std::to_string(units))) {}

Decimal::Decimal(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) throw std::invalid_argument("not a decimal number: " + std::string(text));
  *this = std::move(*parsed);
}

// Refuses a lone sign, a lone ".", blanks and exponents; "5." and ".5" are accepted, with an empty
// fraction or whole part.
std::optional<Decimal> Decimal::parse(std::string_view text) {
  Decimal d;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    d.negative_ = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if ((!whole.empty() && !all_digits(whole)) || (!fraction.empty() && !all_digits(fraction))) return std::nullopt;
  // Leading zeros of the whole part are dropped, but fraction digits are kept as written: "007.50"
  // stores digits "750" with scale 2, and "0.05" stores "05" with scale 2.
  const auto lead = whole.find_first_not_of('0');
  whole = lead == std::string_view::npos ? std::string_view{} : whole.substr(lead);
  d.digits_ = std::string(whole) + std::string(fraction);
  d.scale_ = static_cast<int>(fraction.size());
  if (d.digits_.empty()) d.digits_ = "0";
  bool zero = true;
  for (char c : d.digits_)
    if (c != '0') zero = false;
  // Zero in any form, "-0.00" included, is stored without a sign, so it prints and compares as
  // non-negative.
  if (zero) d.negative_ = false;
  return d;
}

std::string Decimal::str() const {
  std::string out = negative_ ? "-" : "";
  // Counts the digits before the point; when it is zero, a "0" is printed in their place, so
  // digits "05" with scale 2 print as "0.05".
  const auto whole_len = digits_.size() - static_cast<std::size_t>(scale_);
  if (whole_len == 0) {
    out += '0';
  } else {
    out.append(digits_, 0, whole_len);
  }
  if (scale_ > 0) {
    out += '.';
    out.append(digits_, whole_len, std::string::npos);
  }
  return out;
}

int Decimal::compare(const Decimal& other) const {
  // Align both to the larger scale, then compare digit strings of equal length.
  const int scale = std::max(scale_, other.scale_);
  // Pads with trailing zeros to the common scale and strips leading zeros, so 1.5 and 1.50 both
  // become "150"; any zero becomes an empty string.
  auto aligned = [scale](const Decimal& d) {
    std::string s = d.digits_ + std::string(static_cast<std::size_t>(scale - d.scale_), '0');
    const auto nz = s.find_first_not_of('0');
    return nz == std::string::npos ? std::string() : s.substr(nz);
  };
  const std::string a = aligned(*this), b = aligned(other);
  // An empty aligned string is zero, and its sign is ignored.
  const bool a_neg = negative_ && !a.empty(), b_neg = other.negative_ && !b.empty();
  if (a_neg != b_neg) return a_neg ? -1 : 1;
  // With no leading zeros, a longer digit string is the larger magnitude, and equal lengths
  // compare digit by digit; a negative sign then flips the result, so -2 < -1.
  int magnitude = a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  return a_neg ? -magnitude : magnitude;
}

// Prints "YYYY-MM-DD HH:MM:SS.ffffff" with all six fraction digits, even when they are zero.
std::string format_timestamp(Timestamp t) {
  using namespace std::chrono;
  // floor rather than truncation keeps the time of day non-negative for readings before the epoch.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto tod = t - day;
  const auto h = duration_cast<hours>(tod);
  const auto m = duration_cast<minutes>(tod - h);
  const auto s = duration_cast<seconds>(tod - h - m);
  const auto us = (tod - h - m - s).count();
  std::string out = format_date(ymd);
  out += ' ';
  append_padded(out, h.count(), 2);
  out += ':';
  append_padded(out, m.count(), 2);
  out += ':';
  append_padded(out, s.count(), 2);
  out += '.';
  append_padded(out, us, 6);
  return out;
}

std::optional<Timestamp> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  // Fields are read at fixed offsets, so hours, minutes and seconds must each be two digits; the
  // separator may be a space or "T".
  if (text.size() < 19 || (text[10] != ' ' && text[10] != 'T')) return std::nullopt;
  auto date = parse_date(text.substr(0, 10));
  if (!date) return std::nullopt;
  int h = 0, m = 0, s = 0;
  if (text[13] != ':' || text[16] != ':' || !parse_int(text.substr(11, 2), h) || !parse_int(text.substr(14, 2), m) ||
      !parse_int(text.substr(17, 2), s) || h > 23 || m > 59 || s > 60) {
    return std::nullopt;
  }
  long long us = 0;
  std::string_view rest = text.substr(19);
  // Only a fraction may follow the seconds; a zone offset or any other suffix makes the whole text
  // refused.
  if (!rest.empty() && rest[0] == '.') {
    std::string_view frac = rest.substr(1);
    if (frac.empty() || frac.size() > 6 || !all_digits(frac)) return std::nullopt;
    parse_int(frac, us);
    // Scales a fraction of fewer than six digits up to microseconds: ".25" reads as 25 and becomes
    // 250000.
    for (std::size_t n = frac.size(); n < 6; ++n) us *= 10;
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  // The reading is kept as local time, with no zone conversion.
  return Timestamp{local_days{*date}.time_since_epoch() + hours{h} + minutes{m} + seconds{s} + microseconds{us}};
}

// Pads the year to four digits and the month and day to two.
std::string format_date(Date d) {
  std::string out;
  append_padded(out, static_cast<int>(d.year()), 4);
  out += '-';
  append_padded(out, static_cast<unsigned>(d.month()), 2);
  out += '-';
  append_padded(out, static_cast<unsigned>(d.day()), 2);
  return out;
}

// Needs exactly ten characters in YYYY-MM-DD layout.
std::optional<Date> parse_date(std::string_view text) {
  using namespace std::chrono;
  int y = 0;
  unsigned mo = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !parse_int(text.substr(0, 4), y) ||
      !parse_int(text.substr(5, 2), mo) || !parse_int(text.substr(8, 2), d)) {
    return std::nullopt;
  }
  const Date date{year{y}, month{mo}, day{d}};
  // ok() refuses dates that do not exist, such as 2026-02-30.
  if (!date.ok()) return std::nullopt;
  return date;
}

void encode_value(const std::string& v, std::string& out) { out += v; }
void encode_value(std::string_view v, std::string& out) { out += v; }
void encode_value(const char* v, std::string& out) { out += v; }
void encode_value(std::int32_t v, std::string& out) {
  char buf[16];
  const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}
void encode_value(bool v, std::string& out) { out += v ? "true" : "false"; }
void encode_value(const Uuid& v, std::string& out) { out += v.str(); }
void encode_value(const Decimal& v, std::string& out) { out += v.str(); }
void encode_value(const Timestamp& v, std::string& out) { out += format_timestamp(v); }
void encode_value(const Date& v, std::string& out) { out += format_date(v); }
void encode_value(const Json& v, std::string& out) { out += json::dumps(v); }

// A string column accepts any text.
bool decode_value(std::string_view in, std::string& v) {
  v.assign(in);
  return true;
}
bool decode_value(std::string_view in, std::int32_t& v) { return parse_int(in, v); }
bool decode_value(std::string_view in, bool& v) {
  // Accepts PostgreSQL's text output "t"/"f" as well as the "true"/"false" that encode_value
  // writes; anything else, other letter cases included, is refused.
  if (in == "t" || in == "true") {
    v = true;
  } else if (in == "f" || in == "false") {
    v = false;
  } else {
    return false;
  }
  return true;
}
bool decode_value(std::string_view in, Uuid& v) {
  auto u = Uuid::parse(in);
  if (u) v = *u;
  return u.has_value();
}
bool decode_value(std::string_view in, Decimal& v) {
  auto d = Decimal::parse(in);
  if (d) v = std::move(*d);
  return d.has_value();
}
bool decode_value(std::string_view in, Timestamp& v) {
  auto t = parse_timestamp(in);
  if (t) v = *t;
  return t.has_value();
}
bool decode_value(std::string_view in, Date& v) {
  auto d = parse_date(in);
  if (d) v = *d;
  return d.has_value();
}
bool decode_value(std::string_view in, Json& v) {
  auto j = json::try_parse(in);
  if (j) v = std::move(*j);
  return j.has_value();
}

}  // namespace shared::db
