#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

// The one way a fallible operation reports: a `Status` (ok, or an error) or a
// `Result<T>` (a value, or an error). Success reads the same everywhere:
// `if (!status) { ... status.error().text() ... }`. Callers that branch on
// why something failed get an error type with a kind (`HttpError`,
// `ScriptError`, `ReplacementError`) as the second parameter.
namespace platform {

// Why an operation failed: one sentence for the log (never a secret), and the
// system's error number when one caused it, for the callers that tell those
// apart.
class Error {
public:
    explicit Error(std::string text, int errorNumber = 0)
        : text_(std::move(text)), errorNumber_(errorNumber) {}

    // "<context>: <the system's text for errorNumber>".
    static Error fromErrno(std::string_view context, int errorNumber) {
        return Error(std::string(context) + ": " +
                         std::error_code(errorNumber, std::generic_category()).message(),
                     errorNumber);
    }

    const std::string& text() const { return text_; }
    // 0 when no system error number caused it.
    int errorNumber() const { return errorNumber_; }

    // The same error with `context` and ": " in front of its text.
    Error within(std::string_view context) const {
        return Error(std::string(context) + ": " + text_, errorNumber_);
    }

private:
    std::string text_;
    int errorNumber_ = 0;
};

namespace detail {
[[noreturn]] inline void misusedResult(const char* what) {
    // Reading the value of a failure is a fault in the caller, not a
    // condition to handle: it ends at the operation's boundary.
    throw std::logic_error(what);
}
}  // namespace detail

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : storage_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return storage_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return check(), *std::get_if<0>(&storage_); }
    const T& value() const& { return check(), *std::get_if<0>(&storage_); }
    T&& value() && { return check(), std::move(*std::get_if<0>(&storage_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

    const E& error() const {
        if (ok()) {
            detail::misusedResult("error() of a result that succeeded");
        }
        return *std::get_if<1>(&storage_);
    }

    // Drops a failure that the caller deliberately does not act on.
    void ignore() const {}

private:
    void check() const {
        if (!ok()) {
            detail::misusedResult("value() of a result that failed");
        }
    }

    std::variant<T, E> storage_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    // Success.
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }

    const E& error() const {
        if (ok()) {
            detail::misusedResult("error() of a status that succeeded");
        }
        return *error_;
    }

    // Drops a failure that the caller deliberately does not act on.
    void ignore() const {}

private:
    std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace platform
