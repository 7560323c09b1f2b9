// The `_materials` submodule: every dispersion model and mixing rule on NumPy
// arrays. Each function converts its arguments in parameter order, copies its
// arrays (a non-contiguous input is a caller error that ends in the internal-
// error exception), allocates its complex128 result, and runs one core
// operation into it with the interpreter lock released, so the caller may
// touch its own arrays meanwhile.
#include <complex>
#include <optional>
#include <span>
#include <type_traits>

#include "bind/module.hpp"
#include "bind/numpy.hpp"
#include "materials/cauchy.hpp"
#include "materials/cody_lorentz.hpp"
#include "materials/drude.hpp"
#include "materials/ema.hpp"
#include "materials/forouhi_bloomer.hpp"
#include "materials/lorentz.hpp"
#include "materials/sellmeier.hpp"
#include "materials/table.hpp"
#include "materials/tauc_lorentz.hpp"
#include "materials/ubf.hpp"
#include "registry.hpp"

namespace quorvel_bind {
namespace {

namespace mat = qv::materials;
using mat::Nk;

// Contiguity policy passed to every copy below. As the header says, a non-contiguous input ends in
// the internal-error exception, not ValueError.
constexpr auto kCopy = py::NonContiguous::Internal;

// Text signatures, shared by argument binding and __text_signature__.
constexpr char kCauchyNkSignature[] = "cauchy_nk(wavelength_nm, a, b, c)";
constexpr char kCauchyUrbachNkSignature[] = "cauchy_urbach_nk(wavelength_nm, a, b, c, alpha0, eu, lambda_g)";
constexpr char kSellmeierNkSignature[] = "sellmeier_nk(wavelength_nm, b1, c1, b2, c2, b3, c3)";
constexpr char kSellmeierUrbachNkSignature[] =
    "sellmeier_urbach_nk(wavelength_nm, b1, c1, b2, c2, b3, c3, alpha0, eu, lambda_g)";
constexpr char kLorentzNkSignature[] = "lorentz_nk(wavelength_nm, osc, eps_inf)";
constexpr char kDrudeNkSignature[] = "drude_nk(wavelength_nm, omega_p, gamma, eps_inf)";
constexpr char kDrudeLorentzNkSignature[] = "drude_lorentz_nk(wavelength_nm, omega_p, gamma_d, eps_inf, osc)";
constexpr char kCodyLorentzNkSignature[] = "cody_lorentz_nk(wavelength_nm, eg, et, eu, osc, eps_inf)";
constexpr char kFbInterbandNkSignature[] = "fb_interband_nk(wavelength_nm, n_inf, ib)";
constexpr char kFbMetalNkSignature[] = "fb_metal_nk(wavelength_nm, n_inf, fe, ib)";
constexpr char kEmaLichteneckerSignature[] = "ema_lichtenecker(n_i, n_h, f)";
constexpr char kEmaLooyengaSignature[] = "ema_looyenga(n_i, n_h, f)";
constexpr char kEmaMaxwellGarnettSignature[] = "ema_maxwell_garnett(n_i, n_h, f)";
// These defaults are text only: ema_bruggeman applies 100 and 1e-9 itself, so a change must be
// made in both places.
constexpr char kEmaBruggemanSignature[] = "ema_bruggeman(n_i, n_h, f, max_iter=100, tol=1e-9)";
// The default l is also given to mix4 as a template argument in register_materials and must match
// this text.
constexpr char kEmaMoriTanakaSignature[] = "ema_mori_tanaka(n_i, n_h, f, l=0.3333333333333333)";
constexpr char kEmaPowerLawSignature[] = "ema_power_law(n_i, n_h, f, alpha=0.5)";
constexpr char kEmaRoughnessSignature[] = "ema_roughness(n_bottom, n_top)";
constexpr char kEpsToNkSignature[] = "eps_to_nk(eps)";
constexpr char kUbfNkSignature[] = "ubf_nk(wavelength_nm, osc, eps_inf)";
constexpr char kTaucLorentzNkSignature[] = "tauc_lorentz_nk(wavelength_nm, eg, osc, eps_inf)";
constexpr char kKonstantNkSignature[] = "konstant_nk(wavelength_nm, n, k)";
// table_nk applies these defaults itself; passing None for k_vals and omitting it behave alike.
constexpr char kTableNkSignature[] = "table_nk(wavelength_nm, grid_wl, n_vals, k_vals=None, n_factor=1.0, k_factor=1.0)";


// Argument kinds. Conversion only checks type, dtype and dimensions; the
// copies (with the contiguity check) follow once every argument converted.
py::ArrayView<double> wavelengths(PyObject* o) { return py::to_array<double>(o, "wavelength_nm", 1); }
// The last argument to to_array is the required number of dimensions; an array of another rank is
// rejected during conversion.
py::ArrayView<double> floats_1d(PyObject* o, const char* name) { return py::to_array<double>(o, name, 1); }
py::ArrayView<double> rows_2d(PyObject* o, const char* name) { return py::to_array<double>(o, name, 2); }
// Complex inputs use Nk, the same element type as every result array.
py::ArrayView<Nk> complex_1d(PyObject* o, const char* name) { return py::to_array<Nk>(o, name, 1); }

// Overloaded on element type. Each returns an owning copy for the lock-free computation, so the
// caller's arrays are not read while the lock is released.
qv::vec<double> copy(const py::ArrayView<double>& a) { return py::copy_1d(a, kCopy); }
qv::vec<Nk> copy(const py::ArrayView<Nk>& a) { return py::copy_1d(a, kCopy); }

// A copied 2-D parameter table and its row view.
struct Rows {
    py::Matrix<double> m;
    // The copy is made at construction; each caller builds Rows only after every argument
    // converted.
    explicit Rows(const py::ArrayView<double>& a) : m(py::copy_2d(a, kCopy)) {}
    // The table borrows m.values, so a Rows must outlive the run call that reads it; every caller
    // keeps its Rows as a local for that reason.
    mat::OscTable table() const { return mat::OscTable(m.values, m.rows, m.cols); }
};

// Allocates the complex128 result of length n, runs `compute(out)` with the
// interpreter lock released, and returns the array; a core error text
// becomes ValueError.
template <class Compute>
py::Ref run(std::size_t n, Compute&& compute) {
    // The array is allocated while the lock is held; only the span over its data enters the
    // lock-free section.
    auto result = py::new_array<Nk>({n});
    // With n = 0 the result is an empty array and compute receives an empty span.
    std::span<Nk> out(result.data, n);
    // The branch follows what compute returns. A lambda returning the core's Status, as the
    // Sellmeier and Kramers-Kronig functions and table_nk do, has that status unwrapped into
    // ValueError after the lock is taken again; a void lambda cannot report a failure through run.
    if constexpr (std::is_same_v<decltype(compute(out)), qv::Status>) {
        // Only copies, scalars and the output span are used in here, which is why every function
        // copies its arrays before calling run.
        qv::Status status = py::without_gil([&] { return compute(out); });
        py::unwrap(std::move(status));
    } else {
        py::without_gil([&] { compute(out); });
    }
    return std::move(result.obj);
}

// ---- Cauchy and Sellmeier ----------------------------------------------------

py::Ref cauchy_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCauchyNkSignature);
    // a[i] is the object bound to the i-th name in the signature, whether it was passed by
    // position or by keyword.
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    const double ca = py::to_f64(a[1], "a"), cb = py::to_f64(a[2], "b"), cc = py::to_f64(a[3], "c");
    // Copying comes after every scalar converted, so a bad b or c is reported before any array is
    // copied.
    const auto wl = copy(wl_arr);
    // cauchy_nk returns nothing, so run takes its non-checking branch.
    return run(wl.size(), [&](std::span<Nk> out) { mat::cauchy::cauchy_nk(wl, ca, cb, cc, out); });
}

py::Ref cauchy_urbach_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCauchyUrbachNkSignature);
    // Seven arguments: the three Cauchy terms, then the Urbach tail parameters alpha0, eu and
    // lambda_g at indices 4 to 6.
    auto a = py::bind<7>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    const double ca = py::to_f64(a[1], "a"), cb = py::to_f64(a[2], "b"), cc = py::to_f64(a[3], "c");
    const double alpha0 = py::to_f64(a[4], "alpha0"), eu = py::to_f64(a[5], "eu");
    const double lambda_g = py::to_f64(a[6], "lambda_g");
    const auto wl = copy(wl_arr);
    // This lambda also returns nothing, so the computation itself raises no ValueError.
    return run(wl.size(), [&](std::span<Nk> out) {
        mat::cauchy::cauchy_urbach_nk(wl, ca, cb, cc, alpha0, eu, lambda_g, out);
    });
}

// The six Sellmeier coefficients, grouped so that both Sellmeier entry points convert them the
// same way.
struct SellmeierTerms {
    double b1, c1, b2, c2, b3, c3;
};

// Parameters 1 to 6 of both Sellmeier functions.
template <std::size_t N>
SellmeierTerms sellmeier_terms(const py::Args<N>& a) {
    // Reads fixed indices 1 to 6, so both signatures must keep b1 through c3 directly after
    // wavelength_nm; N is 7 for sellmeier_nk and 10 for the Urbach form.
    return {py::to_f64(a[1], "b1"), py::to_f64(a[2], "c1"), py::to_f64(a[3], "b2"),
            py::to_f64(a[4], "c2"), py::to_f64(a[5], "b3"), py::to_f64(a[6], "c3")};
}

py::Ref sellmeier_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kSellmeierNkSignature);
    auto a = py::bind<7>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    const SellmeierTerms t = sellmeier_terms(a);
    const auto wl = copy(wl_arr);
    return run(wl.size(), [&](std::span<Nk> out) {
        mat::sellmeier::sellmeier_nk(wl, t.b1, t.c1, t.b2, t.c2, t.b3, t.c3, out);
        // The domain check runs on the computed output inside the lock-free section. Because the
        // lambda returns its Status, run raises its error as ValueError once the lock is back;
        // only c1, c2, b3 and c3 reach the check.
        return mat::sellmeier::sellmeier_domain_check(out, wl, t.c1, t.c2, t.b3, t.c3);
    });
}

py::Ref sellmeier_urbach_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kSellmeierUrbachNkSignature);
    auto a = py::bind<10>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    const SellmeierTerms t = sellmeier_terms(a);
    // The Urbach parameters follow the six Sellmeier terms, at indices 7 to 9.
    const double alpha0 = py::to_f64(a[7], "alpha0"), eu = py::to_f64(a[8], "eu");
    const double lambda_g = py::to_f64(a[9], "lambda_g");
    const auto wl = copy(wl_arr);
    return run(wl.size(), [&](std::span<Nk> out) {
        mat::sellmeier::sellmeier_urbach_nk(wl, t.b1, t.c1, t.b2, t.c2, t.b3, t.c3, alpha0, eu, lambda_g, out);
        return mat::sellmeier::sellmeier_domain_check(out, wl, t.c1, t.c2, t.b3, t.c3);
    });
}

// ---- Oscillator models ---------------------------------------------------------

py::Ref lorentz_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLorentzNkSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    // Only the rank of osc is checked here; its column count is not checked at this point.
    auto osc_arr = rows_2d(a[1], "osc");
    const double eps_inf = py::to_f64(a[2], "eps_inf");
    const auto wl = copy(wl_arr);
    // The row copy follows the conversion of eps_inf, keeping every conversion ahead of every
    // copy.
    const Rows osc(osc_arr);
    return run(wl.size(), [&](std::span<Nk> out) { mat::lorentz::lorentz_nk(wl, osc.table(), eps_inf, out); });
}

py::Ref drude_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kDrudeNkSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    const double omega_p = py::to_f64(a[1], "omega_p"), gamma = py::to_f64(a[2], "gamma");
    const double eps_inf = py::to_f64(a[3], "eps_inf");
    const auto wl = copy(wl_arr);
    return run(wl.size(), [&](std::span<Nk> out) { mat::drude::drude_nk(wl, omega_p, gamma, eps_inf, out); });
}

py::Ref drude_lorentz_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kDrudeLorentzNkSignature);
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    // The scalars precede osc in parameter order, so they convert first; osc is still copied only
    // after all five arguments converted.
    const double omega_p = py::to_f64(a[1], "omega_p"), gamma_d = py::to_f64(a[2], "gamma_d");
    const double eps_inf = py::to_f64(a[3], "eps_inf");
    auto osc_arr = rows_2d(a[4], "osc");
    const auto wl = copy(wl_arr);
    const Rows osc(osc_arr);
    return run(wl.size(), [&](std::span<Nk> out) {
        mat::drude::drude_lorentz_nk(wl, osc.table(), omega_p, gamma_d, eps_inf, out);
    });
}

py::Ref fb_interband_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kFbInterbandNkSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    const double n_inf = py::to_f64(a[1], "n_inf");
    // ib is a 2-D table like osc and is copied into a Rows below.
    auto ib_arr = rows_2d(a[2], "ib");
    const auto wl = copy(wl_arr);
    const Rows ib(ib_arr);
    return run(wl.size(),
               [&](std::span<Nk> out) { mat::forouhi_bloomer::fb_interband_nk(wl, ib.table(), n_inf, out); });
}

py::Ref fb_metal_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kFbMetalNkSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    const double n_inf = py::to_f64(a[1], "n_inf");
    // fe is a plain 1-D array, copied under the same contiguity policy as the wavelengths.
    auto fe_arr = floats_1d(a[2], "fe");
    auto ib_arr = rows_2d(a[3], "ib");
    const auto wl = copy(wl_arr);
    const auto fe = copy(fe_arr);
    const Rows ib(ib_arr);
    // The result length is the wavelength count; fe and ib only parameterise the model.
    return run(wl.size(),
               [&](std::span<Nk> out) { mat::forouhi_bloomer::fb_metal_nk(wl, fe, ib.table(), n_inf, out); });
}

// ---- Kramers-Kronig models -----------------------------------------------------

py::Ref cody_lorentz_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCodyLorentzNkSignature);
    auto a = py::bind<6>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    const double eg = py::to_f64(a[1], "eg"), et = py::to_f64(a[2], "et"), eu = py::to_f64(a[3], "eu");
    auto osc_arr = rows_2d(a[4], "osc");
    const double eps_inf = py::to_f64(a[5], "eps_inf");
    const auto wl = copy(wl_arr);
    const Rows osc(osc_arr);
    return run(wl.size(), [&](std::span<Nk> out) {
        // The lambda returns the core's Status, so a failure the core reports for bad parameters
        // becomes ValueError.
        return mat::cody_lorentz::cody_lorentz_nk(wl, eg, et, eu, osc.table(), eps_inf, out);
    });
}

py::Ref ubf_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kUbfNkSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    auto osc_arr = rows_2d(a[1], "osc");
    const double eps_inf = py::to_f64(a[2], "eps_inf");
    const auto wl = copy(wl_arr);
    const Rows osc(osc_arr);
    // As in cody_lorentz_nk, the core's Status goes back through run.
    return run(wl.size(), [&](std::span<Nk> out) { return mat::ubf::ubf_nk(wl, osc.table(), eps_inf, out); });
}

py::Ref tauc_lorentz_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kTaucLorentzNkSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    const double eg = py::to_f64(a[1], "eg");
    auto osc_arr = rows_2d(a[2], "osc");
    const double eps_inf = py::to_f64(a[3], "eps_inf");
    const auto wl = copy(wl_arr);
    const Rows osc(osc_arr);
    // Returning the core's Status makes run raise its error text as ValueError.
    return run(wl.size(), [&](std::span<Nk> out) {
        return mat::tauc_lorentz::tauc_lorentz_nk(wl, eg, osc.table(), eps_inf, out);
    });
}

// ---- Table and constant ----------------------------------------------------------

py::Ref konstant_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kKonstantNkSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    const double n = py::to_f64(a[1], "n"), k = py::to_f64(a[2], "k");
    const auto wl = copy(wl_arr);
    return run(wl.size(), [&](std::span<Nk> out) { mat::table::konstant_nk(wl, n, k, out); });
}

py::Ref table_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kTableNkSignature);
    auto a = py::bind<6>(sig, args, nargs, kwnames);
    auto wl_arr = wavelengths(a[0]);
    auto grid_arr = floats_1d(a[1], "grid_wl");
    auto n_arr = floats_1d(a[2], "n_vals");
    std::optional<py::ArrayView<double>> k_arr;
    // None and omission both leave k_arr empty, so the core receives no k table.
    if (a.given(3) && a[3] != Py_None) k_arr = floats_1d(a[3], "k_vals");
    // Both factors default to 1.0, matching the signature text.
    const double n_factor = a.given(4) ? py::to_f64(a[4], "n_factor") : 1.0;
    const double k_factor = a.given(5) ? py::to_f64(a[5], "k_factor") : 1.0;
    const auto wl = copy(wl_arr);
    const auto grid = copy(grid_arr);
    const auto n_vals = copy(n_arr);
    std::optional<qv::vec<double>> k_vals;
    // Copied only when given; otherwise k_vals stays empty.
    if (k_arr) k_vals = copy(*k_arr);
    return run(wl.size(), [&](std::span<Nk> out) {
        // The optional span is built inside the lambda from the copy, which lives in this frame
        // until run returns.
        std::optional<std::span<const double>> k;
        if (k_vals) k = std::span<const double>(*k_vals);
        return mat::table::table_nk(wl, grid, n_vals, k, n_factor, k_factor, out);
    });
}

// ---- Mixing rules ------------------------------------------------------------------

// The three-argument rules: (n_i, n_h, f) -> permittivity of the shorter length.
template <const char* Text, void (*Rule)(std::span<const Nk>, std::span<const Nk>, double, std::span<Nk>)>
py::Ref mix3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Each instantiation has its own static Signature built from its Text, so every rule reports
    // errors under its own name.
    static const py::Signature sig(Text);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    auto ni_arr = complex_1d(a[0], "n_i");
    auto nh_arr = complex_1d(a[1], "n_h");
    const double f = py::to_f64(a[2], "f");
    const auto n_i = copy(ni_arr);
    const auto n_h = copy(nh_arr);
    // The output length is mixed_length of the two input lengths, computed before the lock is
    // released, so the array exists before the rule writes into it.
    return run(mat::ema::mixed_length(n_i.size(), n_h.size()), [&](std::span<Nk> out) { Rule(n_i, n_h, f, out); });
}

// The rules with one extra setting: (n_i, n_h, f, setting=default).
template <const char* Text, const char* Param, double Default,
          void (*Rule)(std::span<const Nk>, std::span<const Nk>, double, double, std::span<Nk>)>
py::Ref mix4(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Param names the setting in conversion errors; Default is used only when the setting is
    // omitted and must agree with the default shown in Text.
    static const py::Signature sig(Text);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    auto ni_arr = complex_1d(a[0], "n_i");
    auto nh_arr = complex_1d(a[1], "n_h");
    const double f = py::to_f64(a[2], "f");
    const double setting = a.given(3) ? py::to_f64(a[3], Param) : Default;
    const auto n_i = copy(ni_arr);
    const auto n_h = copy(nh_arr);
    return run(mat::ema::mixed_length(n_i.size(), n_h.size()),
               [&](std::span<Nk> out) { Rule(n_i, n_h, f, setting, out); });
}

// Named arrays, because a non-type template argument of mix4 must refer to an object with linkage,
// not to a literal.
constexpr char kParamL[] = "l";
constexpr char kParamAlpha[] = "alpha";

py::Ref ema_bruggeman(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kEmaBruggemanSignature);
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    auto ni_arr = complex_1d(a[0], "n_i");
    auto nh_arr = complex_1d(a[1], "n_h");
    const double f = py::to_f64(a[2], "f");
    // The defaults 100 and 1e-9 mirror the signature text; max_iter is read as an unsigned 64-bit
    // count.
    const std::uint64_t max_iter = a.given(3) ? py::to_u64(a[3], "max_iter") : 100;
    const double tol = a.given(4) ? py::to_f64(a[4], "tol") : 1e-9;
    const auto n_i = copy(ni_arr);
    const auto n_h = copy(nh_arr);
    // Unlike the other rules, the output length also depends on f, through bruggeman_length.
    return run(mat::ema::bruggeman_length(n_i.size(), n_h.size(), f),
               [&](std::span<Nk> out) { mat::ema::bruggeman(n_i, n_h, f, max_iter, tol, out); });
}

py::Ref ema_roughness(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kEmaRoughnessSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto bottom_arr = complex_1d(a[0], "n_bottom");
    auto top_arr = complex_1d(a[1], "n_top");
    const auto bottom = copy(bottom_arr);
    // There is no fraction argument; f is fixed in the call below.
    const auto top = copy(top_arr);
    // A rough interface as a 50:50 mixture, the lower medium as inclusion.
    return run(mat::ema::mixed_length(bottom.size(), top.size()),
               [&](std::span<Nk> out) { mat::ema::looyenga(bottom, top, 0.5, out); });
}

py::Ref eps_to_nk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kEpsToNkSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto eps_arr = complex_1d(a[0], "eps");
    const auto eps = copy(eps_arr);
    // The result has one element per input permittivity, so its length is eps.size().
    return run(eps.size(), [&](std::span<Nk> out) { mat::ema::eps_to_nk(eps, out); });
}

}  // namespace

void register_materials(PyObject* module) {
    py::ensure_numpy();
    // One registration row: name, fast-call entry, text signature and optional doc.
    struct Entry {
        const char* name;
        py::FastFn fn;
        const char* signature;
        // The three plain mix3 rules pass null here.
        const char* doc;  // null: no doc text
    };
    // static, so the table is built once; it is read only by the loop below.
    static const Entry entries[] = {
        {"cauchy_nk", py::entry<cauchy_nk>, kCauchyNkSignature, "Cauchy n(lam) = A + B/lam_um^2 + C/lam_um^4, k = 0."},
        {"cauchy_urbach_nk", py::entry<cauchy_urbach_nk>, kCauchyUrbachNkSignature,
         "Cauchy n plus Urbach absorption tail k (alpha0, Eu, lambda_g)."},
        {"sellmeier_nk", py::entry<sellmeier_nk>, kSellmeierNkSignature,
         "Up-to-three-term Sellmeier n (B3 = 0 drops the third term), k = 0."},
        {"sellmeier_urbach_nk", py::entry<sellmeier_urbach_nk>, kSellmeierUrbachNkSignature,
         "Sellmeier n plus Urbach absorption tail k."},
        {"lorentz_nk", py::entry<lorentz_nk>, kLorentzNkSignature,
         "Lorentz oscillators: osc rows are (E0, Gamma, f) in eV; returns sqrt(eps)."},
        {"drude_nk", py::entry<drude_nk>, kDrudeNkSignature, "Drude free-carrier model (omega_p, gamma, eps_inf)."},
        {"drude_lorentz_nk", py::entry<drude_lorentz_nk>, kDrudeLorentzNkSignature,
         "Combined Drude term plus Lorentz oscillators."},
        {"cody_lorentz_nk", py::entry<cody_lorentz_nk>, kCodyLorentzNkSignature,
         "Cody-Lorentz model with FFT Kramers-Kronig eps1 (may raise on bad params)."},
        {"fb_interband_nk", py::entry<fb_interband_nk>, kFbInterbandNkSignature,
         "Forouhi-Bloomer interband terms over n_inf."},
        {"fb_metal_nk", py::entry<fb_metal_nk>, kFbMetalNkSignature,
         "Forouhi-Bloomer metal: free-electron term plus interband terms."},
        {"ema_lichtenecker", py::entry<mix3<kEmaLichteneckerSignature, mat::ema::lichtenecker>>, kEmaLichteneckerSignature,
         nullptr},
        {"ema_looyenga", py::entry<mix3<kEmaLooyengaSignature, mat::ema::looyenga>>, kEmaLooyengaSignature, nullptr},
        {"ema_maxwell_garnett", py::entry<mix3<kEmaMaxwellGarnettSignature, mat::ema::maxwell_garnett>>,
         kEmaMaxwellGarnettSignature, nullptr},
        {"ema_bruggeman", py::entry<ema_bruggeman>, kEmaBruggemanSignature,
         "Bruggeman symmetric-medium permittivity (Newton-Raphson per point)."},
        {"ema_mori_tanaka",
         py::entry<mix4<kEmaMoriTanakaSignature, kParamL, 0.3333333333333333, mat::ema::mori_tanaka>>,
         kEmaMoriTanakaSignature, "Mori-Tanaka permittivity for ellipsoidal inclusions (depolarisation l)."},
        {"ema_power_law", py::entry<mix4<kEmaPowerLawSignature, kParamAlpha, 0.5, mat::ema::general_power_law>>,
         kEmaPowerLawSignature, "Birchak general power-law permittivity with exponent alpha."},
        {"ema_roughness", py::entry<ema_roughness>, kEmaRoughnessSignature,
         "50:50 roughness interface (Looyenga at f = 0.5)."},
        {"eps_to_nk", py::entry<eps_to_nk>, kEpsToNkSignature,
         "\xe2\x88\x9a\xce\xb5 for an array of permittivities (the EMA composition's final step)."},
        {"ubf_nk", py::entry<ubf_nk>, kUbfNkSignature,
         "UBF monolog-Lorentz model with FFT-KK eps1 (may raise on bad params)."},
        {"tauc_lorentz_nk", py::entry<tauc_lorentz_nk>, kTaucLorentzNkSignature,
         "Tauc-Lorentz model with FFT-KK eps1 (may raise on bad params)."},
        {"konstant_nk", py::entry<konstant_nk>, kKonstantNkSignature, "Wavelength-independent n + ik."},
        {"table_nk", py::entry<table_nk>, kTableNkSignature,
         "Linear table lookup of (n, k) over a wavelength grid, clamped ends, optional scale factors."},
    };
    // Registers one function per entry, in table order.
    for (const Entry& e : entries) py::add_function(module, py::method_def(e.name, e.fn, e.signature, e.doc));
}

}  // namespace quorvel_bind
