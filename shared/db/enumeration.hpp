// String enumerations: C++ enum classes whose members carry their own names as text values.
//
//   QUORVEL_DB_ENUM(Colour, red, green, blue)        // stored as the PostgreSQL type "colour"
//   shared::db::to_string(Colour::green)   == "green"
//   shared::db::Colour::green == std::string_view("green")   // a member compares equal to its text
//   shared::db::enum_from_string<Colour>("blue")              // std::optional<Colour>
//
// A member whose name is a C++ keyword takes a trailing underscore (`new_`); its text has none ("new").
// The database type is named after the enumeration in lower case, with the labels in member order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace shared::db {

// What the schema needs of an enumeration at run time.
struct EnumInfo {
  std::string name;       // "ProjectSource"
  std::string type_name;  // "projectsource"
  std::vector<std::string> labels;
};

// Found by argument-dependent lookup of the two functions that QUORVEL_DB_ENUM declares beside
// the enumeration, so an enumeration may live in any namespace.
template <class E>
struct EnumTraits {
  static constexpr std::string_view name = quorvel_enum_name(E{});
  static constexpr auto labels = quorvel_enum_labels(E{});
};

namespace detail {

constexpr std::size_t count_labels(std::string_view list) {
  std::size_t n = 1;
  for (char c : list)
    if (c == ',') ++n;
  return n;
}

template <std::size_t N>
constexpr std::array<std::string_view, N> split_labels(std::string_view list) {
  std::array<std::string_view, N> out{};
  std::size_t i = 0;
  while (i < N) {
    while (!list.empty() && (list.front() == ' ' || list.front() == ',')) list.remove_prefix(1);
    std::size_t end = 0;
    while (end < list.size() && list[end] != ',' && list[end] != ' ') ++end;
    std::string_view name = list.substr(0, end);
    if (!name.empty() && name.back() == '_') name.remove_suffix(1);
    out[i++] = name;
    list.remove_prefix(end);
  }
  return out;
}

EnumInfo make_enum_info(std::string_view name, const std::string_view* labels, std::size_t count);

}  // namespace detail

template <class E>
concept StringEnum = std::is_enum_v<E> && requires(E e) { quorvel_enum_labels(e); };

template <StringEnum E>
constexpr std::string_view to_string(E value) {
  // A value cast from an integer outside the members has no text; the database refuses the empty label.
  const auto i = static_cast<std::size_t>(value);
  return i < EnumTraits<E>::labels.size() ? EnumTraits<E>::labels[i] : std::string_view{};
}

template <StringEnum E>
constexpr std::optional<E> enum_from_string(std::string_view text) {
  const auto& labels = EnumTraits<E>::labels;
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <StringEnum E>
const EnumInfo& enum_info() {
  static const EnumInfo info = detail::make_enum_info(EnumTraits<E>::name, EnumTraits<E>::labels.data(),
                                                      EnumTraits<E>::labels.size());
  return info;
}

template <StringEnum E>
constexpr bool operator==(E value, std::string_view text) {
  return to_string(value) == text;
}

template <StringEnum E>
void encode_value(E value, std::string& out) {
  out += to_string(value);
}

template <StringEnum E>
bool decode_value(std::string_view in, E& value) {
  auto parsed = enum_from_string<E>(in);
  if (parsed) value = *parsed;
  return parsed.has_value();
}

}  // namespace shared::db

// Declares `enum class Name { members... }` in the current namespace with its names as text.
#define QUORVEL_DB_ENUM(Name, ...)                                                                      \
  enum class Name { __VA_ARGS__ };                                                                      \
  constexpr std::string_view quorvel_enum_name(Name) { return #Name; }                                  \
  constexpr auto quorvel_enum_labels(Name) {                                                            \
    return ::shared::db::detail::split_labels<::shared::db::detail::count_labels(#__VA_ARGS__)>(#__VA_ARGS__); \
  }
