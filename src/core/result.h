// Result<T, E>: the value of a fallible call, or the error that stopped it.
// Every call that can fail returns one of these instead of throwing across a
// module boundary; the caller adds its own prefix to the error text.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvane {

template <class E>
struct Err {
  E error;
};

// Builds the error side of any Result whose error type can hold `e`.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Unit {};

template <class E = std::string>
using Status = Result<Unit, E>;

}  // namespace morvane
