// Small stand-alone helpers of the solver: the transparent-ambient sanitiser
// and the three-point derivative on a non-uniform grid.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/alloc.hpp"
#include "core/complex.hpp"

namespace qv::smatrix {

// Reflectance against an absorbing incidence medium is not an energy ratio:
// returns the ambient's index row with every imaginary part dropped and a
// warning text, or nothing when the row is already real (or empty).
std::optional<std::pair<qv::vec<Complex>, std::string>> sanitize_incident_index(std::span<const Complex> ambient);

// dy/dx on abscissae x (at least len(y) entries): one-sided first-order
// differences at both ends, the second-order three-point formula inside.
void grad_nonuniform(std::span<const double> y, std::span<const double> x, std::span<double> out);
qv::vec<double> grad_nonuniform(std::span<const double> y, std::span<const double> x);

}  // namespace qv::smatrix
