#include "smatrix/observables.hpp"

#include <cmath>

#include "core/constants.hpp"

namespace qv::smatrix {

namespace {

// Slots (kOutputSlots order) written by name, for readability below.
enum Slot : int {
    Rs, Rp, Ts, Tp, R_avg, T_avg, A_s, A_p, A_avg, Psi_R, Psi_T, Delta_R, Delta_T, DOP_R, DOP_T,
    Diattenuation_R, Diattenuation_T, S0_R, S1_R, S2_R, S3_R, S0_T, S1_T, S2_T, S3_T, Retardance_R,
    Retardance_T, phi_rs, phi_rp, phi_ts, phi_tp, phi_rbs, phi_rbp, phi_tbs, phi_tbp,
};
enum CSlot : int { rs_c, rp_c, ts_c, tp_c, rbs_c, rbp_c, tbs_c, tbp_c, cross_R, cross_T };

// min(|S1,S2,S3| / (S0 + 1e-20), 1); a NaN quotient (polarisation not
// computed) reads as fully polarised.
double degree_of_polarisation(double s0, double s1, double s2, double s3) {
    double q = std::sqrt(s1 * s1 + s2 * s2 + s3 * s3) / (s0 + 1e-20);
    if (std::isnan(q)) return 1.0;
    return q < 1.0 ? q : 1.0;
}

void derive_range(std::span<const OpticalState> states, std::size_t offset, const DerivedOutputs& o) {
    auto put = [&](int slot, std::size_t i, double v) {
        if (double* a = o.real[slot]) a[offset + i] = v;
    };
    auto want = [&](int slot) { return o.real[slot] != nullptr; };
    for (std::size_t i = 0; i < states.size(); ++i) {
        const OpticalState& s = states[i];
        // +0 (never -0) for a zero cross term, which fixes the atan2 branch.
        const double s0r = s.Rs + s.Rp, s1r = s.Rp - s.Rs;
        const double s2r = 0.0 - 2.0 * s.cross_r.re, s3r = 0.0 - 2.0 * s.cross_r.im;
        const double s0t = s.Ts + s.Tp, s1t = s.Tp - s.Ts;
        const double s2t = 2.0 * s.cross_t.re + 0.0, s3t = 2.0 * s.cross_t.im + 0.0;
        const double r_avg = (s.Rs + s.Rp) * 0.5, t_avg = (s.Ts + s.Tp) * 0.5;
        put(Rs, i, s.Rs);
        put(Rp, i, s.Rp);
        put(Ts, i, s.Ts);
        put(Tp, i, s.Tp);
        put(R_avg, i, r_avg);
        put(T_avg, i, t_avg);
        put(A_s, i, 1.0 - s.Rs - s.Ts);
        put(A_p, i, 1.0 - s.Rp - s.Tp);
        put(A_avg, i, 1.0 - r_avg - t_avg);
        // Below these reflectance/transmittance levels the s amplitude is
        // numerically zero and the ratio p/s has no meaning.
        if (want(Psi_R)) put(Psi_R, i, s.Rs < 1e-12 ? kHalfPi : std::atan(std::sqrt(s.Rp / s.Rs)));
        if (want(Psi_T)) put(Psi_T, i, s.Ts < 1e-20 ? kHalfPi : std::atan(std::sqrt(s.Tp / s.Ts)));
        if (want(Delta_R)) put(Delta_R, i, s.Rs < 1e-12 ? 0.0 : std::atan2(s3r, s2r));
        if (want(Delta_T)) put(Delta_T, i, s.Ts < 1e-20 ? 0.0 : std::atan2(s3t, s2t));
        if (want(DOP_R)) put(DOP_R, i, degree_of_polarisation(s0r, s1r, s2r, s3r));
        if (want(DOP_T)) put(DOP_T, i, degree_of_polarisation(s0t, s1t, s2t, s3t));
        put(Diattenuation_R, i, s1r / (s0r + 1e-20));
        put(Diattenuation_T, i, s1t / (s0t + 1e-20));
        put(S0_R, i, s0r);
        put(S1_R, i, s1r);
        put(S2_R, i, s2r);
        put(S3_R, i, s3r);
        put(S0_T, i, s0t);
        put(S1_T, i, s1t);
        put(S2_T, i, s2t);
        put(S3_T, i, s3t);
        if (want(Retardance_R)) put(Retardance_R, i, arg(s.cross_r));
        if (want(Retardance_T)) put(Retardance_T, i, arg(s.cross_t));
        const Complex amps[8] = {s.rs, s.rp, s.ts, s.tp, s.rbs, s.rbp, s.tbs, s.tbp};
        for (int k = 0; k < 8; ++k) {
            if (want(phi_rs + k)) put(phi_rs + k, i, arg(amps[k]));
            if (Complex* c = o.complex[rs_c + k]) c[offset + i] = amps[k];
        }
        if (Complex* c = o.complex[cross_R]) c[offset + i] = s.cross_r;
        if (Complex* c = o.complex[cross_T]) c[offset + i] = s.cross_t;
    }
}

}  // namespace

void derive_outputs(std::span<const OpticalState> states, std::size_t offset, const DerivedOutputs& outputs) {
    derive_range(states, offset, outputs);
}

}  // namespace qv::smatrix
