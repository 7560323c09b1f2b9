// The core's error value: a human-readable English text. Core operations return
// Result<T> (a value or an Error) and never raise Python errors; the binding
// layer turns an Error into ValueError carrying the text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/alloc.hpp"
#include "core/internal_error.hpp"

namespace qv {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    explicit Error(std::string_view msg) : message(msg) {}
    explicit Error(const char* msg) : message(msg) {}
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { check_ok(); return std::get<0>(v_); }
    const T& value() const& { check_ok(); return std::get<0>(v_); }
    T&& value() && { check_ok(); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& {
        if (ok()) throw InternalError("Result::error() on a value");
        return std::get<1>(v_);
    }
    Error&& error() && {
        if (ok()) throw InternalError("Result::error() on a value");
        return std::get<1>(std::move(v_));
    }

private:
    void check_ok() const {
        if (!ok()) throw InternalError("Result::value() on an error: " + std::get<1>(v_).message);
    }
    std::variant<T, Error> v_;
};

// Result of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error err) : err_(std::move(err)), failed_(true) {}
    static Status success() { return Status(); }

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const& { return err_; }
    Error&& error() && { return std::move(err_); }

private:
    Error err_;
    bool failed_ = false;
};

}  // namespace qv

// Propagate an error from an expression yielding Result<T> or Status.
#define QV_TRY(expr)                                              \
    do {                                                          \
        auto&& qv_try_r_ = (expr);                                \
        if (!qv_try_r_.ok()) return std::move(qv_try_r_).error(); \
    } while (0)

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)
// Bind the value of a Result<T> expression to `lhs`, or propagate its error.
#define QV_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_r_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
    auto tmp = (expr);                            \
    if (!tmp.ok()) return std::move(tmp).error(); \
    lhs = std::move(tmp).value()
