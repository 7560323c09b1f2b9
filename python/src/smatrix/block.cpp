// `_smatrix` block algebra for single values: the roughness factor, the three
// Redheffer joins (intensities, s-p cross terms, field amplitudes) and the
// coherent-block S-matrix of one polarisation on caller-given arrays.
#include <cmath>

#include "core/internal_error.hpp"
#include "smatrix/smatrix_bind.hpp"

#include "bind/containers.hpp"
#include "smatrix/cascade.hpp"
#include "smatrix/coherent_block.hpp"

namespace quorvel_bind::smatrix {
namespace {

using qv::Complex;

using py::complex_arg;
using py::tuple_of;

// Shorthand for py::from_complex, used for every complex entry of the result tuples in this file.
py::Ref from(Complex z) { return py::from_complex(z); }

// The same text is parsed into the py::Signature that binds the arguments and is passed again to
// the method definition at the end of the file, so parameter names and their order live in one
// place.
constexpr char kWFunctionSignature[] = "w_function(q, rough_type)";

// Binds exactly two arguments, converts q to a complex and rough_type to a 32-bit integer, each
// conversion naming its parameter on failure, and returns the kernel's roughness factor as a
// Python complex.
py::Ref w_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kWFunctionSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    Complex q = complex_arg(a[0], "q");
    std::int32_t code = py::to_i32(a[1], "rough_type");
    return from(qv::smatrix::roughness_w(q, code));
}

constexpr char kRedhefferProductRealSignature[] = "redheffer_product_real(ra_rf, ra_tb, ra_tf, ra_rb, rb_rf, rb_tb, rb_tf, rb_rb)";

py::Ref redheffer_product_real(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kRedhefferProductRealSignature);
    auto a = py::bind<8>(sig, args, nargs, kwnames);
    double v[8];
    // sig.param(i) is the i-th name of the signature, so a bad argument is reported under its own
    // name, for example ra_tb for index 1.
    for (std::size_t i = 0; i < 8; ++i) v[i] = py::to_f64(a[i], sig.param(i));
    const double ra_rf = v[0], ra_tb = v[1], ra_tf = v[2], ra_rb = v[3];
    const double rb_rf = v[4], rb_tb = v[5], rb_tf = v[6], rb_rb = v[7];
    // Multiple incoherent reflections between the two blocks sum to
    // 1/(1 - ra_rb rb_rf); a sum that does not converge passes no light.
    double x = ra_rb * rb_rf;
    // Worked example: ra_rb = 0.5 and rb_rf = 0.4 give x = 0.2 and e = 1.25; when |1 - x| falls
    // below kCascadeGuard, e is 0, so tb and tf become 0 and rf, rb reduce to ra_rf and rb_rb.
    double e = std::fabs(1.0 - x) < qv::smatrix::kCascadeGuard ? 0.0 : 1.0 / (1.0 - x);
    // Block a's own reflection plus light that crosses a, reflects off b and crosses a back,
    // scaled by e; with ra_rf = 0.5, ra_tb = ra_tf = 0.5 and the numbers above, rf = 0.5 + 0.4 *
    // 0.25 * 1.25 = 0.625.
    double rf = ra_rf + rb_rf * ra_tb * ra_tf * e;
    double tb = ra_tb * rb_tb * e;
    double tf = ra_tf * rb_tf * e;
    double rb = rb_rb + rb_tb * ra_rb * rb_tf * e;
    // The result keeps the input order of each block: rf, tb, tf, rb.
    return tuple_of({py::from_f64(rf), py::from_f64(tb), py::from_f64(tf), py::from_f64(rb)});
}

constexpr char kRedhefferProductCrossSignature[] = "redheffer_product_cross(a_cf, a_db, a_df, a_cb, b_cf, b_db, b_df, b_cb)";

py::Ref redheffer_product_cross(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kRedhefferProductCrossSignature);
    auto a = py::bind<8>(sig, args, nargs, kwnames);
    Complex v[8];
    for (std::size_t i = 0; i < 8; ++i) v[i] = complex_arg(a[i], sig.param(i));
    // joined starts as block a and join_cross updates it in place with block b, so its four fields
    // hold the joined terms afterwards.
    qv::smatrix::CrossTerms joined{v[0], v[1], v[2], v[3]};
    qv::smatrix::join_cross(joined, qv::smatrix::CrossTerms{v[4], v[5], v[6], v[7]});
    return tuple_of({from(joined.rf), from(joined.tb), from(joined.tf), from(joined.rb)});
}

constexpr char kRedhefferProductComplexFieldSignature[] =
    "redheffer_product_complex_field(r_a_front, t_a_back, t_a_fwd, r_a_back, r_b_front, t_b_back, "
    "t_b_fwd, r_b_back)";

py::Ref redheffer_product_complex_field(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kRedhefferProductComplexFieldSignature);
    auto a = py::bind<8>(sig, args, nargs, kwnames);
    Complex v[8];
    for (std::size_t i = 0; i < 8; ++i) v[i] = complex_arg(a[i], sig.param(i));
    // Each block is braced in the order r_front, t_back, t_fwd, r_back, matching the parameters,
    // and the joined Section is returned in that same order.
    qv::smatrix::Section s = qv::smatrix::star({v[0], v[1], v[2], v[3]}, {v[4], v[5], v[6], v[7]});
    return tuple_of({from(s.r_front), from(s.t_back), from(s.t_fwd), from(s.r_back)});
}

// A signed index from Python as the kernel's unsigned index: a negative value
// becomes the unsigned number with the same bits, which no array reaches.
std::size_t as_index(std::int32_t i) { return static_cast<std::size_t>(static_cast<std::int64_t>(i)); }

constexpr char kSolveCoherentBlockFieldsSignature[] =
    "solve_coherent_block_fields(start_idx, end_idx, n_stack, d_stack, rough_vals, rough_types, lam, "
    "nsin_fi, pol)";

// Converts the nine arguments, precomputes the inverse index of every layer and hands the whole
// stack to the polarisation-specific solver; the result is an eight-tuple of four complex
// amplitudes followed by the four matching real intensities.
py::Ref solve_coherent_block_fields(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kSolveCoherentBlockFieldsSignature);
    auto a = py::bind<9>(sig, args, nargs, kwnames);
    std::int32_t start_idx = py::to_i32(a[0], "start_idx");
    std::int32_t end_idx = py::to_i32(a[1], "end_idx");
    auto n_stack = py::to_array<Complex>(a[2], "n_stack", 1);
    auto d_stack = py::to_array<double>(a[3], "d_stack", 1);
    auto rough_vals = py::to_array<double>(a[4], "rough_vals", 1);
    auto rough_types = py::to_array<std::int32_t>(a[5], "rough_types", 1);
    double lam = py::to_f64(a[6], "lam");
    Complex nsin_fi = complex_arg(a[7], "nsin_fi");
    const qv::Polarisation pol = qv::polarisation_of(py::to_i32(a[8], "pol"));
    auto n = contiguous(n_stack);
    auto d = contiguous(d_stack);
    auto rv = contiguous(rough_vals);
    auto rt = contiguous(rough_types);

    // One inverse index per entry of n, so n_inv has the same length and the solver can read both
    // side by side by layer index.
    qv::vec<Complex> n_inv(n.size());
    for (std::size_t k = 0; k < n.size(); ++k) n_inv[k] = qv::inverse_index(n[k]);
    std::size_t start = as_index(start_idx);
    // A negative end never closes the block: every layer after the front
    // medium is a film until an index runs past one of the arrays.
    std::size_t end = end_idx < 0 ? SIZE_MAX : static_cast<std::size_t>(end_idx);
    // BlockStack takes n and n_inv side by side, then the thicknesses and the roughness values
    // before their type codes.
    qv::smatrix::BlockStack stack{n, n_inv, d, rv, rt};
    // pol, converted by polarisation_of above, selects the solver variant; start and end bound the
    // coherent block within the stack.
    auto out = qv::smatrix::solve_pol_specialized(pol, start, end, stack, lam, nsin_fi);
    return tuple_of({from(out.r_front), from(out.t_back), from(out.t_fwd), from(out.r_back),
                     py::from_f64(out.R_front), py::from_f64(out.T_back), py::from_f64(out.T_fwd),
                     py::from_f64(out.R_back)});
}

// Each add_function call pairs a slot constant with a method definition without a docstring; &&
// stops at the first call that returns false, so the later functions stay unregistered in that
// case.
const bool registered =
    add_function(kSlotWFunction, py::method_def("w_function", py::entry<w_function>, kWFunctionSignature,
                                                nullptr)) &&
    add_function(kSlotRedhefferComplexField,
                 py::method_def("redheffer_product_complex_field", py::entry<redheffer_product_complex_field>,
                                kRedhefferProductComplexFieldSignature,
                                nullptr)) &&
    add_function(kSlotRedhefferReal,
                 py::method_def("redheffer_product_real", py::entry<redheffer_product_real>,
                                kRedhefferProductRealSignature,
                                nullptr)) &&
    add_function(kSlotRedhefferCross,
                 py::method_def("redheffer_product_cross", py::entry<redheffer_product_cross>,
                                kRedhefferProductCrossSignature,
                                nullptr)) &&
    add_function(kSlotSolveCoherentBlockFields,
                 py::method_def("solve_coherent_block_fields", py::entry<solve_coherent_block_fields>,
                                kSolveCoherentBlockFieldsSignature,
                                nullptr));

}  // namespace
}  // namespace quorvel_bind::smatrix
