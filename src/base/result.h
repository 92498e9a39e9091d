#pragma once

// Errors are values: a fallible function returns Result<T>, whose error is the
// text (or stable code) that the caller passes up unchanged and reports once.

#include <expected>
#include <string>
#include <utility>

namespace tessaryn {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

// Result<void> reads better at call sites than std::expected<void, ...>{}.
inline constexpr auto ok() { return Result<void>{}; }

template <class E>
auto fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}
inline auto fail(const char* error) { return std::unexpected<std::string>(error); }

}  // namespace tessaryn

// TRY(expr): evaluates a Result; on error returns that error from the enclosing
// function (converted to its error type), otherwise yields the value.
#define TRY(...)                                                        \
  __extension__({                                                       \
    auto&& tessaryn_try_result_ = (__VA_ARGS__);                        \
    if (!tessaryn_try_result_.has_value()) [[unlikely]]                 \
      return ::std::unexpected(                                         \
          ::std::move(tessaryn_try_result_).error());                   \
    ::std::move(tessaryn_try_result_).value();                          \
  })
