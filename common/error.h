// Errors as values: a text for people and the wrapped cause for code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvik {

struct Error {
    std::string text;                    // the whole message, prefixes included
    std::shared_ptr<const Error> cause;  // the error this one wraps, if any
};

inline Error makeError(std::string text) {
    return Error{std::move(text), nullptr};
}

// "prefix: cause", keeping the cause recoverable.
inline Error wrap(std::string_view prefix, Error cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.text.size());
    text.append(prefix).append(": ").append(cause.text);
    return Error{std::move(text), std::make_shared<const Error>(std::move(cause))};
}

// The innermost error of a chain.
inline const Error& rootCause(const Error& e) {
    const Error* cur = &e;
    while (cur->cause) cur = cur->cause.get();
    return *cur;
}

// Success, or the error that stopped the operation.
using Status = std::optional<Error>;

// An error U that a Result<T, E> takes in place of its E: E made from it, where E is not the
// plain Error (so that no stray string or value becomes an error).
template <class U, class T, class E>
concept ErrorConvertibleTo =
    !std::is_same_v<E, Error> && !std::is_same_v<std::remove_cvref_t<U>, E> &&
    !std::is_convertible_v<U, T> && std::is_constructible_v<E, U>;

// A value or an error. E is Error unless a module's failures carry more (the service API's
// carry the HTTP status); such an E is made from a plain Error where one is returned.
template <class T, class E = Error>
class Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E err) : v_(std::in_place_index<1>, std::move(err)) {}
    template <ErrorConvertibleTo<T, E> U>
    Result(U&& err) : v_(std::in_place_index<1>, E(std::forward<U>(err))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }

    const E& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, E> v_;
};

}  // namespace tarvik
