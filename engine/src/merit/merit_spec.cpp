/*
 * Builds and checks the merit specification and the simulated-curve record. MeritSpec only grows
 * by appending. add_key registers an angle and curve pair and opens a residual count of zero for
 * it. add_target and add_color_demand check an item against an existing key, then add its
 * residuals to that key's group count and to the total. A SimCurves is first made on its grids by
 * make_sim_curves and then filled row by row through store_intensity and store_complex, which
 * refuse any row whose length is not angles x wavelengths. Keys must therefore exist before
 * targets or demands name them, and the grids before any row is stored.
 */
#include "merit/merit_spec.hpp"

#include <cmath>
#include <cstring>

#include "core/format.hpp"

namespace qv::synthesis {

// The switch covers the four enumerators; any other value of the underlying type falls out of it
// and reads as "Linear".
std::string_view transform_display_name(SimTransform t) noexcept {
    switch (t) {
        case SimTransform::Linear: return "Linear";
        case SimTransform::Log: return "Log";
        case SimTransform::Phase: return "Phase";
        case SimTransform::Complex: return "Complex";
    }
    return "Linear";
}

// Matching is exact and case-sensitive, so the capitalised display names ("Log") and padded text
// (" log") both give none.
std::optional<SimTransform> transform_from_text(std::string_view text) noexcept {
    if (text == "linear") return SimTransform::Linear;
    if (text == "log") return SimTransform::Log;
    if (text == "phase") return SimTransform::Phase;
    if (text == "complex") return SimTransform::Complex;
    return std::nullopt;
}

// The buffer is sized to the input and filled bytewise; the copy is skipped for an empty span,
// which leaves an empty buffer rather than a null pointer.
SharedComplexArray make_shared_complex(std::span<const Complex> values) {
    auto buf = std::allocate_shared<qv::Buffer<Complex>>(qv::MiAllocator<qv::Buffer<Complex>>{}, values.size());
    if (!values.empty()) std::memcpy(static_cast<void*>(buf->data()), values.data(), values.size() * sizeof(Complex));
    return buf;
}

// An empty span or a single finite value passes; a NaN or infinity fails the finiteness test, and
// equal neighbours fail the strict comparison, e.g. {1, 2, 2} is refused at the third value.
bool strictly_increasing_finite(std::span<const double> xs) noexcept {
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (!std::isfinite(xs[i])) return false;
        if (i > 0 && !(xs[i] > xs[i - 1])) return false;
    }
    return true;
}

// The check keeps the key count below kUnsetKey before appending, so the new index fits the 32-bit
// return and stays below kUnsetKey; group_sizes_ grows in step with keys_, so group_size(k) exists
// for every returned k.
std::uint32_t MeritSpec::add_key(double angle_deg, CurveId curve) {
    check(keys_.size() < kUnsetKey, "MeritSpec: key index space exhausted");
    keys_.push_back(MeritKey{angle_deg, curve});
    group_sizes_.push_back(0);
    return static_cast<std::uint32_t>(keys_.size() - 1);
}

// Every check runs before any member is touched, so a refused target leaves keys, targets and
// counts as they were; e.g. 3 wavelengths with 3 targets and 2 tolerances is refused as a length
// mismatch.
Status MeritSpec::add_target(MeritTarget t) {
    const std::size_t n = spectralweave::view(t.wl).size();
    const std::size_t nt = spectralweave::view(t.targets).size();
    const std::size_t ns = spectralweave::view(t.tols).size();
    const std::size_t nb = spectralweave::view(t.band).size();
    if (n != nt || n != ns) return Error(qv::format("MeritTarget length mismatch: wl={} targets={} tols={}", n, nt, ns));
    if (nb != 0 && nb != n) return Error(qv::format("MeritTarget band mismatch: wl={} band={}", n, nb));
    if (t.key_idx >= keys_.size())
        return Error(qv::format("key_idx {} out of range ({} keys registered)", t.key_idx, keys_.size()));
    const CurveId curve = keys_[t.key_idx].curve;
    // A phase target is compared against the complex amplitude row, which only phase-capable
    // curves have.
    if (t.phase && !is_phase_capable(curve))
        return Error(qv::format("phase demand on {}: absorption/unpolarized curves have no phase", curve_name(curve)));
    // The factor must be 1 within 1e-12, so 1.0000001 is refused; the negated comparison also
    // refuses a NaN factor.
    if (t.transform == SimTransform::Phase && !(std::fabs(t.norm_factor - 1.0) <= 1e-12))
        return Error(qv::format("phase transform needs norm_factor == 1 (got {}); pass raw values", t.norm_factor));
    // Zero passes is accepted; only negative, infinite or NaN counts are refused, and only phase
    // targets may carry passes at all.
    if (t.differential_passes) {
        if (!t.phase) return Error("differential_passes without phase: PD demands are phase-only");
        const double p = *t.differential_passes;
        if (!std::isfinite(p) || p < 0.0)
            return Error(qv::format("differential passes must be finite and >= 0 (got {})", p));
    }
    if (!std::isfinite(t.weight) || t.weight < 0.0)
        return Error(qv::format("weight must be finite and >= 0 (got {})", t.weight));
    if (t.count_norm) {
        const double c = *t.count_norm;
        // The negated comparison refuses zero and negative values, so the frame's sum is never
        // divided by zero.
        if (!std::isfinite(c) || !(c > 0.0)) return Error(qv::format("count_norm must be finite and > 0 (got {})", c));
        if (t.integral) return Error("integral targets reject count_norm (the mean already is one)");
    }
    // A target without wavelengths would still count one residual when
    // integral, and it can never meet a simulated grid, so its key would read
    // as missing on every evaluation.
    if (n == 0) return Error("MeritTarget wavelengths must be non-empty");
    // The residual evaluation walks the wavelengths with a forward cursor and
    // locates the first one by bisection: both need an ascending, finite grid.
    if (!strictly_increasing_finite(spectralweave::view(t.wl)))
        return Error("MeritTarget wavelengths must be finite and strictly increasing");
    // An integral target adds one residual and any other adds one per wavelength; e.g. a 5-point
    // frame adds 5 to its key's group and to the total, or 1 if integral.
    const std::size_t count = t.residual_count();
    group_sizes_[t.key_idx] += count;
    n_residuals_ += count;
    targets_.push_back(std::move(t));
    return Status::success();
}

// Only the key index is checked; each demand adds exactly one residual to its key's group and to
// the total.
Status MeritSpec::add_color_demand(ColorDemand demand) {
    if (demand.key_idx >= keys_.size())
        return Error(qv::format("key_idx {} out of range ({} keys registered)", demand.key_idx, keys_.size()));
    group_sizes_[demand.key_idx] += 1;
    n_residuals_ += 1;
    demands_.push_back(std::move(demand));
    return Status::success();
}

namespace {
// An absorptance has no intensity row of its own.
constinit const SharedArray no_row;
}  // namespace

// An absorptance gets the shared null no_row instead of a slot; front ids index rows by code, back
// ids index back by back_index.
const SharedArray& SimCurves::intensity(CurveId c) const noexcept {
    if (is_absorptance(c)) return no_row;
    return is_front(c) ? rows[code(c)] : back[back_index(c)];
}

namespace {

// The complex slot of a phase-capable curve, as const as the record.
template <class Sim>
auto* complex_slot(Sim& sim, CurveId c) noexcept {
    using Slot = decltype(&sim.complex_rows[0]);
    // Only these eight ids have a complex slot, and slots 2 and 5 of complex_rows are never
    // returned; any other id yields a null of the slot's own pointer type, so const and mutable
    // callers both get a typed null.
    switch (c) {
        case CurveId::Rs: return &sim.complex_rows[0];
        case CurveId::Rp: return &sim.complex_rows[1];
        case CurveId::Ts: return &sim.complex_rows[3];
        case CurveId::Tp: return &sim.complex_rows[4];
        case CurveId::RBs: return &sim.back_complex_rows[0];
        case CurveId::RBp: return &sim.back_complex_rows[1];
        case CurveId::TBs: return &sim.back_complex_rows[2];
        case CurveId::TBp: return &sim.back_complex_rows[3];
        default: return static_cast<Slot>(nullptr);
    }
}

}  // namespace

// Called on a const record, the template yields pointers to const slots.
const SharedComplexArray* SimCurves::complex_row(CurveId c) const noexcept { return complex_slot(*this, c); }

// Both grids are copied and every row starts empty; total_d, n_front and n_back are stored
// unchecked.
Result<SimCurves> make_sim_curves(std::span<const double> angles_deg, std::span<const double> wavelengths_nm,
                                  double total_d, double n_front, double n_back) {
    if (!strictly_increasing_finite(angles_deg)) return Error("SimCurves: angles must be finite and strictly increasing");
    if (!strictly_increasing_finite(wavelengths_nm))
        return Error("SimCurves: wavelengths must be finite and strictly increasing");
    // The shared point count must be representable (rows are indexed by it).
    if (!wavelengths_nm.empty() && angles_deg.size() > static_cast<std::size_t>(-1) / wavelengths_nm.size())
        return Error("SimCurves: grid too large");
    SimCurves sim;
    sim.angles = spectralweave::make_shared_array(angles_deg);
    sim.wavelengths = spectralweave::make_shared_array(wavelengths_nm);
    sim.total_d = total_d;
    sim.n_front = n_front;
    sim.n_back = n_back;
    return sim;
}

// The length must equal n_points, e.g. 3 angles x 100 wavelengths need 300 values, laid out
// angle-major.
Status store_intensity(SimCurves& sim, CurveId c, SharedArray row) {
    if (is_absorptance(c))
        return Error(qv::format("absorption id '{}': absorptance derives from companions, nothing to store",
                                curve_name(c)));
    const std::size_t n = spectralweave::view(row).size();
    if (n != sim.n_points())
        return Error(qv::format("curve '{}': {} entries != {} grid points.", curve_name(c), n, sim.n_points()));
    if (is_front(c))
        sim.rows[code(c)] = std::move(row);
    else
        sim.back[back_index(c)] = std::move(row);
    return Status::success();
}

// The length is checked before the slot, so a wrong length is reported even for an id that has no
// complex slot.
Status store_complex(SimCurves& sim, CurveId c, SharedComplexArray row) {
    const std::size_t n = view(row).size();
    if (n != sim.n_points())
        return Error(
            qv::format("complex curve '{}': {} entries != {} grid points.", curve_name(c), n, sim.n_points()));
    SharedComplexArray* slot = complex_slot(sim, c);
    // A null slot means the curve has no complex amplitude; the message differs only by whether
    // the id is front or back.
    if (slot == nullptr) {
        if (!is_front(c)) return Error(qv::format("complex row for '{}': back-phase needs s/p keys", curve_name(c)));
        return Error(qv::format("complex row for '{}': phase needs s/p R/T keys", curve_name(c)));
    }
    *slot = std::move(row);
    return Status::success();
}

}  // namespace qv::synthesis
