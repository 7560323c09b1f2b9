// Test hooks for the bounded least-squares engine, which has no public face
// of its own yet: the Householder QR and the triangular solves, the
// configuration checks, runs on Python-implemented problems (residuals and
// Jacobian as Python callables, called with the interpreter lock taken for
// each call) and runs on a built-in problem whose residuals and Jacobian are
// computed in C++, for timing the solvers alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "bind/containers.hpp"
#include "bind/module.hpp"
#include "bind/numpy.hpp"
#include "smatrix/block_lanes.hpp"
#include "synthesis/damped_step.hpp"
#include "synthesis/fd_jacobian.hpp"
#include "synthesis/householder_qr.hpp"
#include "synthesis/lsq_driver.hpp"
#include "synthesis/tall_skinny_qr.hpp"
#include "synthesis/triangular_solve.hpp"
#include "testhooks/hooks.hpp"
#include "testhooks/lsq_args.hpp"

namespace {

namespace syn = qv::synthesis;

py::Matrix<double> matrix_arg(PyObject* o, const char* param) {
    return py::copy_2d_any_layout(py::to_array<double>(o, param, 2));
}

qv::vec<double> vector_arg(PyObject* o, const char* param) {
    return py::copy_1d_any_layout(py::to_array<double>(o, param, 1));
}

py::Ref matrix_result(std::span<const double> values, std::size_t rows, std::size_t cols) {
    return py::array_from(values, {rows, cols});
}

// Factorises a in place and applies the same reflections to b. b may be longer than a has rows,
// and it is returned whole. A failing Status from the kernel is raised through unwrap.
py::Ref lsq_qr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("lsq_qr(a, b)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    py::Matrix<double> m = matrix_arg(a[0], "a");
    qv::vec<double> b = vector_arg(a[1], "b");
    if (b.size() < m.rows) py::raise_value_error("b is shorter than the rows of a");
    py::unwrap(syn::householder_qr_in_place(m.values, b, m.rows, m.cols));
    // PyTuple_SetItem steals the released references, so each element is handed to the tuple
    // exactly once.
    py::Ref out = py::check_ref(PyTuple_New(2));
    PyTuple_SetItem(out.get(), 0, matrix_result(m.values, m.rows, m.cols).release());
    PyTuple_SetItem(out.get(), 1, py::array_from(std::span<const double>(b)).release());
    return out;
}

// The QR kernel capped at a lane width while the scope lasts (the solver's
// cap, process-wide: the hooks that use it are called from one thread).
struct QrLanesFor {
    explicit QrLanesFor(std::size_t w) { qv::smatrix::detail::set_lane_width_limit(w); }
    // The destructor always resets the limit to kWideLanes rather than to the limit in force
    // before, so these scopes should not nest.
    ~QrLanesFor() { qv::smatrix::detail::set_lane_width_limit(qv::smatrix::detail::kWideLanes); }
    QrLanesFor(const QrLanesFor&) = delete;
    QrLanesFor& operator=(const QrLanesFor&) = delete;
};

// Checks shapes before any work: b needs exactly one entry per row, scale and diagonal are absent
// (empty) or hold one entry per column, and a needs at least one column. Example: a 10 x 3 a with
// a diagonal gives work for 10 rows and 3 columns plus the diagonal rows, and returns a 3 x 3 R
// and 3 entries of Q^T b.
py::Ref lsq_tsqr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("lsq_tsqr(a, b, scale=None, diagonal=None, lane_width=8)");
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    py::Matrix<double> m = matrix_arg(a[0], "a");
    qv::vec<double> b = vector_arg(a[1], "b");
    qv::vec<double> scale, diagonal;
    if (a.given(2) && a[2] != Py_None) scale = vector_arg(a[2], "scale");
    if (a.given(3) && a[3] != Py_None) diagonal = vector_arg(a[3], "diagonal");
    // lane_width defaults to 8 when it is not given; any given value goes straight to the cap.
    const std::size_t lanes = a.given(4) ? py::to_usize(a[4], "lane_width") : 8;
    const std::size_t n = m.cols;
    if (b.size() != m.rows) py::raise_value_error("b must hold one entry per row of a");
    if ((!scale.empty() && scale.size() != n) || (!diagonal.empty() && diagonal.size() != n))
        py::raise_value_error("scale and diagonal must hold one entry per column of a");
    if (n == 0) py::raise_value_error("a needs at least one column");
    syn::TsqrWork work;
    // The third argument sizes the work for the stacked diagonal rows only when a diagonal was
    // supplied.
    work.resize(m.rows, n, !diagonal.empty());
    qv::vec<double> r(n * n), qtb(n);
    {
        const QrLanesFor cap(lanes);
        // The factorisation runs with the interpreter lock released; the captured vectors stay
        // alive because the call returns only when the lambda is done.
        py::unwrap(py::without_gil(
            [&] { return syn::tall_skinny_qr(m.values, b, m.rows, n, scale, diagonal, work, r, qtb); }));
    }
    return py::tuple_of({matrix_result(r, n, n), py::array_from(std::span<const double>(qtb))});
}

// The best time of `repeat` factorisations of one matrix, its work sized
// once (as a loop sizes it for a run): the factorisation alone, without the
// conversion of the arguments.
py::Ref lsq_tsqr_seconds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("lsq_tsqr_seconds(a, b, repeat)");
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    py::Matrix<double> m = matrix_arg(a[0], "a");
    qv::vec<double> b = vector_arg(a[1], "b");
    const std::size_t repeat = py::to_usize(a[2], "repeat");
    const std::size_t n = m.cols;
    // One message covers all three conditions. Rejecting repeat = 0 makes the loop run at least
    // once.
    if (b.size() != m.rows || n == 0 || repeat == 0)
        py::raise_value_error("a needs columns, b one entry per row of a, repeat at least 1");
    syn::TsqrWork work;
    work.resize(m.rows, n, false);
    qv::vec<double> r(n * n), qtb(n);
    double best = 0.0;
    // The lambda returns nothing, so a failed factorisation just ends the loop: best keeps the
    // minimum so far, or 0.0 if the first run fails.
    py::without_gil([&] {
        for (std::size_t i = 0; i < repeat; ++i) {
            // Only the factorisation is timed. The work, r and qtb are reused across repeats, as
            // in a solver loop.
            const auto t0 = std::chrono::steady_clock::now();
            const qv::Status st = syn::tall_skinny_qr(m.values, b, m.rows, n, {}, {}, work, r, qtb);
            const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (!st.ok()) return;
            // The first run seeds best and later runs keep the minimum: times of 3, 2 and 4 ms
            // give 2 ms.
            best = i == 0 ? dt : std::min(best, dt);
        }
    });
    return py::from_f64(best);
}

py::Ref lsq_tsqr_block_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("lsq_tsqr_block_rows(cols)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // Reports the block height the tall-skinny QR picks for that column count; no matrix is
    // needed.
    return py::from_u64(syn::tsqr_block_rows(py::to_usize(a[0], "cols")));
}

// One body serves both solves: Transposed picks the solver and the signature text at compile time.
template <bool Transposed>
py::Ref triangular(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(Transposed ? "lsq_forward_substitute_transpose(r, c)" : "lsq_back_substitute(r, c)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    py::Matrix<double> r = matrix_arg(a[0], "r");
    qv::vec<double> c = vector_arg(a[1], "c");
    const std::size_t n = r.cols;
    // Only the first n rows of the row-major r are used, because the span takes its first n*n
    // values. Example: a 5 x 3 r gives n = 3 and uses 9 values, rows 0 to 2. c may be longer than
    // n.
    if (r.rows < n || c.size() < n) py::raise_value_error("r needs at least n rows and c at least n entries");
    qv::vec<double> out(n);
    std::span<const double> rs(r.values.data(), n * n);
    py::unwrap(Transposed ? syn::forward_substitute_transpose(rs, c, n, out) : syn::back_substitute(rs, c, n, out));
    return py::array_from(std::span<const double>(out));
}

py::Ref lsq_damped_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("lsq_damped_step(r, qtr, d, root_damping)");
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    py::Matrix<double> r = matrix_arg(a[0], "r");
    qv::vec<double> qtr = vector_arg(a[1], "qtr");
    qv::vec<double> d = vector_arg(a[2], "d");
    const double root_damping = py::to_f64(a[3], "root_damping");
    const std::size_t n = d.size();
    if (r.rows != n || r.cols != n || qtr.size() < n) py::raise_value_error("r must be n x n and qtr hold n entries");
    syn::detail::DampedStepWork work;
    work.resize(n);
    qv::vec<double> h(n);
    std::span<const double> rs(r.values.data(), n * n);
    py::unwrap(syn::detail::solve_damped_step(rs, qtr, d, root_damping, work, h));
    return py::tuple_of({py::array_from(std::span<const double>(h)),
                         matrix_result(std::span<const double>(work.s).first(n * n), n, n)});
}

}  // namespace

namespace quorvel_hooks {

namespace syn = qv::synthesis;

// An LmConfig from a dict of field overrides, checked in the order the
// Python configuration class will check them: the numbers, then the three
// texts.
syn::LmConfig config_arg(PyObject* o) {
    // Starts from LmConfig's defaults. None or an absent argument returns them without any check.
    syn::LmConfig c;
    if (o == nullptr || o == Py_None) return c;
    if (!PyDict_Check(o)) py::raise_type_error("argument 'config': expected a dict");
    // The text fields stay strings until the numbers have been checked, so if check_lm_config
    // rejects the numbers, that error is raised before any text is parsed.
    std::string damping = "gain_ratio", jacobian = "analytic", optimizer = "builtin";
    // Keys are applied in dict order. An unknown key raises at once, before any checking.
    for (const py::DictEntry& e : py::dict_entries(o)) {
        const std::string k = py::to_string(e.key.get(), "config");
        PyObject* value = e.value.get();
        if (k == "max_iterations") c.max_iterations = py::to_u64(value, "max_iterations");
        else if (k == "max_evals") c.max_evals = py::to_u64(value, "max_evals");
        else if (k == "ftol") c.ftol = py::to_f64(value, "ftol");
        else if (k == "xtol") c.xtol = py::to_f64(value, "xtol");
        else if (k == "gtol") c.gtol = py::to_f64(value, "gtol");
        else if (k == "lambda_init") c.lambda_init = py::to_f64(value, "lambda_init");
        else if (k == "lambda_up") c.lambda_up = py::to_f64(value, "lambda_up");
        else if (k == "lambda_down") c.lambda_down = py::to_f64(value, "lambda_down");
        else if (k == "gtol_scale_invariant") c.gtol_scale_invariant = py::to_bool(value, "gtol_scale_invariant");
        else if (k == "damping") damping = py::to_string(value, "damping");
        else if (k == "jacobian") jacobian = py::to_string(value, "jacobian");
        else if (k == "optimizer") optimizer = py::to_string(value, "optimizer");
        else py::raise_value_error("unknown config key " + k);
    }
    // At this point damping, jacobian and optimizer in c still hold their defaults; only the
    // numeric fields carry overrides.
    py::unwrap(syn::check_lm_config(c));
    // The texts are parsed in turn, so of two bad texts the damping error comes before jacobian's,
    // and jacobian's before optimizer's.
    c.damping = py::unwrap(syn::parse_damping(damping));
    c.jacobian = py::unwrap(syn::parse_jacobian_mode(jacobian));
    c.optimizer = py::unwrap(syn::parse_backend(optimizer));
    return c;
}

// termination and backend are written as their text names; x becomes a new 1-D array.
py::Ref report_dict(const syn::ThicknessReport& r) {
    py::Ref d = py::check_ref(PyDict_New());
    // PyDict_SetItemString does not steal, so v's own reference is released when the lambda
    // returns.
    auto put = [&](const char* k, py::Ref v) { py::check_status(PyDict_SetItemString(d.get(), k, v.get())); };
    put("x", py::array_from(std::span<const double>(r.x)));
    put("cost", py::from_f64(r.cost));
    put("iterations", py::from_u64(r.iterations));
    put("evals", py::from_u64(r.evals));
    put("gain_ratio", py::from_f64(r.gain_ratio));
    put("analytic_jacobians", py::from_u64(r.analytic_jacobians));
    put("termination", py::from_string(syn::termination_name(r.termination)));
    put("backend", py::from_string(syn::backend_text(r.backend)));
    return d;
}

}  // namespace quorvel_hooks

namespace {

using quorvel_hooks::config_arg;
using quorvel_hooks::report_dict;

// Writes the same twelve keys that config_arg accepts, with the enum fields as text.
py::Ref config_dict(const syn::LmConfig& c) {
    py::Ref d = py::check_ref(PyDict_New());
    auto put = [&](const char* k, py::Ref v) { py::check_status(PyDict_SetItemString(d.get(), k, v.get())); };
    put("max_iterations", py::from_u64(c.max_iterations));
    put("max_evals", py::from_u64(c.max_evals));
    put("ftol", py::from_f64(c.ftol));
    put("xtol", py::from_f64(c.xtol));
    put("gtol", py::from_f64(c.gtol));
    put("lambda_init", py::from_f64(c.lambda_init));
    put("lambda_up", py::from_f64(c.lambda_up));
    put("lambda_down", py::from_f64(c.lambda_down));
    put("damping", py::from_string(syn::damping_text(c.damping)));
    put("gtol_scale_invariant", py::from_bool(c.gtol_scale_invariant));
    put("jacobian", py::from_string(syn::jacobian_mode_text(c.jacobian)));
    put("optimizer", py::from_string(syn::backend_text(c.optimizer)));
    return d;
}

py::Ref lsq_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("lsq_config(config)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // Builds, checks and echoes the configuration; every error comes from config_arg.
    return config_dict(config_arg(a[0]));
}


// Python callables behind the engine's callbacks. The run goes on with the
// interpreter lock released (central differences call the residuals from
// pool threads); each call takes the lock for itself. A Python exception
// becomes the callback's error text ("Type: message"); the first one is kept
// and raised as it was when the run fails, or when it is not an Exception
// (KeyboardInterrupt, SystemExit) even if the loop went on past it.
class PyProblem final : public syn::JacobianSource {
public:
    // Holds borrowed references: the hook's arguments keep fun and jac alive for the whole run. A
    // null jac means fill always declines.
    PyProblem(PyObject* fun, PyObject* jac) : fun_(fun), jac_(jac) {}
    // Only exc_ is owned. PyGILState_Ensure makes the release correct whether or not the caller
    // already holds the lock.
    ~PyProblem() {
        if (exc_ != nullptr) {
            PyGILState_STATE st = PyGILState_Ensure();
            Py_DECREF(exc_);
            PyGILState_Release(st);
        }
    }

    // Re-enters the interpreter for each call, converts the returned array and replaces the
    // contents of out. Any failure, conversion included, becomes the returned Status.
    qv::Status residual(std::span<const double> x, qv::vec<double>& out) {
        return with_gil([&] {
            py::Ref res = call(fun_, x);
            qv::vec<double> v = py::copy_1d_any_layout(py::to_array<double>(res.get(), "residuals", 1));
            out.assign(v.begin(), v.end());
        });
    }

    // The fill records the row count of the returned array. When jac_ is absent, or the callable
    // returns None, the fill declines and jac is left untouched; an error from the callable
    // propagates through QV_TRY.
    qv::Result<syn::JacobianFill> fill(std::span<const double> x, qv::vec<double>& jac) override {
        syn::JacobianFill filled;  // declined unless the callable returns an array
        if (jac_ == nullptr) return filled;
        QV_TRY(with_gil([&] {
            py::Ref res = call(jac_, x);
            // None declines for this point only; filled keeps its default.
            if (res.get() == Py_None) return;
            py::Matrix<double> m = py::copy_2d_any_layout(py::to_array<double>(res.get(), "jacobian", 2));
            jac.assign(m.values.begin(), m.values.end());
            filled = {true, m.rows};
        }));
        return filled;
    }

    // Raises the kept Python exception when the run failed or when it is
    // not an Exception (lock held).
    void reraise(bool run_failed) {
        // Nothing is kept, so the engine's own status alone decides what the caller sees.
        if (exc_ == nullptr) return;
        // Example: a ValueError in fun during a run that still succeeded is dropped, while a
        // KeyboardInterrupt is raised even then.
        if (!run_failed && PyObject_IsInstance(exc_, PyExc_Exception) == 1) return;
        // PyErr_SetRaisedException steals the reference, so exc_ is cleared to keep the destructor
        // from releasing it a second time.
        PyErr_SetRaisedException(exc_);
        exc_ = nullptr;
        throw py::PyErrSet();
    }

private:
    // x goes to the callable as a new 1-D array. A Python exception from the call becomes a C++
    // throw in check_ref, which with_gil catches.
    static py::Ref call(PyObject* fn, std::span<const double> x) {
        py::Ref arr = py::array_from(x);
        return py::check_ref(PyObject_CallFunctionObjArgs(fn, arr.get(), nullptr));
    }

    // Runs fn with the interpreter lock; a Python exception becomes the
    // error text, and the first one is kept.
    template <class Fn>
    qv::Status with_gil(Fn&& fn) {
        // Ensure works both on pool threads that have never held the lock and on a thread that
        // already holds it.
        PyGILState_STATE st = PyGILState_Ensure();
        qv::Status out;
        try {
            // Polls inside run the signal check with the lock held, not the
            // released call's check, which would wait for the lock.
            const qv::InterruptScope lock_held{&py::check_signals};
            fn();
        } catch (...) {
            // The caught exception, C++ or Python, is first set as the Python error indicator, so
            // both kinds end up as one exception object.
            py::set_error_from_exception();
            // e is taken out and put back with an extra reference: take_error_description consumes
            // the indicator, while e survives to be kept or released.
            PyObject* e = PyErr_GetRaisedException();
            PyErr_SetRaisedException(Py_NewRef(e));
            out = qv::Error(py::take_error_description());
            // Only the first exception is kept. Later ones, which may come from other pool
            // threads, are released once their text is recorded.
            if (exc_ == nullptr) exc_ = e;
            else Py_XDECREF(e);
        }
        PyGILState_Release(st);
        return out;
    }

    // Residual callable, borrowed.
    PyObject* fun_;
    // Jacobian callable or null, borrowed.
    PyObject* jac_;
    // The first exception raised in a callback. It is owned until reraise hands it to the
    // interpreter or the destructor releases it.
    PyObject* exc_ = nullptr;
};

// Start point and bounds as given; box_args checks no sizes.
struct Box {
    qv::vec<double> x0, lb, ub;
};

Box box_args(PyObject* x0, PyObject* lb, PyObject* ub) {
    return {vector_arg(x0, "x0"), vector_arg(lb, "lb"), vector_arg(ub, "ub")};
}

// The engine runs with the lock released, and PyProblem takes the lock back for each callback.
// reraise runs once without_gil has returned and the lock is held again. It comes before unwrap,
// so a kept Python exception takes precedence over the engine's error text.
py::Ref lsq_solve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("lsq_solve(fun, x0, lb, ub, jac=None, config=None)");
    auto a = py::bind<6>(sig, args, nargs, kwnames);
    Box box = box_args(a[1], a[2], a[3]);
    PyObject* jac = a.given(4) && a[4] != Py_None ? a[4] : nullptr;
    syn::LmConfig config = config_arg(a.given(5) ? a[5] : nullptr);
    PyProblem problem(a[0], jac);
    // The engine gets the residual as a callable and the problem itself as its JacobianSource.
    auto residual = [&](std::span<const double> x, qv::vec<double>& out) { return problem.residual(x, out); };
    qv::Result<syn::ThicknessReport> rep =
        py::without_gil([&] { return syn::run_optimizer({residual, problem, box.x0, box.lb, box.ub}, config); });
    problem.reraise(!rep.ok());
    return report_dict(py::unwrap(std::move(rep)));
}

py::Ref lsq_fd_jacobian(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("lsq_fd_jacobian(fun, x)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    qv::vec<double> x = vector_arg(a[1], "x");
    PyProblem problem(a[0], nullptr);
    auto residual = [&](std::span<const double> xs, qv::vec<double>& out) { return problem.residual(xs, out); };
    qv::vec<double> jac;
    // The lock is released because central differences may call the residual from pool threads.
    // The returned count is the number of residual evaluations.
    qv::Result<std::uint64_t> evals = py::without_gil([&] { return syn::build_jacobian(residual, x, jac); });
    problem.reraise(!evals.ok());
    const std::uint64_t count = py::unwrap(std::move(evals));
    // jac is read as row-major with one column per entry of x, so rows is its size divided by
    // len(x). Example: 3 residuals at a 2-vector give 6 values and 3 rows. An empty x gives a 0 x
    // 0 result.
    const std::size_t rows = x.empty() ? 0 : jac.size() / x.size();
    py::Ref out = py::check_ref(PyTuple_New(2));
    PyTuple_SetItem(out.get(), 0, matrix_result(jac, rows, x.size()).release());
    PyTuple_SetItem(out.get(), 1, py::from_u64(count).release());
    return out;
}

// r(x) = A tanh(x) - y, with J = A diag(1 - tanh(x)^2): a dense, smooth,
// nonlinear problem whose evaluations cost O(mn), far below the O(mn^2) of
// a solver iteration.
class TanhModel final : public syn::JacobianSource {
public:
    // a must be len(y) x len(x0), which lsq_solve_tanh checks. t_ is scratch with one entry per
    // column.
    TanhModel(py::Matrix<double> a, qv::vec<double> y) : a_(std::move(a)), y_(std::move(y)), t_(a_.cols) {}

    // Computes tanh once per column into t_, then each residual as the dot product of a row with
    // t_, for O(mn) work. The elapsed time is added to seconds_.
    qv::Status residual(std::span<const double> x, qv::vec<double>& out) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t m = a_.rows, n = a_.cols;
        for (std::size_t j = 0; j < n; ++j) t_[j] = std::tanh(x[j]);
        out.resize(m);
        for (std::size_t i = 0; i < m; ++i) {
            const double* row = a_.values.data() + i * n;
            double s = 0.0;
            for (std::size_t j = 0; j < n; ++j) s += row[j] * t_[j];
            out[i] = s - y_[i];
        }
        seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return {};
    }

    // Stores the derivative 1 - tanh^2 for each column in t_ and scales each column of A by it.
    // Example: x_j = 0 gives a factor of 1, so column j equals A's; a large |x_j| drives it toward
    // 0. The fill never declines and always covers all m rows.
    qv::Result<syn::JacobianFill> fill(std::span<const double> x, qv::vec<double>& jac) override {
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t m = a_.rows, n = a_.cols;
        for (std::size_t j = 0; j < n; ++j) {
            const double t = std::tanh(x[j]);
            t_[j] = 1.0 - t * t;
        }
        jac.resize(m * n);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) jac[i * n + j] = a_.values[i * n + j] * t_[j];
        seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return syn::JacobianFill{true, m};
    }

    // Total seconds spent in residual and fill, summed over every call.
    double eval_seconds() const { return seconds_; }

private:
    py::Matrix<double> a_;
    qv::vec<double> y_;
    qv::vec<double> t_;  // the run calls the model from one thread: its Jacobian is analytic
    // Accumulates across calls and is never reset, so each model serves one run.
    double seconds_ = 0.0;
};

// seconds is the wall time of the whole run, model time included. eval_seconds isolates the time
// spent on residuals and Jacobians, so the difference is the solver's share.
py::Ref lsq_solve_tanh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("lsq_solve_tanh(a, y, x0, lb, ub, config=None)");
    auto a = py::bind<6>(sig, args, nargs, kwnames);
    py::Matrix<double> mat = matrix_arg(a[0], "a");
    qv::vec<double> y = vector_arg(a[1], "y");
    Box box = box_args(a[2], a[3], a[4]);
    if (y.size() != mat.rows || box.x0.size() != mat.cols)
        py::raise_value_error("a must be len(y) x len(x0)");
    syn::LmConfig config = config_arg(a.given(5) ? a[5] : nullptr);
    TanhModel model(std::move(mat), std::move(y));
    auto residual = [&](std::span<const double> x, qv::vec<double>& out) { return model.residual(x, out); };
    double seconds = 0.0;
    qv::Result<syn::ThicknessReport> rep = py::without_gil([&] {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = syn::run_optimizer({residual, model, box.x0, box.lb, box.ub}, config);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return r;
    });
    // An engine failure raises here through unwrap, before the timing keys are added.
    py::Ref d = report_dict(py::unwrap(std::move(rep)));
    py::check_status(PyDict_SetItemString(d.get(), "seconds", py::from_f64(seconds).get()));
    py::check_status(PyDict_SetItemString(d.get(), "eval_seconds", py::from_f64(model.eval_seconds()).get()));
    return d;
}

// Each hook is registered by initialising a namespace-scope constant, so registration happens when
// this file's statics are initialised.
const bool registered_qr = quorvel_hooks::add(py::method_def(
    "lsq_qr", py::entry<lsq_qr>, "lsq_qr(a, b)",
    "Householder QR in place: (A transformed, b transformed), or ValueError with the factorisation's text."));
const bool registered_tsqr = quorvel_hooks::add(py::method_def(
    "lsq_tsqr", py::entry<lsq_tsqr>, "lsq_tsqr(a, b, scale=None, diagonal=None, lane_width=8)",
    "The tall-skinny QR of a diag(scale) stacked on diag(diagonal), the QR kernel capped at lane_width lanes "
    "(0: the baseline kernel, 4: AVX2, 8: AVX-512F; as the CPU allows): (R, the first n entries of Q^T b), or ValueError with the factorisation's text."));
const bool registered_tsqr_seconds = quorvel_hooks::add(py::method_def(
    "lsq_tsqr_seconds", py::entry<lsq_tsqr_seconds>, "lsq_tsqr_seconds(a, b, repeat)",
    "Best seconds of `repeat` tall-skinny QRs of a with b, the work sized once (0.0 when the factorisation fails)."));
const bool registered_tsqr_rows = quorvel_hooks::add(py::method_def(
    "lsq_tsqr_block_rows", py::entry<lsq_tsqr_block_rows>, "lsq_tsqr_block_rows(cols)",
    "Rows of the tall-skinny QR's blocks for a matrix of `cols` columns."));
const bool registered_damped = quorvel_hooks::add(py::method_def(
    "lsq_damped_step", py::entry<lsq_damped_step>, "lsq_damped_step(r, qtr, d, root_damping)",
    "The damped step h minimising |[R; root_damping diag(d)] h + [qtr; 0]| from the upper triangle of the n x n r, "
    "and the damped system's triangular factor S (S^T S = R^T R + root_damping^2 diag(d)^2): (h, S), or "
    "ValueError with the solve's text."));
const bool registered_back = quorvel_hooks::add(py::method_def(
    "lsq_back_substitute", py::entry<triangular<false>>, "lsq_back_substitute(r, c)",
    "Solution of R x = c for the upper triangle of the first n rows of r (n = columns)."));
const bool registered_forward = quorvel_hooks::add(py::method_def(
    "lsq_forward_substitute_transpose", py::entry<triangular<true>>, "lsq_forward_substitute_transpose(r, c)",
    "Solution of R^T x = c for the upper triangle of the first n rows of r (n = columns)."));
const bool registered_config = quorvel_hooks::add(py::method_def(
    "lsq_config", py::entry<lsq_config>, "lsq_config(config)",
    "The least-squares configuration built from a dict of overrides, as a dict, or ValueError."));
const bool registered_solve = quorvel_hooks::add(py::method_def(
    "lsq_solve", py::entry<lsq_solve>, "lsq_solve(fun, x0, lb, ub, jac=None, config=None)",
    "Bounded least squares on Python callables fun(x) -> residuals and jac(x) -> Jacobian or None; the report "
    "as a dict."));
const bool registered_fd = quorvel_hooks::add(py::method_def(
    "lsq_fd_jacobian", py::entry<lsq_fd_jacobian>, "lsq_fd_jacobian(fun, x)",
    "Central-difference Jacobian of fun at x and the number of evaluations it took."));
const bool registered_tanh = quorvel_hooks::add(py::method_def(
    "lsq_solve_tanh", py::entry<lsq_solve_tanh>, "lsq_solve_tanh(a, y, x0, lb, ub, config=None)",
    "Bounded least squares on r(x) = a tanh(x) - y evaluated in C++; the report with 'seconds' (whole run) and "
    "'eval_seconds' (residuals and Jacobians)."));

}  // namespace
