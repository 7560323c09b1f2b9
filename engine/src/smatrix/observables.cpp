/*
 * Turns a range of solved points into the requested output arrays. derive_outputs fills each
 * present real column, one formula per loop over the range, starting at the caller's offset. The
 * complex columns are plain copies of the state's amplitudes and cross terms. A column whose
 * pointer is null is skipped, so only requested outputs cost work. Every entry depends on its own
 * state alone, so chunks may be derived in any order.
 */
#include "smatrix/observables.hpp"

#include <cmath>

#include "core/constants.hpp"

namespace qv::smatrix {

namespace {

// Slots (kOutputSlots order) written by name, for readability below.
enum Slot : int {
    // Enumerator order must match the real slots of kOutputSlots, because each value indexes
    // DerivedOutputs::real directly.
    Rs, Rp, Ts, Tp, R_avg, T_avg, A_s, A_p, A_avg, Psi_R, Psi_T, Delta_R, Delta_T, DOP_R, DOP_T,
    Diattenuation_R, Diattenuation_T, S0_R, S1_R, S2_R, S3_R, S0_T, S1_T, S2_T, S3_T, Retardance_R,
    Retardance_T, phi_rs, phi_rp, phi_ts, phi_tp, phi_rbs, phi_rbp, phi_tbs, phi_tbp,
};
// Indices into DerivedOutputs::complex. rs_c through tbp_c follow the same amplitude order as
// phi_rs through phi_tbp.
enum CSlot : int { rs_c, rp_c, ts_c, tp_c, rbs_c, rbp_c, tbs_c, tbp_c, cross_R, cross_T };

// min(|S1,S2,S3| / (S0 + 1e-20), 1); a NaN quotient (polarisation not
// computed) reads as fully polarised.
double degree_of_polarisation(double s0, double s1, double s2, double s3) {
    // The 1e-20 keeps an all-zero state finite: S0 = S1 = S2 = S3 = 0 gives 0 / 1e-20 = 0.
    double q = std::sqrt(s1 * s1 + s2 * s2 + s3 * s3) / (s0 + 1e-20);
    if (std::isnan(q)) return 1.0;
    return q < 1.0 ? q : 1.0;
}

}  // namespace

// Each present output of the range in a loop of its own (one formula a loop,
// over the states of the range), every entry from its own state alone.
void derive_outputs(std::span<const OpticalState> states, std::size_t offset, const DerivedOutputs& o) {
    const std::size_t n = states.size();
    // Shared writer for real columns: it returns at once for an unrequested (null) slot, else
    // writes value(states[i]) at offset + i.
    auto column = [&](int slot, auto&& value) {
        double* a = o.real[slot];
        if (a == nullptr) return;
        a += offset;
        for (std::size_t i = 0; i < n; ++i) a[i] = value(states[i]);
    };
    // Stokes parameters of reflection and transmission; +0 (never -0) for a
    // zero cross term, which fixes the atan2 branch.
    auto s0r = [](const OpticalState& s) { return s.Rs + s.Rp; };
    auto s1r = [](const OpticalState& s) { return s.Rp - s.Rs; };
    auto s2r = [](const OpticalState& s) { return 0.0 - 2.0 * s.cross_r.re; };
    auto s3r = [](const OpticalState& s) { return 0.0 - 2.0 * s.cross_r.im; };
    auto s0t = [](const OpticalState& s) { return s.Ts + s.Tp; };
    auto s1t = [](const OpticalState& s) { return s.Tp - s.Ts; };
    auto s2t = [](const OpticalState& s) { return 2.0 * s.cross_t.re + 0.0; };
    auto s3t = [](const OpticalState& s) { return 2.0 * s.cross_t.im + 0.0; };
    auto r_avg = [](const OpticalState& s) { return (s.Rs + s.Rp) * 0.5; };
    auto t_avg = [](const OpticalState& s) { return (s.Ts + s.Tp) * 0.5; };
    column(Rs, [](const OpticalState& s) { return s.Rs; });
    column(Rp, [](const OpticalState& s) { return s.Rp; });
    column(Ts, [](const OpticalState& s) { return s.Ts; });
    column(Tp, [](const OpticalState& s) { return s.Tp; });
    column(R_avg, r_avg);
    column(T_avg, t_avg);
    column(A_s, [](const OpticalState& s) { return 1.0 - s.Rs - s.Ts; });
    column(A_p, [](const OpticalState& s) { return 1.0 - s.Rp - s.Tp; });
    // Equals 1 - (Rs+Rp)/2 - (Ts+Tp)/2, the mean of A_s and A_p.
    column(A_avg, [&](const OpticalState& s) { return 1.0 - r_avg(s) - t_avg(s); });
    // Below these reflectance/transmittance levels the s amplitude is
    // numerically zero and the ratio p/s has no meaning.
    column(Psi_R, [](const OpticalState& s) { return s.Rs < 1e-12 ? kHalfPi : std::atan(std::sqrt(s.Rp / s.Rs)); });
    column(Psi_T, [](const OpticalState& s) { return s.Ts < 1e-20 ? kHalfPi : std::atan(std::sqrt(s.Tp / s.Ts)); });
    // Delta is the angle of the cross-term Stokes pair (S3, S2). It is set to 0 where Psi is
    // pinned at pi/2.
    column(Delta_R, [&](const OpticalState& s) { return s.Rs < 1e-12 ? 0.0 : std::atan2(s3r(s), s2r(s)); });
    column(Delta_T, [&](const OpticalState& s) { return s.Ts < 1e-20 ? 0.0 : std::atan2(s3t(s), s2t(s)); });
    column(DOP_R, [&](const OpticalState& s) { return degree_of_polarisation(s0r(s), s1r(s), s2r(s), s3r(s)); });
    column(DOP_T, [&](const OpticalState& s) { return degree_of_polarisation(s0t(s), s1t(s), s2t(s), s3t(s)); });
    // (Rp - Rs) / (Rs + Rp). Example: Rs = 0.04, Rp = 0.01 gives -0.03 / 0.05 = -0.6.
    column(Diattenuation_R, [&](const OpticalState& s) { return s1r(s) / (s0r(s) + 1e-20); });
    column(Diattenuation_T, [&](const OpticalState& s) { return s1t(s) / (s0t(s) + 1e-20); });
    column(S0_R, s0r);
    column(S1_R, s1r);
    column(S2_R, s2r);
    column(S3_R, s3r);
    column(S0_T, s0t);
    column(S1_T, s1t);
    column(S2_T, s2t);
    column(S3_T, s3t);
    column(Retardance_R, [](const OpticalState& s) { return arg(s.cross_r); });
    column(Retardance_T, [](const OpticalState& s) { return arg(s.cross_t); });
    static constexpr Complex OpticalState::*kAmplitudes[8] = {&OpticalState::rs,  &OpticalState::rp,
                                                             &OpticalState::ts,  &OpticalState::tp,
                                                             &OpticalState::rbs, &OpticalState::rbp,
                                                             &OpticalState::tbs, &OpticalState::tbp};
    // kAmplitudes follows both the phase slots and the complex slots in the same order, so phi_rs
    // + k and rs_c + k name the same amplitude.
    for (int k = 0; k < 8; ++k) {
        const auto member = kAmplitudes[k];
        column(phi_rs + k, [member](const OpticalState& s) { return arg(s.*member); });
        if (Complex* c = o.complex[rs_c + k])
            for (std::size_t i = 0; i < n; ++i) c[offset + i] = states[i].*member;
    }
    // The cross terms have no phase column here, only their raw complex copy.
    if (Complex* c = o.complex[cross_R])
        for (std::size_t i = 0; i < n; ++i) c[offset + i] = states[i].cross_r;
    if (Complex* c = o.complex[cross_T])
        for (std::size_t i = 0; i < n; ++i) c[offset + i] = states[i].cross_t;
}

}  // namespace qv::smatrix
