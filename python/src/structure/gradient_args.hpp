// Readers of the gradient, gradient-mode, mixing-rule and inhomogeneity-mode
// arguments that Python code passes as plain values:
//   gradient  {"material_a": str, "material_b": str, "ema": <ema>, "mode": <mode>, "sublayers"?: int}
//   mode      {"FixedSpan": {"f_start", "f_end"}} or {"RateCapped": {"rate", "f_start"?, ...}}
//   ema       "Bruggeman" | ... | {"Bruggeman": {"max_iter"?, "tol"?}} | {"MoriTanaka": {"l"?}} | {"PowerLaw": {"alpha"?}}
//   inh_mode  None | "fixed" | {"RateCapped": {"rate", "ref_thickness"?, "cap"?}}
// Parameters are floats, except the Bruggeman max_iter: an integer count (an
// int, or a float holding a whole number) up to 2^64 - 1. ValueErrors carry
// the texts below; a TypeError of a conversion names the argument (`param`).
// Every dict is held while its values convert (a conversion may clear it).
#pragma once

#include <optional>

#include "bind/py.hpp"
#include "structure/gradient.hpp"

namespace quorvel_bind {

qv::structure::MixRule read_ema(PyObject* value, const char* param);
qv::structure::GradientMode read_grad_mode(PyObject* value, const char* param);
std::optional<qv::structure::GradientSpec> read_gradient(PyObject* value, const char* param);
qv::structure::InhMode read_inh_mode(PyObject* value, const char* param);

}  // namespace quorvel_bind
