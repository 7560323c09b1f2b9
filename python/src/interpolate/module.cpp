// The `_interpolate` submodule: the class `UniInterpolator`, which wraps one
// core interpolator. Construction copies x and y and keeps the interpreter
// lock (the slope precomputation runs on the pool meanwhile); evaluation reads
// target_x in place with the lock released and hands the core's buffer to the
// result array.
#include <optional>
#include <string>

#include "bind/classes.hpp"
#include "bind/module.hpp"
#include "bind/numpy.hpp"
#include "core/format.hpp"
#include "interpolate/uni_interpolator.hpp"
#include "registry.hpp"

namespace quorvel_bind {
namespace {

using qv::interpolate::Signals;
using qv::interpolate::UniInterpolator;

#define QV_UNI_SIGNATURE "UniInterpolator(x, y, method=\"pchip\", robust=False, d=3, extrap=\"linear\")"

// y as the constructor takes it: a 2-D float64 array holds one signal per
// row, a 1-D one is a single signal; any memory layout is copied.
struct SignalsArg {
    Signals y;
    bool y_2d = false;
};

SignalsArg read_signals(PyObject* obj, std::size_t n_knots) {
    py::ensure_numpy();
    if (PyArray_Check(obj)) {
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        const int ndim = PyArray_NDIM(a);
        // A byte-swapped float64 array is another dtype here: its bytes would
        // be read wrongly.
        if (PyArray_TYPE(a) == NPY_FLOAT64 && PyArray_ISNOTSWAPPED(a) && (ndim == 1 || ndim == 2)) {
            py::ArrayView<double> view(a);
            if (ndim == 2) {
                if (view.dim(1) != n_knots)
                    py::raise_value_error(
                        qv::format("y row length ({}) must match x length ({})", view.dim(1), n_knots));
                py::Matrix<double> m = py::copy_2d_any_layout(view);
                return {Signals(m.rows, m.cols, std::move(m.values)), true};
            }
            if (view.dim(0) != n_knots)
                py::raise_value_error(qv::format("y length ({}) must match x length ({})", view.dim(0), n_knots));
            return {Signals(1, n_knots, py::copy_1d_any_layout(view)), false};
        }
    }
    py::raise_value_error("y must be a 1D or 2D numpy array");
}

PyObject* uni_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static const py::Signature sig(QV_UNI_SIGNATURE);
        auto a = py::bind_tuple<6>(sig, args, kwargs);
        auto x_arr = py::to_array<double>(a[0], "x", 1);
        const std::string method = a.given(2) ? py::to_string(a[2], "method") : std::string("pchip");
        const bool robust = a.given(3) ? py::to_bool(a[3], "robust") : false;
        const std::size_t d = a.given(4) ? py::to_usize(a[4], "d") : 3;
        const std::string extrap = a.given(5) ? py::to_string(a[5], "extrap") : std::string("linear");

        qv::vec<double> x = py::copy_1d_any_layout(x_arr);
        SignalsArg y = read_signals(a[1], x.size());
        UniInterpolator record =
            py::unwrap(UniInterpolator::create(std::move(x), std::move(y.y), y.y_2d, method, robust, d, extrap));
        return py::box<UniInterpolator>(type, std::move(record)).release();
    });
}

// The body of eval, derivative and __call__.
py::Ref evaluate(PyObject* self, PyObject* target_obj, std::size_t deriv, std::optional<bool> sorted_hint) {
    auto targets = py::to_array<double>(target_obj, "target_x", 1);
    std::span<const double> t;
    if (!targets.empty()) {
        if (!targets.contiguous()) py::raise_value_error("target_x must be contiguous");
        t = {targets.data(), targets.size()};
    }
    const UniInterpolator& record = py::unbox<UniInterpolator>(self);
    qv::Result<qv::Buffer<double>> values = py::without_gil([&] { return record.evaluate(t, deriv, sorted_hint); });
    qv::Buffer<double> out = py::unwrap(std::move(values));
    if (record.y_2d()) return py::adopt(std::move(out), {record.rows(), t.size()});
    return py::adopt(std::move(out), {t.size()});
}

constexpr char kUniEvalSignature[] = "eval($self, target_x)";

py::Ref uni_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kUniEvalSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return evaluate(self, a[0], 0, std::nullopt);
}

constexpr char kUniDerivativeSignature[] = "derivative($self, target_x)";

py::Ref uni_derivative(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kUniDerivativeSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return evaluate(self, a[0], 1, std::nullopt);
}

constexpr char kUniCallSignature[] = "__call__($self, target_x, deriv=0, sorted_hint=None)";

PyObject* uni_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static const py::Signature sig(kUniCallSignature);
        auto a = py::bind_tuple<3>(sig, args, kwargs);
        auto targets = py::to_array<double>(a[0], "target_x", 1);
        const std::size_t deriv = a.given(1) ? py::to_usize(a[1], "deriv") : 0;
        std::optional<bool> hint;
        if (a.given(2) && a[2] != Py_None) hint = py::to_bool(a[2], "sorted_hint");
        return evaluate(self, targets.object(), deriv, hint).release();
    });
}

constexpr char kUniGetXSignature[] = "get_x($self)";

py::Ref uni_get_x(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kUniGetXSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    return py::array_from(py::unbox<UniInterpolator>(self).x());
}

// An optional signal (row) index; None or omitted gives nothing.
std::optional<std::size_t> signal_arg(PyObject* o) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return py::to_usize(o, "signal");
}

// All rows of a table as the caller's shape of y gave them: 2-D, or the
// single row as 1-D.
py::Ref table_array(const Signals& table, bool as_2d) {
    std::span<const double> all(table.values.data(), table.values.size());
    if (as_2d) return py::array_from(all, {table.rows, table.cols});
    return py::array_from(table.row(0));
}

py::Ref table_row(const Signals& table, std::size_t s) {
    if (s >= table.rows) py::raise_value_error("signal index out of range");
    return py::array_from(table.row(s));
}

constexpr char kUniGetYSignature[] = "get_y($self, signal=None)";

py::Ref uni_get_y(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kUniGetYSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const std::optional<std::size_t> signal = signal_arg(a[0]);
    const UniInterpolator& record = py::unbox<UniInterpolator>(self);
    if (signal) return table_row(record.y(), *signal);
    return table_array(record.y(), record.y_2d());
}

constexpr char kUniGetSlopesSignature[] = "get_slopes($self, signal=None)";

py::Ref uni_get_slopes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kUniGetSlopesSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const std::optional<std::size_t> signal = signal_arg(a[0]);  // converted even when there are no slopes
    const UniInterpolator& record = py::unbox<UniInterpolator>(self);
    const Signals* slopes = record.slopes();
    if (slopes == nullptr) return py::Ref::borrow(Py_None);
    if (signal) return table_row(*slopes, *signal);
    return table_array(*slopes, record.y_2d() || slopes->rows != 1);
}

constexpr char kUniReduceSignature[] = "__reduce__($self)";

// (UniInterpolator, (x, y, method, robust, d, extrap)): the constructor's
// arguments; loading recomputes the slopes or weights.
py::Ref uni_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kUniReduceSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    const UniInterpolator& record = py::unbox<UniInterpolator>(self);
    py::Ref ctor_args = py::check_ref(PyTuple_New(6));
    py::Ref items[6] = {
        py::array_from(record.x()),
        table_array(record.y(), record.y_2d()),
        py::from_string(record.method_name()),
        py::from_bool(record.robust()),
        py::from_u64(record.d()),
        py::from_string(qv::interpolate::extrap_name(record.extrap())),
    };
    for (Py_ssize_t i = 0; i < 6; ++i) py::check_status(PyTuple_SetItem(ctor_args.get(), i, items[i].release()));
    py::Ref type = py::Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    return py::check_ref(PyTuple_Pack(2, type.get(), ctor_args.get()));
}

PyMethodDef* uni_methods() {
    static PyMethodDef methods[] = {
        *py::method_def("eval", py::entry<uni_eval>, kUniEvalSignature, nullptr),
        *py::method_def("derivative", py::entry<uni_derivative>, kUniDerivativeSignature, nullptr),
        *py::method_def("get_x", py::entry<uni_get_x>, kUniGetXSignature, nullptr),
        *py::method_def("get_y", py::entry<uni_get_y>, kUniGetYSignature, nullptr),
        *py::method_def("get_slopes", py::entry<uni_get_slopes>, kUniGetSlopesSignature, nullptr),
        *py::method_def("__reduce__", py::entry<uni_reduce>, kUniReduceSignature, nullptr),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

// One type object for the process, whichever module is initialised first.
py::OnceCell<PyObject*> uni_type;

PyObject* uni_interpolator_type(PyObject* module) {
    return uni_type.get_or_init([&] {
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&uni_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<UniInterpolator>)},
            {Py_tp_call, reinterpret_cast<void*>(&uni_call)},
            {Py_tp_methods, uni_methods()},
            {Py_tp_doc, const_cast<char*>(QV_UNI_SIGNATURE "\n--\n\n")},
            {0, nullptr},
        };
        // The dotted name gives the class its __module__; a bare name makes
        // CPython 3.12 warn at creation that the type has none (an error
        // under -W error). The type stays mutable so the package may move its
        // home for pickling.
        static PyType_Spec spec = {"quorvel._quorvel._interpolate.UniInterpolator", py::boxed_size<UniInterpolator>(),
                                   0, Py_TPFLAGS_DEFAULT, slots};
        return py::check_ref(PyType_FromModuleAndSpec(module, &spec, nullptr)).release();
    });
}

}  // namespace

void register_interpolate(PyObject* module) {
    py::ensure_numpy();
    py::add_object(module, uni_interpolator_type(module));
}

}  // namespace quorvel_bind
