// What a bounded least-squares run is given: a residual function, a source of
// Jacobians, the start point and the box. The residual function and the
// source are borrowed for the run; neither is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "core/alloc.hpp"
#include "core/result.hpp"

namespace qv::synthesis {

// A borrowed callable `Status(std::span<const double> x, vec<double>& out)`
// that clears `out` and fills it with the m residuals at x (or fails with a
// text). m must be the same at every x of a run. Finite-difference Jacobians
// call it from several pool threads at once, so it must only read shared
// state. The callable must outlive the ResidualFn.
class ResidualFn {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, ResidualFn>)
    ResidualFn(F& f) noexcept  // NOLINT: implicit by design, like a function reference
        : ctx_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* c, std::span<const double> x,
                                                                          vec<double>& out) -> Status {
              return (*static_cast<F*>(c))(x, out);
          }) {}

    Status operator()(std::span<const double> x, vec<double>& out) const { return call_(ctx_, x, out); }

private:
    void* ctx_;
    Status (*call_)(void*, std::span<const double>, vec<double>&);
};

// What a Jacobian source did with a request.
struct JacobianFill {
    bool filled = false;    // false: declined, the run differences the residuals instead
    std::size_t rows = 0;   // rows written when filled
};

// A source of Jacobians: fills J (m x n row-major, J[i*n + j] = d r_i / d x_j,
// resized by the source) at x, declines, or fails with a text. A source may
// keep state between fills; it is lent to one run at a time.
class JacobianSource {
public:
    virtual Result<JacobianFill> fill(std::span<const double> x, vec<double>& jac) = 0;

protected:
    ~JacobianSource() = default;
};

// Declines every request: every Jacobian comes from central differences.
class NoJacobian final : public JacobianSource {
public:
    Result<JacobianFill> fill(std::span<const double>, vec<double>&) override { return JacobianFill{}; }
};

struct LsqProblem {
    ResidualFn residual;
    JacobianSource& source;
    std::span<const double> x0;
    std::span<const double> lb;
    std::span<const double> ub;
};

}  // namespace qv::synthesis
