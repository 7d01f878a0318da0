/*
 * Lets a function return either its value or an Error, and lets callers pass failures up with one
 * macro call. Callers test ok() before taking value() or error(), since each accessor checks that
 * its side is the one held. The macros evaluate their expression once, keep the Result in a local,
 * and on failure return its Error, which converts implicitly to the Result type of the enclosing
 * function.
 */
#pragma once

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/check.h"
#include "base/error.h"

namespace tidewell {

// A value of type T or an Error. Result<void> carries only success or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // Accepts whatever T can be built from, explicit constructors included, so a function returning
  // Result<std::string> can return a string literal in one conversion. Result, Error and T itself
  // are excluded so that they keep going to the copy, move and plain constructors.
  template <class U,
            class = std::enable_if_t<
                std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    TIDEWELL_CHECK(ok(), "value() of an error Result");
    return std::get<0>(v_);
  }
  const T& value() const& {
    TIDEWELL_CHECK(ok(), "value() of an error Result");
    return std::get<0>(v_);
  }
  // Moves the value out of an expiring Result. ok() stays true afterwards, because the variant
  // still holds its moved-from T.
  T&& value() && {
    TIDEWELL_CHECK(ok(), "value() of an error Result");
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& {
    TIDEWELL_CHECK(!ok(), "error() of a successful Result");
    return std::get<1>(v_);
  }
  Error&& error() && {
    TIDEWELL_CHECK(!ok(), "error() of a successful Result");
    return std::get<1>(std::move(v_));
  }

  // Copies the held value, so T must be copyable; the fallback is built by the caller even when it
  // is not needed.
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  // Index 0 is success and index 1 failure; ok() and the constructors rely on this order.
  std::variant<T, Error> v_;
};

// A variant cannot hold void, so success is the absence of an error, and a default-constructed
// Result<void> is a success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    TIDEWELL_CHECK(!ok(), "error() of a successful Result");
    return *err_;
  }
  Error&& error() && {
    TIDEWELL_CHECK(!ok(), "error() of a successful Result");
    return std::move(*err_);
  }

 private:
  std::optional<Error> err_;
};

namespace internal {
inline Error errorOf(const Error& e) { return e; }
template <class T>
Error errorOf(const Result<T>& r) {
  return r.error();
}
}  // namespace internal

}  // namespace tidewell

// Operands of ## are not macro-expanded, so the extra level is needed to turn __LINE__ into its
// number first, giving names like tidewell_result_42. Two uses in one scope therefore must be on
// different lines.
#define TIDEWELL_CONCAT_INNER(a, b) a##b
#define TIDEWELL_CONCAT(a, b) TIDEWELL_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define TIDEWELL_TRY(expr)                                                        \
  do {                                                                            \
    auto&& tidewell_try_result = (expr);                                          \
    if (!tidewell_try_result.ok()) return std::move(tidewell_try_result).error(); \
  } while (false)

// Like TIDEWELL_TRY, wrapping the error with a formatted context: "context: cause".
#define TIDEWELL_TRY_WRAP(expr, ...)                                     \
  do {                                                                   \
    auto&& tidewell_try_result = (expr);                                 \
    if (!tidewell_try_result.ok())                                       \
      return tidewell_try_result.error().Wrap(fmt::format(__VA_ARGS__)); \
  } while (false)

// tmp is a name and decl a declaration: neither can stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TIDEWELL_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                                    \
  if (!tmp.ok()) return std::move(tmp).error();         \
  decl = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)

// `TIDEWELL_ASSIGN_OR_RETURN(std::string text, readFile(path));`
#define TIDEWELL_ASSIGN_OR_RETURN(decl, expr) \
  TIDEWELL_ASSIGN_OR_RETURN_IMPL(TIDEWELL_CONCAT(tidewell_result_, __LINE__), decl, expr)
