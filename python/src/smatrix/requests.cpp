// `_smatrix` request masks: the helpers that build common solver masks, the
// needle request constants, and the energy-conservation check of a result.
#include <string>

#include "smatrix/smatrix_bind.hpp"
#include "smatrix/needle_request.hpp"
#include "smatrix/solver.hpp"

namespace quorvel_bind::smatrix {
namespace {

// Builds the 64-bit request masks that callers pass to the solver, and checks energy conservation
// on four result arrays. Each entry binds its Python arguments against a fixed signature and
// returns its mask as a Python int. The helpers only OR bit groups together: rt uses bits 0 to 5,
// ellipsometry reuses those and adds bits 9 to 14, absorption uses 6 to 8, the Stokes groups 17 to
// 24, amplitudes 29 to 32 and dispersion 37 to 40. energy_conservation checks that four arrays
// share one 1-D or 2-D shape, flattens them for the core check and reshapes the result like rs.
py::Ref mask(std::uint64_t m) { return py::from_u64(m); }

// This text is both the spec the arguments are bound against and the text signature registered
// with the method, so renaming a parameter here changes both.
constexpr char kRtRequestSignature[] = "solver_rt_request(pol)";

py::Ref rt_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The signature is a function-local static, so it is parsed on the first call and reused by
    // every later call.
    static const py::Signature sig(kRtRequestSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    std::string pol = py::to_string(a[0], "pol");
    // Matching is exact, so "S", "P" or an empty string fall through to the ValueError below.
    if (pol == "s") return mask(0x35);  // Rs, Ts, R_avg, T_avg
    if (pol == "p") return mask(0x3A);  // Rp, Tp, R_avg, T_avg
    // The unpolarised mask is the union of the other two: 0x35 | 0x3A = 0x3F.
    if (pol == "u") return mask(0x3F);  // bits 0 to 5
    py::raise_value_error("pol must be 's', 'p', or 'u'");
}

constexpr char kEllipsometryRequestSignature[] = "solver_ellipsometry_request(transmission)";

py::Ref ellipsometry_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kEllipsometryRequestSignature);
    // The reflection-only mask is a subset of the full one (0x2A13 & 0x7E3F = 0x2A13), so
    // transmission=True only adds bits 2, 3, 5, 10, 12 and 14.
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // Reflection: Rs, Rp, R_avg, Psi_R, Delta_R, DOP_R; with transmission
    // also the T intensities and their Psi, Delta and DOP.
    return mask(py::to_bool(a[0], "transmission") ? 0x7E3F : 0x2A13);
}

constexpr char kAbsorptionRequestSignature[] = "solver_absorption_request()";

py::Ref absorption_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kAbsorptionRequestSignature);
    // Even with no parameters the call still goes through the binder, so arguments are checked
    // against the empty signature.
    py::bind<0>(sig, args, nargs, kwnames);
    // 0x1C0 sets bits 6, 7 and 8.
    return mask(0x1C0);  // A_s, A_p, A_avg
}

constexpr char kAmplitudesRequestSignature[] = "solver_amplitudes_request()";

py::Ref amplitudes_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kAmplitudesRequestSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    return mask(0x1E0000000ULL);  // rs_c, rp_c, ts_c, tp_c
}

constexpr char kStokesRequestSignature[] = "solver_stokes_request(reflection, transmission)";

py::Ref stokes_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStokesRequestSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    bool r = py::to_bool(a[0], "reflection");
    bool t = py::to_bool(a[1], "transmission");
    // Selecting neither direction raises instead of returning an empty mask. The two groups are
    // disjoint, so selecting both gives 0x1E0000 | 0x1E00000 = 0x1FE0000, which is bits 17 to 24.
    if (!r && !t) py::raise_value_error("select reflection and/or transmission");
    return mask((r ? 0x1E0000ULL : 0) | (t ? 0x1E00000ULL : 0));
}

constexpr char kDispersionRequestSignature[] = "solver_dispersion_request(reflection, transmission, s_pol, p_pol)";

py::Ref dispersion_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kDispersionRequestSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    bool r = py::to_bool(a[0], "reflection");
    bool t = py::to_bool(a[1], "transmission");
    bool s = py::to_bool(a[2], "s_pol");
    bool p = py::to_bool(a[3], "p_pol");
    // A channel is set only when both its direction and its polarisation are selected. For
    // example, reflection and p_pol alone set only bit 38. The shifts start from 1ULL because bits
    // 37 to 40 lie past a 32-bit int.
    std::uint64_t m = 0;
    if (r && s) m |= 1ULL << 37;  // R_s
    if (r && p) m |= 1ULL << 38;  // R_p
    if (t && s) m |= 1ULL << 39;  // T_s
    if (t && p) m |= 1ULL << 40;  // T_p
    // Choosing a direction without any polarisation, or a polarisation without any direction, also
    // leaves m at 0 and raises.
    if (m == 0) py::raise_value_error("select at least one channel for dispersion");
    return mask(m);
}

// Formats the extents as a bracketed list for error messages: a (3, 4) array gives "[3, 4]" and a
// 0-D array gives "[]".
std::string shape_text(const py::ArrayView<double>& a) {
    std::string out = "[";
    for (int i = 0; i < a.ndim(); ++i) {
        if (i) out += ", ";
        out += std::to_string(a.dim(i));
    }
    return out + "]";
}

// True only when the rank and every extent agree, so (3,) and (3, 1) count as different.
bool same_shape(const py::ArrayView<double>& a, const py::ArrayView<double>& b) {
    if (a.ndim() != b.ndim()) return false;
    for (int i = 0; i < a.ndim(); ++i)
        if (a.dim(i) != b.dim(i)) return false;
    return true;
}

// The values in row-major index order, for C- and Fortran-ordered inputs alike.
qv::vec<double> logical_values(const py::ArrayView<double>& a) {
    // Any rank other than 1 goes to copy_2d, so callers must accept only rank 1 or 2 first, as
    // energy_conservation does.
    if (a.ndim() == 1) return py::copy_1d(a, py::NonContiguous::TypeError);
    // Only the flat values are kept; the caller rebuilds the shape from the input view.
    return std::move(py::copy_2d(a, py::NonContiguous::TypeError).values);
}

constexpr char kEnergyConservationSignature[] = "solver_energy_conservation(rs, rp, ts, tp)";

py::Ref energy_conservation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kEnergyConservationSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    const char* names[4] = {"rs", "rp", "ts", "tp"};
    py::ArrayView<double> arr[4];
    // Each input is read as a float64 array of any rank. The rank is checked afterwards, on rs
    // only, and the other three are held to rs's shape.
    for (int i = 0; i < 4; ++i) arr[i] = py::to_array<double>(a[i], names[i], py::kAnyDims);
    if (arr[0].ndim() != 1 && arr[0].ndim() != 2)
        py::raise_value_error("energy_conservation: expected 1-D (n,) or 2-D (n_angles, n_wavs) arrays, got rs "
                              "with shape " + shape_text(arr[0]));
    // Shapes are compared with rs in the order rp, ts, tp, and the first mismatch is reported. For
    // example, rs (2, 3) with tp (3, 2) gives "got tp [3, 2]".
    for (int i = 1; i < 4; ++i)
        if (!same_shape(arr[0], arr[i]))
            py::raise_value_error("energy_conservation: array shapes must match rs " + shape_text(arr[0]) + ", got " +
                                  names[i] + " " + shape_text(arr[i]));
    qv::vec<double> v[4];
    for (int i = 0; i < 4; ++i) v[i] = logical_values(arr[i]);
    // The core receives only flat row-major vectors. unwrap turns a core error into a Python
    // exception.
    qv::vec<double> d = py::unwrap(qv::smatrix::energy_conservation(v[0], v[1], v[2], v[3]));
    std::span<const double> values(d);
    // The flat result is given the shape of rs, which after the checks above is the shape of every
    // input.
    if (arr[0].ndim() == 1) return py::array_from(values, {arr[0].dim(0)});
    return py::array_from(values, {arr[0].dim(0), arr[0].dim(1)});
}

// Registrar for the constants slot: it adds each entry of the core needle table to the module as a
// Python int under its core name.
void add_needle_constants(PyObject* module) {
    // The needle request bits, in registration order.
    for (const auto& c : qv::smatrix::kNeedleConstants) py::add_constant(module, c.name, py::from_u64(c.value));
}

// This static initialiser runs before the module is built. The && chain short-circuits, so once a
// registration returns false, the later ones are not attempted.
const bool registered =
    add_function(kSlotRtRequest,
                 py::method_def("solver_rt_request", py::entry<rt_request>, kRtRequestSignature, nullptr)) &&
    add_function(kSlotEllipsometryRequest,
                 py::method_def("solver_ellipsometry_request", py::entry<ellipsometry_request>,
                                kEllipsometryRequestSignature, nullptr)) &&
    add_function(kSlotAbsorptionRequest,
                 py::method_def("solver_absorption_request", py::entry<absorption_request>,
                                kAbsorptionRequestSignature, nullptr)) &&
    add_function(kSlotAmplitudesRequest,
                 py::method_def("solver_amplitudes_request", py::entry<amplitudes_request>,
                                kAmplitudesRequestSignature, nullptr)) &&
    add_function(kSlotStokesRequest,
                 py::method_def("solver_stokes_request", py::entry<stokes_request>,
                                kStokesRequestSignature, nullptr)) &&
    add_function(kSlotDispersionRequest,
                 py::method_def("solver_dispersion_request", py::entry<dispersion_request>,
                                kDispersionRequestSignature, nullptr)) &&
    add_function(kSlotEnergyConservation,
                 py::method_def("solver_energy_conservation", py::entry<energy_conservation>,
                                kEnergyConservationSignature, nullptr)) &&
    add_registrar(kSlotNeedleConstants, add_needle_constants);

}  // namespace
}  // namespace quorvel_bind::smatrix
