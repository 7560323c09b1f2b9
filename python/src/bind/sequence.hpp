// Fixed-length Python sequences of numbers (a white point, a range): any
// object that passes the sequence check (list, tuple, 1-D ndarray), with
// exactly N items, each converted by the float protocol.
//
// Errors: not a sequence, or an item that is not a number -> TypeError
// "argument '{}': ..." naming the parameter; another length -> ValueError
// "expected a sequence of length {} (got {})" (without the parameter name).
#pragma once

#include <array>
#include <cstddef>

#include "bind/args.hpp"

namespace py {

namespace detail {
void read_f64_sequence(PyObject* o, const char* param, double* out, std::size_t n);
}

template <std::size_t N>
std::array<double, N> to_f64_sequence(PyObject* o, const char* param) {
    std::array<double, N> out{};
    detail::read_f64_sequence(o, param, out.data(), N);
    return out;
}

}  // namespace py
