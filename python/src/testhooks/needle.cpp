// Test hooks for the needle kernels that have no public face of their own:
// the stack fields of one block, the slopes (fast form and star_dual
// composition) and the multi-block host location.
#include "smatrix/smatrix_bind.hpp"
#include "smatrix/needle_multiblock.hpp"
#include "smatrix/needle_operator.hpp"
#include "smatrix/stack_fields.hpp"
#include "testhooks/hooks.hpp"

namespace {

using qv::Complex;
using qv::smatrix::Section;

using py::complex_arg;

// These are the nine leading hook arguments held as owned copies. start and end give the range
// passed to build_stack_fields_range.
struct StackArgs {
    qv::vec<Complex> n;
    qv::vec<double> d;
    double lam;
    Complex kx;
    qv::vec<double> rough_vals;
    qv::vec<std::int32_t> rough_types;
    qv::Polarisation pol;
    std::size_t start, end;
};

// This reads slots 0 to 8 in signature order. Each array must be one-dimensional and is copied
// into an owned vector. needle_slopes reuses it by passing the first nine of its twelve arguments.
StackArgs stack_args(const py::Args<9>& a) {
    StackArgs s;
    s.n = py::copy_1d(py::to_array<Complex>(a[0], "n", 1), py::NonContiguous::TypeError);
    s.d = py::copy_1d(py::to_array<double>(a[1], "thicknesses", 1), py::NonContiguous::TypeError);
    s.lam = py::to_f64(a[2], "wavelength");
    s.kx = complex_arg(a[3], "kx");
    s.rough_vals = py::copy_1d(py::to_array<double>(a[4], "rough_vals", 1), py::NonContiguous::TypeError);
    s.rough_types = py::copy_1d(py::to_array<std::int32_t>(a[5], "rough_types", 1), py::NonContiguous::TypeError);
    // pol arrives as an integer and is mapped through polarisation_of.
    s.pol = qv::polarisation_of(py::to_i32(a[6], "pol"));
    s.start = py::to_usize(a[7], "start_idx");
    s.end = py::to_usize(a[8], "end_idx");
    return s;
}

qv::smatrix::StackFields build(const StackArgs& s) {
    // The roughness pair is passed types first, then values, which is the reverse of the argument
    // order rough_vals, rough_types.
    return qv::smatrix::build_stack_fields_range({s.n, s.d, {s.rough_types, s.rough_vals}, s.lam, s.kx, s.pol},
                                                 {s.start, s.end});
}

// This builds a (len(v), 4) complex array whose row j holds r_front, t_back, t_fwd and r_back of
// v[j]. Three sections give a 3×4 array.
py::Ref sections(const qv::vec<Section>& v) {
    auto out = py::new_array<Complex>({v.size(), 4});
    for (std::size_t j = 0; j < v.size(); ++j) {
        out.data[4 * j] = v[j].r_front;
        out.data[4 * j + 1] = v[j].t_back;
        out.data[4 * j + 2] = v[j].t_fwd;
        out.data[4 * j + 3] = v[j].r_back;
    }
    return std::move(out.obj);
}

constexpr char kNeedleStackFieldsSignature[] =
    "needle_stack_fields(n, thicknesses, wavelength, kx, rough_vals, rough_types, pol, start_idx, "
    "end_idx)";

py::Ref needle_stack_fields(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kNeedleStackFieldsSignature);
    qv::smatrix::StackFields f = build(stack_args(py::bind<9>(sig, args, nargs, kwnames)));
    py::Ref out = py::check_ref(PyDict_New());
    // Each insert is checked, so a failed PyDict_SetItemString surfaces as a Python error instead
    // of being lost.
    auto put = [&](const char* key, py::Ref v) { py::check_status(PyDict_SetItemString(out.get(), key, v.get())); };
    put("above", sections(f.above));
    put("below", sections(f.below));
    put("cos_theta", py::array_from(std::span<const Complex>(f.cos_theta)));
    put("kz", py::array_from(std::span<const Complex>(f.kz)));
    return out;
}

constexpr char kNeedleSlopesSignature[] =
    "needle_slopes(n, thicknesses, wavelength, kx, rough_vals, rough_types, pol, start_idx, end_idx, "
    "host, depth, needle_n)";

// The slopes at one depth, from the kernel and from the explicit
// star_dual(star_dual((X, 0), needle), (Y, 0)) composition.
py::Ref needle_slopes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kNeedleSlopesSignature);
    auto a = py::bind<12>(sig, args, nargs, kwnames);
    // The first nine arguments are copied into a separate Args<9> so that stack_args can parse
    // them. Slots 9 to 11 are read separately below.
    py::Args<9> head;
    for (std::size_t i = 0; i < 9; ++i) head.v[i] = a[i];
    StackArgs s = stack_args(head);
    std::size_t host = py::to_usize(a[9], "host");
    double depth = py::to_f64(a[10], "depth");
    Complex needle_n = complex_arg(a[11], "needle_n");
    qv::smatrix::StackFields f = build(s);
    qv::smatrix::Slopes4 fast = qv::smatrix::needle_slopes4_ddz(f, host, depth, needle_n);

    using namespace qv::smatrix;
    // The host layer is split at `depth` into the piece above the needle and the piece below it,
    // giving the e.top and e.bottom factors.
    const Complex kz_h = qv::at(f.kz, host);
    const detail::HostPieces::Pair e = detail::HostPieces(kz_h, qv::at(f.d, host)).at(depth);
    // x is the stack above the host joined to the top piece, modelled as a section with no
    // reflection and transmission e.top both ways. y, on the next line, joins the bottom piece to
    // the stack below.
    const Section x = star(qv::at(f.above, host), Section{{0, 0}, e.top, e.top, {0, 0}});
    const Section y = star(Section{{0, 0}, e.bottom, e.bottom, {0, 0}}, qv::at(f.below, host));
    // The needle's film terms are taken relative to the host admittance at the host's direction
    // cosine.
    detail::ThinFilm film = detail::thin_film(detail::admittance(f.n[host], f.cos_theta[host], s.pol),
                                              detail::needle_medium(s.kx, needle_n, s.lam, s.pol));
    const Complex z{0.0, 0.0}, one{1.0, 0.0};
    // Each DualSMatrix pairs a value with its derivative, in the order r_front, t_back, t_fwd,
    // r_back. dx and dy carry zero derivatives.
    DualSMatrix dx{x.r_front, z, x.t_back, z, x.t_fwd, z, x.r_back, z};
    // The needle's value part is the identity (no reflection, unit transmission) and only its
    // derivative part is nonzero. The derivative of the whole composition therefore comes from the
    // needle alone.
    DualSMatrix dn{z, film.dr, one, film.dt, one, film.dt, z, film.dr};
    DualSMatrix dy{y.r_front, z, y.t_back, z, y.t_fwd, z, y.r_back, z};
    DualSMatrix full = star_dual(star_dual(dx, dn), dy);
    // Only the derivative halves are kept, in the same order as the fast kernel's Slopes4.
    qv::smatrix::Slopes4 composed{full.dr_front, full.dt_back, full.dt_fwd, full.dr_back};

    // Row 0 holds the kernel's four slopes and row 1 the composition's, so a test can compare them
    // column by column.
    auto out = py::new_array<Complex>({2, 4});
    for (std::size_t k = 0; k < 4; ++k) {
        out.data[k] = fast[k];
        out.data[4 + k] = composed[k];
    }
    return std::move(out.obj);
}

constexpr char kNeedleLocateHostsSignature[] = "needle_locate_hosts(thicknesses, flags, z_grid, host_mask=None)";

py::Ref needle_locate_hosts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kNeedleLocateHostsSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    auto d = py::copy_1d(py::to_array<double>(a[0], "thicknesses", 1), py::NonContiguous::TypeError);
    auto flags = py::copy_1d(py::to_array<std::int32_t>(a[1], "flags", 1), py::NonContiguous::TypeError);
    auto z = py::copy_1d(py::to_array<double>(a[2], "z_grid", 1), py::NonContiguous::TypeError);
    // The mask buffer is declared at function scope because mask_span only views it, and the span
    // is used after this block.
    qv::Buffer<bool> mask;
    std::optional<std::span<const bool>> mask_span;
    // An omitted or None host_mask passes no mask at all.
    if (a.given(3) && a[3] != Py_None) {
        mask = py::copy_mask_1d(py::to_array<bool>(a[3], "host_mask", 1), py::NonContiguous::TypeError);
        mask_span = mask.span();
    }
    auto locs = py::unwrap(qv::smatrix::locate_hosts_multiblock(d, flags, z, mask_span));
    py::Ref list = py::check_ref(PyList_New(0));
    for (const auto& l : locs) {
        // "(nnd)" builds a (Py_ssize_t, Py_ssize_t, double) tuple: block, host, depth in nm.
        py::Ref t = py::check_ref(Py_BuildValue("(nnd)", static_cast<Py_ssize_t>(l.block),
                                                static_cast<Py_ssize_t>(l.host), l.depth_nm));
        py::check_status(PyList_Append(list.get(), t.get()));
    }
    return list;
}

// This is evaluated during static initialization, which puts the hook into the registry before the
// module's exec step. The bool itself is not read.
const bool registered_fields = quorvel_hooks::add(py::method_def(
    "needle_stack_fields", py::entry<needle_stack_fields>,
    kNeedleStackFieldsSignature,
    "The above/below S-matrix tables, direction cosines and kz of one block."));
const bool registered_slopes = quorvel_hooks::add(py::method_def(
    "needle_slopes", py::entry<needle_slopes>,
    kNeedleSlopesSignature,
    "Needle slopes at one depth: row 0 the kernel, row 1 the star_dual composition."));
const bool registered_locate = quorvel_hooks::add(py::method_def(
    "needle_locate_hosts", py::entry<needle_locate_hosts>,
    kNeedleLocateHostsSignature,
    "Multi-block host locations (block, host, depth) of each located depth."));

}  // namespace

namespace {

constexpr char kNeedlePointChannelsSignature[] =
    "needle_point_channels(n, thicknesses, wavelength, sin_theta, rough_vals, rough_types, flags, "
    "pol, start_idx, end_idx, needle_n, z_grid, target, weight, grad, element)";

// The per-point kernels as the synthesis side calls them: every channel
// function of one block and p_multiblock_point, for one point and
// polarisation, keyed like the needle gradient's outputs.
py::Ref needle_point_channels(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kNeedlePointChannelsSignature);
    auto a = py::bind<16>(sig, args, nargs, kwnames);
    auto n = py::copy_1d(py::to_array<Complex>(a[0], "n", 1), py::NonContiguous::TypeError);
    auto d = py::copy_1d(py::to_array<double>(a[1], "thicknesses", 1), py::NonContiguous::TypeError);
    double lam = py::to_f64(a[2], "wavelength");
    double sin_theta = py::to_f64(a[3], "sin_theta");
    auto rv = py::copy_1d(py::to_array<double>(a[4], "rough_vals", 1), py::NonContiguous::TypeError);
    auto rt = py::copy_1d(py::to_array<std::int32_t>(a[5], "rough_types", 1), py::NonContiguous::TypeError);
    auto flags = py::copy_1d(py::to_array<std::int32_t>(a[6], "flags", 1), py::NonContiguous::TypeError);
    const qv::Polarisation pol = qv::polarisation_of(py::to_i32(a[7], "pol"));
    std::size_t start = py::to_usize(a[8], "start_idx");
    std::size_t end = py::to_usize(a[9], "end_idx");
    Complex needle_n = complex_arg(a[10], "needle_n");
    auto z = py::copy_1d(py::to_array<double>(a[11], "z_grid", 1), py::NonContiguous::TypeError);
    double target = py::to_f64(a[12], "target");
    double weight = py::to_f64(a[13], "weight");
    double grad = py::to_f64(a[14], "grad");
    std::size_t element = py::to_usize(a[15], "element");

    using namespace qv::smatrix;
    // kx is the first entry of n times sin_theta, so the angle is measured in the first medium of
    // n.
    const Complex kx = qv::at(n, 0) * sin_theta;
    // The same point feeds both the one-block fields and every p_multiblock_point call below.
    const StackPoint point{n, d, {rt, rv}, lam, kx, pol};
    StackFields f = build_stack_fields_range(point, {start, end});
    const NeedleDemand demand{target, weight};
    py::Ref out = py::check_ref(PyDict_New());
    auto put = [&](const char* key, const qv::vec<double>& v) {
        py::Ref arr = py::array_from(std::span<const double>(v));
        py::check_status(PyDict_SetItemString(out.get(), key, arr.get()));
    };
    // The key names mirror the needle gradient's outputs. P_PHI alone also takes `element`, and
    // the two grad_ channels take `grad` instead of the demand.
    put("P", p_coherent_from_fields(f, needle_n, demand, z));
    put("grad_r", p_coherent_grad_r_from_fields(f, needle_n, grad, z));
    put("P_T", p_coherent_t_from_fields(f, needle_n, demand, z));
    put("grad_t", p_coherent_grad_t_from_fields(f, needle_n, grad, z));
    put("P_A", p_coherent_a_from_fields(f, needle_n, demand, z));
    put("P_PHI", p_coherent_phi_from_fields(f, element, needle_n, demand, z));
    put("P_TB", p_coherent_tb_from_fields(f, needle_n, demand, z));
    put("P_RB", p_coherent_rb_from_fields(f, needle_n, demand, z));
    put("P_AB", p_coherent_ab_from_fields(f, needle_n, demand, z));
    // Hosts are located without a mask, so every host the flags allow is considered.
    auto hosts = py::unwrap(locate_hosts_multiblock(d, flags, z, std::nullopt));
    // Channel c is cast straight to MultiblockChannel, so this name order must match that enum's
    // order from 0 to 5.
    const char* mb_names[] = {"Pmb", "Pmb_T", "Pmb_A", "Pmb_TB", "Pmb_RB", "Pmb_AB"};
    for (std::size_t c = 0; c < 6; ++c)
        put(mb_names[c], p_multiblock_point(point, flags, needle_n, demand, static_cast<MultiblockChannel>(c), hosts));
    return out;
}

const bool registered_point = quorvel_hooks::add(py::method_def(
    "needle_point_channels", py::entry<needle_point_channels>,
    kNeedlePointChannelsSignature,
    "Every channel function and the multi-block point for one point and polarisation."));

}  // namespace
