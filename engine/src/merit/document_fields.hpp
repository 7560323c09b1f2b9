// Field readers shared by the records of the target-set document.
#pragma once

#include <optional>
#include <utility>

#include "core/alloc.hpp"
#include "core/json/input.hpp"

namespace qv::synthesis::detail {

template <class T>
Status assign(Result<T>&& r, T& out) {
    if (!r.ok()) return std::move(r).error();
    out = std::move(r).value();
    return Status::success();
}

// An array of numbers.
inline Status read_numbers(json::Input& in, qv::vec<double>& out) {
    out.clear();
    return in.list([&](json::Input& e) -> Status {
        QV_ASSIGN_OR_RETURN(const double d, e.f64());
        out.push_back(d);
        return Status::success();
    });
}

// A number, or null for none.
inline Status read_optional_f64(json::Input& in, std::optional<double>& out) {
    QV_ASSIGN_OR_RETURN(const bool is_null, in.null());
    if (is_null) {
        out.reset();
        return Status::success();
    }
    QV_ASSIGN_OR_RETURN(const double d, in.f64());
    out = d;
    return Status::success();
}

}  // namespace qv::synthesis::detail
