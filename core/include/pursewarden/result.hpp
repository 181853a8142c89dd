/*
 * Carries either a value of T or an error of E, so that functions report failure by return value
 * instead of by exception. fail() wraps an error in Failure, which converts into whichever Result
 * the enclosing function returns and always picks the error alternative. Every accessor asserts
 * the state it expects before it reads. PW_TRY and PW_TRY_ASSIGN test a Result and return early
 * with its error moved into a new Failure.
 */
#pragma once
// A value or an error, in the manner of std::expected (not yet in our C++ library).
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace pursewarden {

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : data_(std::in_place_index<0>) {}
  Result(const T& v) : data_(std::in_place_index<0>, v) {}
  Result(T&& v) : data_(std::in_place_index<0>, std::move(v)) {}
  // Builds T from anything T accepts. Result itself and plain T are left out so that copies and
  // moves still use the copy and move constructors and the two overloads above.
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& v) : data_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Result(Failure<G>&& f) : data_(std::in_place_index<1>, std::move(f.error)) {}
  template <class G>
  Result(const Failure<G>& f) : data_(std::in_place_index<1>, f.error) {}

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(data_); }
  const T& value() const& { assert(has_value()); return std::get<0>(data_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(data_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(data_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(data_)); }

 private:
  // Index 0 holds the value and index 1 the error. Constructors choose by index, so this works
  // even when T and E are the same type.
  std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Failure<G>&& f) : error_(std::move(f.error)), failed_(true) {}
  template <class G>
  Result(const Failure<G>& f) : error_(f.error), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  // The error is value-initialised while none is held, so E must be default-constructible.
  E error_{};
  bool failed_ = false;
};

}  // namespace pursewarden

// Returns the error of a failed expression from the enclosing function.
#define PW_TRY(expr)                                                   \
  do {                                                                 \
    auto&& pw_try_result_ = (expr);                                    \
    if (!pw_try_result_) return ::pursewarden::fail(std::move(pw_try_result_).error()); \
  } while (0)

#define PW_CONCAT_INNER(a, b) a##b
#define PW_CONCAT(a, b) PW_CONCAT_INNER(a, b)
// Assigns the value of a successful expression, or returns its error.
#define PW_TRY_ASSIGN(lhs, expr) PW_TRY_ASSIGN_IMPL(PW_CONCAT(pw_try_tmp_, __LINE__), lhs, expr)
// These are three plain statements with no block around them, so lhs may declare a variable that
// stays in scope, as in PW_TRY_ASSIGN(Fd dir, ...).
#define PW_TRY_ASSIGN_IMPL(tmp, lhs, expr)                            \
  auto tmp = (expr);                                                   \
  if (!tmp) return ::pursewarden::fail(std::move(tmp).error());        \
  lhs = std::move(tmp).value()
