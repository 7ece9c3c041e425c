#pragma once
// Errors are values: a Result holds the value or the module's error, whose text() is what the
// user sees. Nothing here throws across a command boundary.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelorn {

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}
inline Failure<std::string> fail(const char* text) { return {std::string(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class F>
    requires std::is_constructible_v<E, F&&>
  Result(Failure<F> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // By value: `for (auto& x : make().value())` must not read a destroyed temporary.
  T value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F>
    requires std::is_constructible_v<E, F&&>
  Result(Failure<F> f) : error_(std::move(f.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

// The text an error shows the user: module errors carry text(), plain texts are themselves.
inline const std::string& error_text(const std::string& e) { return e; }
template <class E>
  requires requires(const E& e) { { e.text() } -> std::convertible_to<std::string>; }
std::string error_text(const E& e) {
  return e.text();
}

}  // namespace pelorn

// Returns the failure of `expr` from the enclosing function; otherwise evaluates to nothing.
#define PELORN_TRY(expr)                                   \
  do {                                                     \
    auto&& pelorn_try_result_ = (expr);                    \
    if (!pelorn_try_result_.ok())                          \
      return ::pelorn::fail(std::move(pelorn_try_result_).error()); \
  } while (0)

#define PELORN_CONCAT_(a, b) a##b
#define PELORN_CONCAT(a, b) PELORN_CONCAT_(a, b)
// Binds the value of `expr` to the declaration `decl` (e.g. `auto rows`), or returns its failure.
#define PELORN_TRY_ASSIGN(decl, expr) PELORN_TRY_ASSIGN_IMPL_(PELORN_CONCAT(pelorn_try_, __LINE__), decl, expr)
#define PELORN_TRY_ASSIGN_IMPL_(tmp, decl, expr)           \
  auto tmp = (expr);                                       \
  if (!tmp.ok()) return ::pelorn::fail(std::move(tmp).error()); \
  decl = std::move(tmp).value()
