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

// MORVANE_TRY(expr): evaluates `expr`, a Result (or Status), and when it holds
// an error returns that error from the calling function, whose Result must be
// able to hold it. `expr` may name a Result that the caller keeps using.
#define MORVANE_TRY(expr)                                                        \
  do {                                                                           \
    auto&& morvane_try_result_ = (expr);                                         \
    if (!morvane_try_result_) return ::morvane::err(std::move(morvane_try_result_.error())); \
  } while (false)

// MORVANE_ASSIGN_OR_RETURN(lhs, expr): evaluates `expr`, a Result; returns its
// error from the calling function, or else moves its value into `lhs`, which
// may declare a variable ("auto conn"). Expands to several statements: use it
// where a declaration may stand, never as the body of an unbraced if.
#define MORVANE_ASSIGN_OR_RETURN(lhs, ...) \
  MORVANE_ASSIGN_OR_RETURN_IMPL_(MORVANE_RESULT_CONCAT_(morvane_result_, __LINE__), lhs, __VA_ARGS__)

#define MORVANE_RESULT_CONCAT_INNER_(a, b) a##b
#define MORVANE_RESULT_CONCAT_(a, b) MORVANE_RESULT_CONCAT_INNER_(a, b)
#define MORVANE_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...)         \
  auto tmp = (__VA_ARGS__);                                  \
  if (!tmp) return ::morvane::err(std::move(tmp.error()));   \
  lhs = std::move(tmp).value()
