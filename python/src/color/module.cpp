// The `_color` submodule: colour-space conversions, Bradford adaptation,
// colour differences, CIE table documents, photometry and spectrum-to-sRGB.
//
// Every entry point holds the interpreter lock from start to end (the colour
// differences too, while the worker pool evaluates their pairs). A colour
// batch is a C-ordered float64 array of shape (N, 3) or (N, 2) that is read in
// place; results are new arrays.
#include <array>
#include <cstring>
#include <span>

#include "bind/classes.hpp"
#include "bind/module.hpp"
#include "bind/numpy.hpp"
#include "bind/sequence.hpp"
#include "color/bradford.hpp"
#include "color/cie_table.hpp"
#include "color/common.hpp"
#include "color/composites.hpp"
#include "color/delta_e.hpp"
#include "color/metrics.hpp"
#include "color/oklab_xyz.hpp"
#include "color/photometry.hpp"
#include "color/spectral_srgb.hpp"
#include "color/srgb.hpp"
#include "color/xyz_family.hpp"
#include "registry.hpp"

namespace quorvel_bind {
namespace {

using qv::color::Mat3;
using qv::color::Pair;
using qv::color::Triple;

// These are the texts of the ValueError raised by as_rows. The (N, 3) batch's layout message
// carries the np.ascontiguousarray hint, and the (N, 2) and one-dimensional inputs share the
// shorter kNotC.
constexpr const char* kExpected3 = "Expected an (N, 3) float64 array";
constexpr const char* kExpected2 = "Expected an (N, 2) float64 array";
constexpr const char* kNotC3 = "Input array must be C-contiguous. (Call np.ascontiguousarray() first)";
constexpr const char* kNotC = "Input array must be C-contiguous.";

// ---------------------------------------------------------------------------
// Batches in and out.

// The rows of an (N, Cols) batch: the column count is tested first, then the
// layout (no rows at all, or adjacent columns and, with several rows, rows
// exactly Cols elements apart; aligned).
template <class Row>
std::span<const Row> as_rows(const py::ArrayView<double>& a, const char* wrong_cols, const char* not_c) {
    // Row is a fixed array of doubles, so its size gives the column count: 3 for Triple and 2 for
    // Pair, matching the messages each caller passes.
    constexpr std::size_t cols = sizeof(Row) / sizeof(double);
    // The column count is tested before anything else, so a (0, 4) array still fails with the
    // shape message rather than being accepted as empty.
    if (a.dim(1) != cols) py::raise_value_error(wrong_cols);
    std::size_t n = a.dim(0);
    // An empty batch returns an empty span without looking at strides or data, so zero rows pass
    // whatever the layout.
    if (n == 0) return {};
    const npy_intp* strides = PyArray_STRIDES(a.array());
    const auto elem = static_cast<npy_intp>(sizeof(double));
    // A single row never steps to a second row, so its row stride is ignored and a one-row slice
    // of a wider array passes. With several rows, a Triple batch needs strides exactly (24, 8); a
    // transposed or column-sliced view fails.
    bool c_order = strides[1] == elem && (n == 1 || strides[0] == static_cast<npy_intp>(cols) * elem);
    // The span reinterprets the buffer as Row values, which needs aligned doubles and a real
    // pointer. Either failure reports the layout message, not a separate one.
    if (!c_order || !a.aligned() || a.data() == nullptr) py::raise_value_error(not_c);
    // No copy is made: the span points into the array's own buffer, so the ArrayView it came from
    // must outlive it.
    return {reinterpret_cast<const Row*>(a.data()), n};
}

std::span<const Triple> as_slice3(const py::ArrayView<double>& a) { return as_rows<Triple>(a, kExpected3, kNotC3); }
std::span<const Pair> as_slice2(const py::ArrayView<double>& a) { return as_rows<Pair>(a, kExpected2, kNotC); }

// A one-dimensional input read in place: its elements must be adjacent
// (fewer than two elements always are).
std::span<const double> as_contiguous_1d(const py::ArrayView<double>& a) {
    std::size_t n = a.dim(0);
    if (n == 0) return {};
    // Only a step of exactly one double passes. A view such as a[::2], with stride 16, is refused
    // rather than copied.
    if (n >= 2 && PyArray_STRIDES(a.array())[0] != static_cast<npy_intp>(sizeof(double)))
        py::raise_value_error(kNotC);
    if (!a.aligned() || a.data() == nullptr) py::raise_value_error(kNotC);
    return {a.data(), n};
}

// Pairs a new result array with a typed view of its buffer. obj is what the entry point returns,
// and rows is where the kernel writes.
template <class Row>
struct OutRows {
    py::Ref obj;
    std::span<Row> rows;
};

// A new (N, Cols) float64 array in C order and a writable view of its rows.
template <class Row>
OutRows<Row> new_out(std::size_t n) {
    // The second dimension is the Row's double count, so new_out<Triple>(n) gives an (n, 3) array
    // and new_out<Pair>(n) an (n, 2) one.
    auto out = py::new_array<double>({n, sizeof(Row) / sizeof(double)});
    // rows aliases the buffer of the array held by out.obj. Moving obj into the result keeps the
    // same array, so the view stays valid while the caller fills it.
    std::span<Row> rows{reinterpret_cast<Row*>(out.data), n};
    return {std::move(out.obj), rows};
}

// Every batch is converted requiring two dimensions. Its column count and layout are checked
// later, by as_rows.
py::ArrayView<double> batch_arg(PyObject* o, const char* param) { return py::to_array<double>(o, param, 2); }

// None (or an omitted argument) selects the built-in D65 white.
Triple white_arg(PyObject* o, const char* param) {
    // nullptr covers an argument the caller left out, and Py_None an explicit None. Anything else
    // must convert as a sequence of three numbers.
    if (o == nullptr || o == Py_None) return qv::color::kWhiteD65;
    return py::to_f64_sequence<3>(o, param);
}

// An absent argument gives dflt without any conversion. A given one goes through to_bool, which
// may raise.
bool bool_arg(const py::Args<2>& a, std::size_t i, const char* param, bool dflt) {
    return a.given(i) ? py::to_bool(a[i], param) : dflt;
}

// ---------------------------------------------------------------------------
// Conversions: one entry per shape of call, instantiated per function.

template <const char* Sig, class In, class Out, Out (*Row)(const In&)>
py::Ref convert_plain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The Signature is built once per template instantiation, that is once per Python function,
    // and reused by every call.
    static const py::Signature sig(Sig);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto arr = batch_arg(a[0], sig.param(0));
    std::span<const In> in;
    // The input row size picks the shape check at compile time: Triple-sized rows require (N, 3),
    // and anything else is checked as (N, 2).
    if constexpr (sizeof(In) == sizeof(Triple)) in = as_slice3(arr);
    else in = as_slice2(arr);
    // The output has one row per input row, with Out's column count. XYZ_to_UCS_uv, for example,
    // turns (N, 3) into (N, 2).
    auto out = new_out<Out>(in.size());
    qv::color::map_rows(in, out.rows, Row);
    return std::move(out.obj);
}

// Kernels against a reference white, built once per call.
struct ToLab {
    Triple w;
    explicit ToLab(const Triple& white) : w(white) {}
    Triple operator()(const Triple& r) const { return qv::color::xyz_to_lab_row(r, w); }
};
struct FromLab {
    Triple w;
    explicit FromLab(const Triple& white) : w(white) {}
    Triple operator()(const Triple& r) const { return qv::color::lab_to_xyz_row(r, w); }
};
struct ToLuv {
    double wy;
    Pair uvp;
    explicit ToLuv(const Triple& white) : wy(white[1]), uvp(qv::color::white_uv_prime(white)) {}
    Triple operator()(const Triple& r) const { return qv::color::xyz_to_luv_row(r, wy, uvp); }
};
struct FromLuv {
    double wy;
    Pair uvp;
    explicit FromLuv(const Triple& white) : wy(white[1]), uvp(qv::color::white_uv_prime(white)) {}
    Triple operator()(const Triple& r) const { return qv::color::luv_to_xyz_row(r, wy, uvp); }
};
struct ToUvw {
    Pair uv;
    // The white's 1960 (u, v) chromaticity is the reference against which every row is converted.
    explicit ToUvw(const Triple& white) : uv(qv::color::xyz_to_ucs_uv_row(white)) {}
    Triple operator()(const Triple& r) const { return qv::color::xyz_to_uvw_row(r, uv); }
};
struct FromUvw {
    Pair uv;
    explicit FromUvw(const Triple& white) : uv(qv::color::xyz_to_ucs_uv_row(white)) {}
    Triple operator()(const Triple& r) const { return qv::color::uvw_to_xyz_row(r, uv); }
};

template <const char* Sig, class Kernel>
py::Ref convert_with_white(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(Sig);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto arr = batch_arg(a[0], sig.param(0));
    // The batch is converted first, then the white, and only then is the batch's shape tested. A
    // malformed illuminant therefore raises before a batch with the wrong column count does.
    Triple white = white_arg(a[1], "illuminant");
    auto in = as_slice3(arr);
    auto out = new_out<Triple>(in.size());
    // One kernel object is built per call and used for every row.
    qv::color::map_rows(in, out.rows, Kernel(white));
    return std::move(out.obj);
}

template <const char* Sig, Triple (*Row)(const Triple&, bool)>
py::Ref convert_with_clip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(Sig);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto arr = batch_arg(a[0], sig.param(0));
    // clip is true when omitted.
    bool clip = bool_arg(a, 1, "clip", true);
    auto in = as_slice3(arr);
    auto out = new_out<Triple>(in.size());
    // The lambda captures clip by value, so the same flag applies to every row.
    qv::color::map_rows(in, out.rows, [clip](const Triple& r) { return Row(r, clip); });
    return std::move(out.obj);
}

constexpr char kSetStrictIeeeSignature[] = "set_strict_ieee(enabled=True)";

// The argument is still converted, so a value to_bool refuses raises an error. The result is
// thrown away, nothing changes, and the call always returns None.
py::Ref set_strict_ieee(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kSetStrictIeeeSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    if (a.given(0)) (void)py::to_bool(a[0], "enabled");
    return py::Ref::borrow(Py_None);
}

constexpr char kWhitePointUv1960Signature[] = "white_point_uv1960(illuminant)";

py::Ref white_point_uv1960(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kWhitePointUv1960Signature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // Unlike the batch conversions, None does not select D65 here: the argument must be a
    // three-number sequence.
    Triple white = py::to_f64_sequence<3>(a[0], "illuminant");
    Pair uv = qv::color::xyz_to_ucs_uv_row(white);
    py::Ref u = py::from_f64(uv[0]);
    py::Ref v = py::from_f64(uv[1]);
    // The result is a plain (u, v) tuple of floats, not an array.
    return py::check_ref(PyTuple_Pack(2, u.get(), v.get()));
}

// ---------------------------------------------------------------------------
// Chromatic adaptation.

constexpr char kChromaticAdaptationSignature[] = "chromatic_adaptation_VonKries(xyz, src_white, dst_white, clip_negative=True)";

py::Ref chromatic_adaptation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kChromaticAdaptationSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    auto arr = batch_arg(a[0], "xyz");
    Triple src = py::to_f64_sequence<3>(a[1], "src_white");
    Triple dst = py::to_f64_sequence<3>(a[2], "dst_white");
    // clip_negative is true when omitted.
    bool clip_negative = a.given(3) ? py::to_bool(a[3], "clip_negative") : true;
    auto in = as_slice3(arr);
    auto out = new_out<Triple>(in.size());
    // adapt reads every input row and writes into out.rows, which has exactly in.size() rows.
    qv::color::bradford::adapt(in, src, dst, clip_negative, out.rows);
    return std::move(out.obj);
}

constexpr char kCalcTransformMatrixSignature[] = "calc_transform_matrix(src_white, dst_white)";

py::Ref calc_transform_matrix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCalcTransformMatrixSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    Triple src = py::to_f64_sequence<3>(a[0], "src_white");
    Triple dst = py::to_f64_sequence<3>(a[1], "dst_white");
    Mat3 m = qv::color::bradford::transform_matrix(src, dst);
    // The matrix leaves as a (3, 3) array holding one Mat3 row per array row. The row-vector
    // layout described in the doc string therefore reaches numpy unchanged.
    auto out = new_out<Triple>(3);
    for (std::size_t i = 0; i < 3; ++i) out.rows[i] = m[i];
    return std::move(out.obj);
}

// ---------------------------------------------------------------------------
// Colour differences.

struct LabPair {
    std::span<const Triple> lab1, lab2;
};

// Both batches are converted before either is validated (lab1 first).
LabPair lab_pair(const py::ArrayView<double>& a1, const py::ArrayView<double>& a2) {
    LabPair p;
    // as_slice3 raises on the first bad batch, so a fault in lab1 is reported even when lab2 is
    // also wrong. Lengths are not compared here; matching them, including the 1-vs-N case named in
    // the doc strings, happens in map_pairs.
    p.lab1 = as_slice3(a1);
    p.lab2 = as_slice3(a2);
    return p;
}

template <class Metric>
py::Ref run_pairs(const LabPair& p, Metric&& metric) {
    // unwrap raises a Python error for a failed result. Otherwise the object it yields is adopted
    // into the returned Ref.
    return py::adopt(py::unwrap(qv::color::metrics::map_pairs(p.lab1, p.lab2, metric)));
}

constexpr char kDeltaECie1976Signature[] = "delta_E_CIE1976(lab1, lab2)";

py::Ref delta_e_cie1976(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kDeltaECie1976Signature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto a1 = batch_arg(a[0], "lab1");
    auto a2 = batch_arg(a[1], "lab2");
    return run_pairs(lab_pair(a1, a2), qv::color::delta_e_76);
}

constexpr char kDeltaECie1994Signature[] = "delta_E_CIE1994(lab1, lab2, textiles=False)";

py::Ref delta_e_cie1994(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kDeltaECie1994Signature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    auto a1 = batch_arg(a[0], "lab1");
    auto a2 = batch_arg(a[1], "lab2");
    // textiles is false both when omitted and when given as false. The && skips the conversion
    // entirely when the argument is absent.
    bool textiles = a.given(2) && py::to_bool(a[2], "textiles");
    auto p = lab_pair(a1, a2);
    qv::color::Cie94Params params = textiles ? qv::color::Cie94Params::textiles() : qv::color::Cie94Params{};
    // The lambda captures params by reference, which is sound because params lives on this frame
    // for the whole run_pairs call.
    return run_pairs(p, [&](const Triple& x, const Triple& y) { return qv::color::delta_e_94(x, y, params); });
}

constexpr char kDeltaECmcSignature[] = "delta_E_CMC(lab1, lab2, pl=2.0, pc=1.0)";

py::Ref delta_e_cmc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kDeltaECmcSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    auto a1 = batch_arg(a[0], "lab1");
    auto a2 = batch_arg(a[1], "lab2");
    qv::color::CmcParams params;
    // Only the weights that are given override CmcParams' defaults. Passing pc alone, for example,
    // keeps the default l.
    if (a.given(2)) params.l = py::to_f64(a[2], "pl");
    if (a.given(3)) params.c = py::to_f64(a[3], "pc");
    auto p = lab_pair(a1, a2);
    return run_pairs(p, [&](const Triple& x, const Triple& y) { return qv::color::delta_e_cmc(x, y, params); });
}

constexpr char kDeltaECie2000Signature[] = "delta_E_CIE2000(lab1, lab2, k_L=1.0, k_C=1.0, k_H=1.0, textiles=False)";

py::Ref delta_e_cie2000(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kDeltaECie2000Signature);
    auto a = py::bind<6>(sig, args, nargs, kwnames);
    auto a1 = batch_arg(a[0], "lab1");
    auto a2 = batch_arg(a[1], "lab2");
    qv::color::Ciede2000Params params;
    if (a.given(2)) params.k_l = py::to_f64(a[2], "k_L");
    if (a.given(3)) params.k_c = py::to_f64(a[3], "k_C");
    if (a.given(4)) params.k_h = py::to_f64(a[4], "k_H");
    // The three weights are converted even when textiles is set. A bad k_L still raises, although
    // the preset would discard it.
    bool textiles = a.given(5) && py::to_bool(a[5], "textiles");
    // The textile preset replaces whatever weights were passed.
    if (textiles) params = qv::color::Ciede2000Params::textiles();
    auto p = lab_pair(a1, a2);
    return run_pairs(p, [&](const Triple& x, const Triple& y) { return qv::color::delta_e_2000(x, y, params); });
}

constexpr char kDeltaEDin99Signature[] = "delta_E_DIN99(lab1, lab2, textiles=False)";

py::Ref delta_e_din99(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kDeltaEDin99Signature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    auto a1 = batch_arg(a[0], "lab1");
    auto a2 = batch_arg(a[1], "lab2");
    bool textiles = a.given(2) && py::to_bool(a[2], "textiles");
    auto p = lab_pair(a1, a2);
    // The textile preset is chosen after both batches are validated. Shape errors therefore
    // surface regardless of the flag.
    qv::color::Din99Params params = textiles ? qv::color::Din99Params::textiles() : qv::color::Din99Params{};
    return run_pairs(p, [&](const Triple& x, const Triple& y) { return qv::color::delta_e_din99(x, y, params); });
}

// ---------------------------------------------------------------------------
// Spectra.

constexpr char kSpectralToSrgbSignature[] = "spectral_to_sRGB(spd, cmfs, illum, interval, apply_adaptation=True)";

py::Ref spectral_to_srgb(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kSpectralToSrgbSignature);
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    // spd and illum must be one-dimensional and cmfs two-dimensional. cmfs is then read in place
    // as (N, 3) rows.
    auto spd_arr = py::to_array<double>(a[0], "spd", 1);
    auto cmfs_arr = py::to_array<double>(a[1], "cmfs", 2);
    auto illum_arr = py::to_array<double>(a[2], "illum", 1);
    double interval = py::to_f64(a[3], "interval");
    // Bradford adaptation is on when omitted.
    bool adapt = a.given(4) ? py::to_bool(a[4], "apply_adaptation") : true;
    auto spd = as_contiguous_1d(spd_arr);
    auto cmfs = as_slice3(cmfs_arr);
    auto illum = as_contiguous_1d(illum_arr);
    // A failed computation raises through unwrap. Otherwise the single colour comes back as a
    // length-3 float64 array.
    Triple rgb = py::unwrap(qv::color::spectral_to_srgb(spd, cmfs, illum, interval, adapt));
    return py::array_from(std::span<const double>(rgb.data(), 3));
}

// ---------------------------------------------------------------------------
// CIE table documents.

py::Ref float_array(const qv::vec<double>& v) { return py::array_from(std::span<const double>(v.data(), v.size())); }

constexpr char kParseCieTablesSignature[] = "parse_cie_tables(text)";

py::Ref parse_cie_tables(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kParseCieTablesSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    std::string text = py::to_string(a[0], "text");
    // The whole text is parsed before any dict entry is made, so a parse failure leaves no partial
    // result.
    qv::color::tables::CieTable table = py::unwrap(qv::color::tables::parse_cie_tables(text));
    py::Ref out = py::check_ref(PyDict_New());
    for (const auto& column : table.columns) {
        py::Ref key = py::from_string(std::string_view(column.name.data(), column.name.size()));
        // Each column becomes one entry keyed by its name, so a later column with a repeated name
        // replaces the earlier one. PyDict_SetItem takes its own references, and the temporary
        // array's Ref releases its reference at the end of the statement.
        py::check_status(PyDict_SetItem(out.get(), key.get(), float_array(column.values).get()));
    }
    return out;
}

constexpr char kCieXyzTripletSignature[] = "cie_xyz_triplet(text)";

py::Ref cie_xyz_triplet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCieXyzTripletSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    std::string text = py::to_string(a[0], "text");
    qv::color::tables::CieTable table = py::unwrap(qv::color::tables::parse_cie_tables(text));
    // Parsing and triplet extraction can each fail. Each failure raises through its own unwrap.
    qv::color::tables::XyzTriplet t = py::unwrap(qv::color::tables::cie_xyz_triplet(table));
    py::Ref wl = float_array(t.wavelengths), x = float_array(t.x), y = float_array(t.y), z = float_array(t.z);
    // All four arrays exist before the tuple is packed. PyTuple_Pack takes its own references, so
    // the four Refs release theirs on return.
    return py::check_ref(PyTuple_Pack(4, wl.get(), x.get(), y.get(), z.get()));
}

using Photometry = qv::color::Photometry;

constexpr char kPhotometryNewSignature[] = "PhotometryEngine(v_photopic, v_scotopic, km_p=683.002, km_s=1700.05)";

PyObject* photometry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // tp_new receives its arguments as a tuple and a dict, hence bind_tuple instead of bind. The
    // guard turns any exception into a null return with a Python error set.
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static const py::Signature sig(kPhotometryNewSignature);
        auto a = py::bind_tuple<4>(sig, args, kwargs);
        auto vp = py::to_array<double>(a[0], "v_photopic", 1);
        auto vs = py::to_array<double>(a[1], "v_scotopic", 1);
        // Omitted efficacies take the engine's own constants.
        double km_p = a.given(2) ? py::to_f64(a[2], "km_p") : Photometry::kKmPhotopic;
        double km_s = a.given(3) ? py::to_f64(a[3], "km_s") : Photometry::kKmScotopic;
        auto v_photopic = as_contiguous_1d(vp);
        auto v_scotopic = as_contiguous_1d(vs);
        // create checks the curves and constants. On failure unwrap raises before any instance is
        // allocated.
        Photometry engine = py::unwrap(Photometry::create(v_photopic, v_scotopic, km_p, km_s));
        // box allocates an instance of the type actually being called and moves the engine into
        // it.
        return py::box<Photometry>(type, std::move(engine)).release();
    });
}

constexpr char kCalculateFluxSignature[] = "calculate_flux($self, spd, vision='photopic', m=1.0, interval=1.0)";

py::Ref calculate_flux(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCalculateFluxSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    auto spd_arr = py::to_array<double>(a[0], "spd", 1);
    // vision defaults to "photopic". Its text is only parsed after every argument has converted.
    std::string vision_text = a.given(1) ? py::to_string(a[1], "vision") : std::string("photopic");
    double m = a.given(2) ? py::to_f64(a[2], "m") : 1.0;
    double interval = a.given(3) ? py::to_f64(a[3], "interval") : 1.0;
    // An unrecognised vision name fails in parse_vision and is raised through unwrap.
    qv::color::Vision vision = py::unwrap(qv::color::parse_vision(vision_text));
    auto spd = as_contiguous_1d(spd_arr);
    // unbox reaches the engine stored in self by photometry_new.
    return py::from_f64(py::unbox<Photometry>(self).flux(spd, vision, m, interval));
}

constexpr char kCalculateSpRatioSignature[] = "calculate_sp_ratio($self, spd, interval)";

py::Ref calculate_sp_ratio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCalculateSpRatioSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto spd_arr = py::to_array<double>(a[0], "spd", 1);
    double interval = py::to_f64(a[1], "interval");
    auto spd = as_contiguous_1d(spd_arr);
    return py::from_f64(py::unbox<Photometry>(self).sp_ratio(spd, interval));
}

template <auto Impl>
PyCFunction method_entry() {
    // The METH_FASTCALL | METH_KEYWORDS flag in each record tells the interpreter which signature
    // to call the entry with. PyCFunction is only the field's declared type, so the pointer is
    // converted to it through a generic function-pointer type.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py::entry<Impl>));
}

// Each doc string begins with the signature and "\n--\n\n", the form from which the interpreter
// takes __text_signature__. The array ends with the all-null sentinel.
PyMethodDef photometry_methods[] = {
    {"calculate_flux", method_entry<calculate_flux>(), METH_FASTCALL | METH_KEYWORDS,
     "calculate_flux($self, spd, vision='photopic', m=1.0, interval=1.0)\n--\n\n"
     "Luminous flux of an SPD; `vision` is one of \"photopic\", \"scotopic\", \"mesopic\".\n"
     "`m` is the mesopic adaptation factor (1 = photopic, 0 = scotopic)."},
    {"calculate_sp_ratio", method_entry<calculate_sp_ratio>(), METH_FASTCALL | METH_KEYWORDS,
     "calculate_sp_ratio($self, spd, interval)\n--\n\n"
     "Scotopic-to-photopic flux ratio of an SPD (0.0 when photopic flux vanishes)."},
    {nullptr, nullptr, 0, nullptr},
};

// dealloc_boxed<Photometry> is the counterpart of the box<Photometry> call in photometry_new. The
// list ends with the {0, nullptr} sentinel.
PyType_Slot photometry_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&photometry_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<Photometry>)},
    {Py_tp_methods, photometry_methods},
    {Py_tp_doc, const_cast<char*>(
                    "PhotometryEngine(v_photopic, v_scotopic, km_p=683.002, km_s=1700.05)\n--\n\n"
                    "Photometry engine holding V-lambda and V-prime curves plus efficacy constants.\n\n"
                    "Construct with photopic/scotopic luminous-efficiency vectors (and optional\n"
                    "`km_p`/`km_s` efficacies in lm/W), then integrate SPDs to luminous flux.")},
    {0, nullptr},
};

// The dotted name gives the class module _color and name PhotometryEngine. itemsize 0 keeps
// instances a fixed size, and without Py_TPFLAGS_BASETYPE Python code cannot subclass it.
PyType_Spec photometry_spec = {"_color.PhotometryEngine", py::boxed_size<Photometry>(), 0, Py_TPFLAGS_DEFAULT,
                               photometry_slots};
// The class object, made once per process.
py::OnceCell<PyObject*> photometry_type;

// ---------------------------------------------------------------------------
// Registration.

py::Ref white_constant(const Triple& w) { return py::array_from(std::span<const double>(w.data(), 3)); }

// A string literal cannot be a template argument, so each signature text becomes a named constexpr
// array. That array can instantiate convert_plain and its siblings and also serve as the record's
// signature.
#define QV_SIG(name, text) constexpr char name[] = text;
QV_SIG(kSig_sRGB_to_XYZ, "sRGB_to_XYZ(rgb, clip=True)")
QV_SIG(kSig_XYZ_to_sRGB, "XYZ_to_sRGB(xyz, clip=True)")
QV_SIG(kSig_XYZ_to_Lab, "XYZ_to_Lab(xyz, illuminant=None)")
QV_SIG(kSig_Lab_to_XYZ, "Lab_to_XYZ(lab, illuminant=None)")
QV_SIG(kSig_sRGB_to_Lab, "sRGB_to_Lab(srgb)")
QV_SIG(kSig_Lab_to_sRGB, "Lab_to_sRGB(lab)")
QV_SIG(kSig_sRGB_to_LCHab, "sRGB_to_LCHab(srgb)")
QV_SIG(kSig_LCHab_to_sRGB, "LCHab_to_sRGB(lch)")
QV_SIG(kSig_sRGB_to_Luv, "sRGB_to_Luv(srgb)")
QV_SIG(kSig_Luv_to_sRGB, "Luv_to_sRGB(luv)")
QV_SIG(kSig_sRGB_to_xyY, "sRGB_to_xyY(srgb)")
QV_SIG(kSig_xyY_to_sRGB, "xyY_to_sRGB(xyy)")
QV_SIG(kSig_clip_absolute, "clip_absolute(rgb)")
QV_SIG(kSig_XYZ_to_xyY, "XYZ_to_xyY(xyz)")
QV_SIG(kSig_xyY_to_XYZ, "xyY_to_XYZ(xyy)")
QV_SIG(kSig_Lab_to_LCHab, "Lab_to_LCHab(lab)")
QV_SIG(kSig_LCHab_to_Lab, "LCHab_to_Lab(lch)")
QV_SIG(kSig_XYZ_to_Luv, "XYZ_to_Luv(xyz, illuminant=None)")
QV_SIG(kSig_Luv_to_XYZ, "Luv_to_XYZ(luv, illuminant=None)")
QV_SIG(kSig_XYZ_to_Oklab, "XYZ_to_Oklab(xyz)")
QV_SIG(kSig_Oklab_to_XYZ, "Oklab_to_XYZ(lab)")
QV_SIG(kSig_sRGB_to_Oklab, "sRGB_to_Oklab(rgb)")
QV_SIG(kSig_Oklab_to_sRGB, "Oklab_to_sRGB(lab)")
QV_SIG(kSig_XYZ_to_UVW, "XYZ_to_UVW(xyz, illuminant=None)")
QV_SIG(kSig_UVW_to_XYZ, "UVW_to_XYZ(uvw, illuminant=None)")
QV_SIG(kSig_XYZ_to_UCS, "XYZ_to_UCS(xyz)")
QV_SIG(kSig_UCS_to_XYZ, "UCS_to_XYZ(ucs)")
QV_SIG(kSig_XYZ_to_UCS_uv, "XYZ_to_UCS_uv(xyz)")
QV_SIG(kSig_Luv_uv_to_xy, "Luv_uv_to_xy(uvp)")
QV_SIG(kSig_UCS_uv_to_xy, "UCS_uv_to_xy(uv)")
#undef QV_SIG

Triple clip_row(const Triple& r) { return qv::color::srgb::clip(r); }

// One row of the module's function list. At registration method_def turns it into a PyMethodDef,
// combining the fastcall entry with its signature and doc.
struct FunctionSpec {
    const char* name;
    py::FastFn fn;
    const char* signature;
    const char* doc;
};

namespace cc = qv::color;
namespace cm = qv::color::composites;
namespace ok = qv::color::oklab_xyz;

// QV_PLAIN3 covers only Triple-to-Triple row functions; the Pair shapes spell out convert_plain in
// full.
#define QV_PLAIN3(sig, row) py::entry<convert_plain<sig, Triple, Triple, row>>
#define QV_WHITE(sig, kernel) py::entry<convert_with_white<sig, kernel>>

// Functions are added in this array's order, after the two white constants and before the class.
const FunctionSpec kFunctions[] = {
    {"sRGB_to_XYZ", py::entry<convert_with_clip<kSig_sRGB_to_XYZ, cc::srgb::to_xyz>>, kSig_sRGB_to_XYZ,
     "Batch sRGB (gamma-encoded, N\xc3\x97" "3) to CIE XYZ. `clip` clamps inputs to [0, 1] first (default true)."},
    {"XYZ_to_sRGB", py::entry<convert_with_clip<kSig_XYZ_to_sRGB, cc::srgb::from_xyz>>, kSig_XYZ_to_sRGB,
     "Batch CIE XYZ to sRGB (gamma-encoded). `clip` clamps linear RGB to [0, 1] first (default true)."},
    {"XYZ_to_Lab", QV_WHITE(kSig_XYZ_to_Lab, ToLab), kSig_XYZ_to_Lab,
     "Batch CIE XYZ to CIELAB. `illuminant` reference white, defaults to D65."},
    {"Lab_to_XYZ", QV_WHITE(kSig_Lab_to_XYZ, FromLab), kSig_Lab_to_XYZ,
     "Batch CIELAB to CIE XYZ. `illuminant` reference white, defaults to D65."},
    {"sRGB_to_Lab", QV_PLAIN3(kSig_sRGB_to_Lab, cm::srgb_to_lab_row), kSig_sRGB_to_Lab,
     "Convenience pipeline sRGB to CIELAB (D65) via XYZ."},
    {"Lab_to_sRGB", QV_PLAIN3(kSig_Lab_to_sRGB, cm::lab_to_srgb_row), kSig_Lab_to_sRGB,
     "Convenience pipeline CIELAB (D65) to sRGB via XYZ, clipped."},
    {"sRGB_to_LCHab", QV_PLAIN3(kSig_sRGB_to_LCHab, cm::srgb_to_lch_row), kSig_sRGB_to_LCHab,
     "Convenience pipeline sRGB to cylindrical CIELCh (D65): [L, C, h-deg]."},
    {"LCHab_to_sRGB", QV_PLAIN3(kSig_LCHab_to_sRGB, cm::lch_to_srgb_row), kSig_LCHab_to_sRGB,
     "Convenience pipeline cylindrical CIELCh (D65) to sRGB, clipped."},
    {"sRGB_to_Luv", QV_PLAIN3(kSig_sRGB_to_Luv, cm::srgb_to_luv_row), kSig_sRGB_to_Luv,
     "Convenience pipeline sRGB to CIELUV (D65) via XYZ."},
    {"Luv_to_sRGB", QV_PLAIN3(kSig_Luv_to_sRGB, cm::luv_to_srgb_row), kSig_Luv_to_sRGB,
     "Convenience pipeline CIELUV (D65) to sRGB, clipped."},
    {"sRGB_to_xyY", QV_PLAIN3(kSig_sRGB_to_xyY, cm::srgb_to_xyy_row), kSig_sRGB_to_xyY,
     "Convenience pipeline sRGB to xyY chromaticity (D65): [x, y, Y]."},
    {"xyY_to_sRGB", QV_PLAIN3(kSig_xyY_to_sRGB, cm::xyy_to_srgb_row), kSig_xyY_to_sRGB,
     "Convenience pipeline xyY chromaticity (D65) to sRGB, clipped."},
    {"clip_absolute", QV_PLAIN3(kSig_clip_absolute, clip_row), kSig_clip_absolute,
     "Clamp every channel of an RGB batch into [0, 1] (gamut clip)."},
    {"set_strict_ieee", py::entry<set_strict_ieee>, kSetStrictIeeeSignature,
     "No-op kept for interface parity: the engine always computes in strict IEEE-754 double precision."},
    {"XYZ_to_xyY", QV_PLAIN3(kSig_XYZ_to_xyY, cc::xyz_to_xyy_row), kSig_XYZ_to_xyY,
     "CIE XYZ to xyY chromaticity: [x, y, Y]. Black maps to zeros."},
    {"xyY_to_XYZ", QV_PLAIN3(kSig_xyY_to_XYZ, cc::xyy_to_xyz_row), kSig_xyY_to_XYZ,
     "xyY chromaticity back to CIE XYZ."},
    {"Lab_to_LCHab", QV_PLAIN3(kSig_Lab_to_LCHab, cc::lab_to_lch_row), kSig_Lab_to_LCHab,
     "CIELAB to cylindrical CIELCh: [L, C, h] with hue in [0, 360) degrees."},
    {"LCHab_to_Lab", QV_PLAIN3(kSig_LCHab_to_Lab, cc::lch_to_lab_row), kSig_LCHab_to_Lab,
     "Cylindrical CIELCh back to CIELAB."},
    {"XYZ_to_Luv", QV_WHITE(kSig_XYZ_to_Luv, ToLuv), kSig_XYZ_to_Luv,
     "CIE XYZ to CIELUV. `illuminant` reference white, defaults to D65."},
    {"Luv_to_XYZ", QV_WHITE(kSig_Luv_to_XYZ, FromLuv), kSig_Luv_to_XYZ,
     "CIELUV back to CIE XYZ. `illuminant` reference white, defaults to D65."},
    {"XYZ_to_Oklab", QV_PLAIN3(kSig_XYZ_to_Oklab, ok::xyz_to_oklab_row), kSig_XYZ_to_Oklab,
     "CIE XYZ to Oklab (direct cone-response matrices)."},
    {"Oklab_to_XYZ", QV_PLAIN3(kSig_Oklab_to_XYZ, ok::oklab_to_xyz_row), kSig_Oklab_to_XYZ, "Oklab back to CIE XYZ."},
    {"sRGB_to_Oklab", QV_PLAIN3(kSig_sRGB_to_Oklab, ok::srgb_to_oklab_row), kSig_sRGB_to_Oklab,
     "sRGB to Oklab via the legacy sRGB matrices."},
    {"Oklab_to_sRGB", QV_PLAIN3(kSig_Oklab_to_sRGB, ok::oklab_to_srgb_row), kSig_Oklab_to_sRGB,
     "Oklab back to sRGB via the legacy sRGB matrices, clipped."},
    {"white_point_uv1960", py::entry<white_point_uv1960>, kWhitePointUv1960Signature,
     "CIE 1960 (u, v) chromaticity of an XYZ illuminant."},
    {"XYZ_to_UVW", QV_WHITE(kSig_XYZ_to_UVW, ToUvw), kSig_XYZ_to_UVW,
     "CIE XYZ to CIE 1964 U*V*W*. `illuminant` reference white, defaults to D65."},
    {"UVW_to_XYZ", QV_WHITE(kSig_UVW_to_XYZ, FromUvw), kSig_UVW_to_XYZ,
     "CIE 1964 U*V*W* back to CIE XYZ. `illuminant` defaults to D65."},
    {"XYZ_to_UCS", QV_PLAIN3(kSig_XYZ_to_UCS, cc::xyz_to_ucs_row), kSig_XYZ_to_UCS, "CIE XYZ to CIE 1960 UCS."},
    {"UCS_to_XYZ", QV_PLAIN3(kSig_UCS_to_XYZ, cc::ucs_to_xyz_row), kSig_UCS_to_XYZ, "CIE 1960 UCS back to CIE XYZ."},
    {"XYZ_to_UCS_uv", py::entry<convert_plain<kSig_XYZ_to_UCS_uv, Triple, Pair, cc::xyz_to_ucs_uv_row>>,
     kSig_XYZ_to_UCS_uv, "CIE XYZ to CIE 1960 (u, v) chromaticity pairs."},
    {"Luv_uv_to_xy", py::entry<convert_plain<kSig_Luv_uv_to_xy, Pair, Pair, cc::luv_uv_to_xy_row>>,
     kSig_Luv_uv_to_xy, "CIE 1976 (u', v') chromaticity to xy."},
    {"UCS_uv_to_xy", py::entry<convert_plain<kSig_UCS_uv_to_xy, Pair, Pair, cc::ucs_uv_to_xy_row>>,
     kSig_UCS_uv_to_xy, "CIE 1960 (u, v) chromaticity to xy."},
    {"chromatic_adaptation_VonKries", py::entry<chromatic_adaptation>,
     kChromaticAdaptationSignature,
     "Bradford chromatic adaptation between white points. Set `clip_negative` to clamp tiny negatives."},
    {"calc_transform_matrix", py::entry<calc_transform_matrix>, kCalcTransformMatrixSignature,
     "3x3 Bradford adaptation matrix between two white points. Returns (3, 3).\n\n"
     "**Row-vector convention**, i.e. `adapted = xyz @ M`. This is the transpose\n"
     "of the textbook column-convention Bradford matrix, and the engine applies it\n"
     "that way throughout. Lifting it into numpy and writing the textbook\n"
     "`M @ xyz` does not raise -- it returns a plausible, wrong colour. Use\n"
     "`xyz @ M`, or transpose once on the way out."},
    {"delta_E_CIE2000", py::entry<delta_e_cie2000>,
     kDeltaECie2000Signature,
     "CIEDE2000 colour difference with k_L/k_C/k_H weights (or `textiles` preset). Broadcasts 1-vs-N."},
    {"delta_E_CIE1976", py::entry<delta_e_cie1976>, kDeltaECie1976Signature,
     "CIE 1976 colour difference (Euclidean distance in CIELAB). Broadcasts 1-vs-N."},
    {"delta_E_CIE1994", py::entry<delta_e_cie1994>, kDeltaECie1994Signature,
     "CIE 1994 colour difference (lab1 is the reference). `textiles` selects the textile weights. Broadcasts "
     "1-vs-N."},
    {"delta_E_CMC", py::entry<delta_e_cmc>, kDeltaECmcSignature,
     "CMC(l:c) colour difference with lightness/chroma weights `pl`/`pc` (acceptability 2.0/1.0). Broadcasts "
     "1-vs-N."},
    {"delta_E_DIN99", py::entry<delta_e_din99>, kDeltaEDin99Signature,
     "DIN99 colour difference. `textiles` selects the textile weights. Broadcasts 1-vs-N."},
    {"spectral_to_sRGB", py::entry<spectral_to_srgb>,
     kSpectralToSrgbSignature,
     "Integrate an SPD against CMFs and an illuminant to sRGB in [0, 1]; optionally Bradford-adapt to D65."},
    {"parse_cie_tables", py::entry<parse_cie_tables>, kParseCieTablesSignature,
     "Parse CIE DataCite JSON text into `{column: float64 array}` (thin over\n"
     "`color::tables::parse_cie_tables` \xe2\x80\x94 the single canonical parser)."},
    {"cie_xyz_triplet", py::entry<cie_xyz_triplet>, kCieXyzTripletSignature,
     "`(wavelengths, x, y, z)` triplet for CMF/chromaticity files (thin over\n"
     "`xyz_column_names`; refuses non-triplet files naming their columns)."},
};

#undef QV_PLAIN3
#undef QV_WHITE

}  // namespace

void register_color(PyObject* module) {
    // numpy's C API must be ready before white_constant builds the first array.
    py::ensure_numpy();
    // Each white point is exposed as a fresh length-3 float64 array.
    py::add_constant(module, "REF_WHITE_D65", white_constant(qv::color::kWhiteD65));
    py::add_constant(module, "REF_WHITE_D50", white_constant(qv::color::kWhiteD50));
    // The records live for the process: the interpreter keeps pointers into them.
    for (const FunctionSpec& f : kFunctions) py::add_function(module, py::method_def(f.name, f.fn, f.signature, f.doc));
    // add_type_once creates the class from the spec only the first time and keeps it in
    // photometry_type. A later registration reuses that object.
    py::add_type_once(photometry_type, module, &photometry_spec);
}

}  // namespace quorvel_bind
