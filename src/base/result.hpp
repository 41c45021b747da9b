// The one way a call reports failure: a value, or an Error with its text and, where a caller
// branches on it, its kind. A small stand-in for std::expected, which the toolchain's C++20
// library does not have.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vantel {

enum class ErrorKind {
    Failed,         // anything a caller only reports or passes on
    LibraryMissing, // a library loaded at run time is not installed
};

struct Error {
    ErrorKind kind = ErrorKind::Failed;
    std::string text;
};

inline Error failure(std::string text, ErrorKind kind = ErrorKind::Failed) {
    return Error{kind, std::move(text)};
}

template <typename T> class [[nodiscard]] Result {
  public:
    template <typename U = T>
    requires std::constructible_from<T, U&&> &&
        (!std::same_as<std::decay_t<U>, Error>)Result(U&& value)
        : value_(std::forward<U>(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return *std::move(value_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return error_; }

  private:
    std::optional<T> value_; // empty on failure
    Error error_;
};

template <> class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

  private:
    std::optional<Error> error_;
};

} // namespace vantel
