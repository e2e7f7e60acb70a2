// The field type of a not-null column without a default. It is filled in and read like a plain value,
// and it also knows whether anybody set it, so that a new record left without the value is refused at
// flush instead of being stored with the type's zero value. Setting the zero value counts as setting.
//
//   struct Message : Base { Required<std::string> text; Required<Sender> sender; ... };
//   auto m = std::make_shared<Message>();
//   m->sender = Sender::agent;          // set, although it is the enumeration's first member
//   m->text = "hello";
//   if (m->text == "hello") ...         // compares, joins, converts and prints as the value
//   std::size_t n = m->text->size();    // members through ->, the value itself with *
//   m->text.has_value();                // false while nobody set it
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

namespace shared::db {

template <class T>
class Required {
 public:
  using value_type = T;

  Required() = default;
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Required> && std::is_constructible_v<T, U &&>)
  Required(U&& value) : value_(std::forward<U>(value)), set_(true) {}

  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Required> && std::is_constructible_v<T, U &&>)
  Required& operator=(U&& value) {
    value_ = T(std::forward<U>(value));
    set_ = true;
    return *this;
  }

  bool has_value() const noexcept { return set_; }
  // The value; the type's zero value while nobody set it.
  const T& value() const noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  const T* operator->() const noexcept { return &value_; }
  operator const T&() const noexcept { return value_; }

  friend bool operator==(const Required& a, const Required& b) { return a.set_ == b.set_ && a.value_ == b.value_; }
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Required>) && requires(const T& t, const U& u) {
      { t == u } -> std::convertible_to<bool>;
    }
  friend bool operator==(const Required& a, const U& b) {
    return a.value_ == b;
  }

  // Texts join and numbers add as their values do ("url + \"/issues\"").
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Required>) && requires(const T& t, const U& u) { t + u; }
  friend auto operator+(const Required& a, const U& b) {
    return a.value_ + b;
  }
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Required>) && requires(const U& u, const T& t) { u + t; }
  friend auto operator+(const U& a, const Required& b) {
    return a + b.value_;
  }

  template <class Stream>
    requires requires(Stream& os, const T& t) { os << t; }
  friend Stream& operator<<(Stream& os, const Required& r) {
    os << r.value_;
    return os;
  }

 private:
  T value_{};
  bool set_ = false;
};

}  // namespace shared::db
